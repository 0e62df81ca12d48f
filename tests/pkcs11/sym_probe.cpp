// Runs inside a virtual-token environment with one factory token: the software digests, HMACs,
// ciphers and key functions and the token's own symmetric cipher through the module loaded as
// an application loads it, with their edge cases, each result checked against OpenSSL called
// directly. Every check runs; the exit status says whether any failed.
#include "tests/pkcs11/probe.h"
#include "tests/pkcs11/probe_openssl.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace halvesta::pkcs11::probe;

// A conformance probe for a PKCS#11 module's symmetric functions. main loads the module named on
// the command line, points p11 at it, initializes it and opens a user session. It then runs six
// groups of checks in a fixed order; every group reaches the module through p11 and session. The
// helpers build keys with known values and run single-part or multi-part operations, and each
// result is compared with OpenSSL computing the same value in-process. expect and expect_rv record
// each outcome without stopping, so later checks still run after a failure.
module* p11 = nullptr;
// The one session every check uses; main sets it before any group runs, and no group closes it.
CK_SESSION_HANDLE session = 0;

// The buffer has room for the largest digest and is cut to the count OpenSSL writes, for example
// 32 bytes for "SHA256" or 16 for "MD5".
bytes ossl_digest(const char* name, const bytes& in) {
    bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

// The name is the same OpenSSL digest name used for plain digests, so one table row can drive both
// the module's HMAC and this reference.
bytes ossl_hmac(const char* name, const bytes& key, const bytes& in) {
    bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(EVP_get_digestbyname(name), key.data(), static_cast<int>(key.size()), in.data(), in.size(),
         out.data(), &n);
    out.resize(n);
    return out;
}

// A secret key object with a known value.
CK_OBJECT_HANDLE secret_key(CK_KEY_TYPE type, const bytes& value, bool token = false) {
    // Every usage flag is set, so one key object serves encryption, MAC, wrapping and derivation
    // checks alike. The default token=false makes a session object. If creation fails, the failure
    // is recorded and the handle comes back as the call left it, starting from 0.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, on_token = token ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &on_token, sizeof on_token},
        {CKA_VALUE, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_WRAP, &yes, sizeof yes},
        {CKA_UNWRAP, &yes, sizeof yes},
        {CKA_DERIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &yes, sizeof yes},
    };
    CK_OBJECT_HANDLE h = 0;
    expect_rv((*p11)->C_CreateObject(session, t, std::size(t), &h), CKR_OK, "C_CreateObject key");
    return h;
}

// Two-call pattern: the first call, with a null pValue, asks only for the length; the second fills
// a buffer of that size. An empty result means the first call was refused, for example for a value
// the host may not read.
bytes value_of(CK_OBJECT_HANDLE key) {
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    if ((*p11)->C_GetAttributeValue(session, key, &a, 1) != CKR_OK) return {};
    bytes v(a.ulValueLen);
    a.pValue = v.data();
    (*p11)->C_GetAttributeValue(session, key, &a, 1);
    return v;
}

// Only points at the parameter bytes, so the bytes passed in must outlive every use of m. With no
// parameter, the pointer is null and the length 0.
struct mech {
    CK_MECHANISM m;
    explicit mech(CK_MECHANISM_TYPE type, const bytes* param = nullptr)
        : m{type, param ? const_cast<uint8_t*>(param->data()) : nullptr,
            param ? static_cast<CK_ULONG>(param->size()) : 0} {}
};

// Single-part encryption or decryption with a buffer as large as `room`.
CK_RV crypt(bool encrypt, CK_MECHANISM_TYPE type, const bytes* iv, CK_OBJECT_HANDLE key,
            const bytes& in, bytes& out) {
    // Init, then a length query with a null output, then the real call into a buffer one byte
    // larger than the reported length. out is then cut to the count the module reports writing.
    // For example, AES-CBC-PAD of 4095 bytes is queried as 4096, gets a 4097-byte buffer, and ends
    // with 4096 bytes. A failing init or query is returned at once, leaving out untouched.
    mech m(type, iv);
    CK_RV rv = encrypt ? (*p11)->C_EncryptInit(session, &m.m, key)
                       : (*p11)->C_DecryptInit(session, &m.m, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    auto call = [&](CK_BYTE_PTR o, CK_ULONG_PTR l) {
        auto* i = const_cast<uint8_t*>(in.data());
        return encrypt ? (*p11)->C_Encrypt(session, i, in.size(), o, l)
                       : (*p11)->C_Decrypt(session, i, in.size(), o, l);
    };
    // A length query must leave the operation active; otherwise the second call would fail as not
    // initialized.
    if ((rv = call(nullptr, &n)) != CKR_OK) return rv;
    out.assign(n + 1, 0);  // never an empty buffer, which would be a length query again
    rv = call(out.data(), &n);
    out.resize(n);
    return rv;
}

// Multi-part with the input cut at the given sizes (the rest in one last piece).
CK_RV crypt_parts(bool encrypt, CK_MECHANISM_TYPE type, const bytes* iv, CK_OBJECT_HANDLE key,
                  const bytes& in, const std::vector<std::size_t>& cuts, bytes& out) {
    // Runs init, one update per piece, then the final, and appends every piece's output to out.
    // The returned code is the first failing update or the final's.
    mech m(type, iv);
    CK_RV rv = encrypt ? (*p11)->C_EncryptInit(session, &m.m, key)
                       : (*p11)->C_DecryptInit(session, &m.m, key);
    if (rv != CKR_OK) return rv;
    out.clear();
    std::vector<std::size_t> pieces;
    std::size_t at = 0;
    // Each cut is clamped to what is left of the input. For 61 bytes and cuts {5,3,17,1,33}, the
    // pieces are 5,3,17,1,33 and then the last 2. For 32 bytes, the same cuts give 5,3,17,1,6 and
    // a final empty piece, so zero-length updates get exercised too.
    for (std::size_t c : cuts) {
        pieces.push_back(std::min(c, in.size() - at));
        at += pieces.back();
    }
    pieces.push_back(in.size() - at);
    at = 0;
    for (std::size_t p : pieces) {
        // An update can return the bytes it held back from earlier calls plus this piece, so the
        // buffer allows 64 bytes beyond the piece.
        bytes o(p + 64);
        CK_ULONG n = o.size();
        auto* i = const_cast<uint8_t*>(in.data() + at);
        rv = encrypt ? (*p11)->C_EncryptUpdate(session, i, p, o.data(), &n)
                     : (*p11)->C_DecryptUpdate(session, i, p, o.data(), &n);
        if (rv != CKR_OK) return rv;
        out.insert(out.end(), o.begin(), o.begin() + static_cast<std::ptrdiff_t>(n));
        at += p;
    }
    bytes o(64);
    CK_ULONG n = o.size();
    rv = encrypt ? (*p11)->C_EncryptFinal(session, o.data(), &n)
                 : (*p11)->C_DecryptFinal(session, o.data(), &n);
    out.insert(out.end(), o.begin(), o.begin() + static_cast<std::ptrdiff_t>(n));
    return rv;
}

// Every key here is a session object created with a known value, so OpenSSL can compute the
// expected output from the same bytes.
void software_ciphers() {
    const bytes k8 = pattern(8, 1), k16 = pattern(16, 4), k24 = pattern(24, 2),
                k32 = pattern(32, 3);
    const bytes iv8 = pattern(8, 9), iv16 = pattern(16, 10);
    const CK_OBJECT_HANDLE des = secret_key(CKK_DES, k8);
    const CK_OBJECT_HANDLE des3 = secret_key(CKK_DES3, k24);
    // A 16-byte value is two-key triple-DES (OpenSSL's DES-EDE: the third key is the first).
    const CK_OBJECT_HANDLE des2 = secret_key(CKK_DES3, k16);
    const CK_OBJECT_HANDLE aes = secret_key(CKK_AES, k32);

    // Every mode of each family against OpenSSL, single-part and cut at odd places.
    struct row {
        const char* what;
        CK_MECHANISM_TYPE type;
        CK_OBJECT_HANDLE key;
        const bytes& k;
        const bytes* iv;
        const char* ossl;
        bool pad;
        std::size_t n;
    };
    // Unpadded rows use whole-block lengths. Padded rows mostly use lengths that end mid-block
    // (61, 4097, 37, 4095), while "AES-CBC-PAD 32" is block-aligned and so needs a whole block of
    // padding.
    const row rows[] = {
        {"DES-ECB", CKM_DES_ECB, des, k8, nullptr, "DES-EDE3-ECB", false, 64},
        {"DES-CBC", CKM_DES_CBC, des, k8, &iv8, "DES-EDE3-CBC", false, 64},
        {"DES-CBC-PAD", CKM_DES_CBC_PAD, des, k8, &iv8, "DES-EDE3-CBC", true, 61},
        {"DES3-ECB", CKM_DES3_ECB, des3, k24, nullptr, "DES-EDE3-ECB", false, 64},
        {"DES3-CBC", CKM_DES3_CBC, des3, k24, &iv8, "DES-EDE3-CBC", false, 4096},
        {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, des3, k24, &iv8, "DES-EDE3-CBC", true, 4097},
        {"DES3-ECB two keys", CKM_DES3_ECB, des2, k16, nullptr, "DES-EDE-ECB", false, 32},
        {"DES3-CBC two keys", CKM_DES3_CBC, des2, k16, &iv8, "DES-EDE-CBC", false, 32},
        {"DES3-CBC-PAD two keys", CKM_DES3_CBC_PAD, des2, k16, &iv8, "DES-EDE-CBC", true, 37},
        {"AES-ECB", CKM_AES_ECB, aes, k32, nullptr, "AES-256-ECB", false, 4096},
        {"AES-CBC", CKM_AES_CBC, aes, k32, &iv16, "AES-256-CBC", false, 4096},
        {"AES-CBC-PAD", CKM_AES_CBC_PAD, aes, k32, &iv16, "AES-256-CBC", true, 4095},
        {"AES-CBC-PAD 32", CKM_AES_CBC_PAD, aes, k32, &iv16, "AES-256-CBC", true, 32},
    };
    for (const row& r : rows) {
        const bytes in = pattern(r.n, 5);
        // Single DES is triple-DES with three equal keys.
        bytes okey = r.k;
        // The 8-byte key is repeated to 24 bytes so the DES-EDE3 cipher in OpenSSL gives the
        // single-DES result.
        if (r.k.size() == 8)
            for (int i = 0; i < 2; ++i) okey.insert(okey.end(), r.k.begin(), r.k.end());
        const bytes want = ossl_cipher(r.ossl, okey, r.iv ? *r.iv : bytes(), in, r.pad);
        bytes got;
        expect_rv(crypt(true, r.type, r.iv, r.key, in, got), CKR_OK,
                  std::string(r.what) + " C_Encrypt");
        expect(got == want, std::string(r.what) + ": C_Encrypt differs from OpenSSL");
        // The encryption cuts and the different decryption cuts {1,15,16,9} split blocks at varied
        // offsets, so the module must carry partial blocks between updates.
        expect_rv(crypt_parts(true, r.type, r.iv, r.key, in, {5, 3, 17, 1, 33}, got), CKR_OK,
                  std::string(r.what) + " multi-part encryption");
        expect(got == want, std::string(r.what) + ": multi-part encryption differs from OpenSSL");
        expect_rv(crypt_parts(false, r.type, r.iv, r.key, want, {1, 15, 16, 9}, got), CKR_OK,
                  std::string(r.what) + " multi-part decryption");
        expect(got == in, std::string(r.what) + ": multi-part decryption is not the input");
        expect_rv(crypt(false, r.type, r.iv, r.key, want, got), CKR_OK,
                  std::string(r.what) + " C_Decrypt");
        expect(got == in, std::string(r.what) + ": C_Decrypt is not the input");
    }

    // AES-CBC-PAD of 32 bytes is 48, the last block sixteen bytes of 0x10.
    {
        bytes got;
        // A 32-byte plaintext is already block-aligned, so padding has to add one whole 16-byte
        // block.
        crypt(true, CKM_AES_CBC_PAD, &iv16, aes, pattern(32, 1), got);
        const bytes plain = ossl_cipher("AES-256-CBC", k32, iv16, got, false, false);
        // plain is the raw 48-byte decryption with nothing stripped, so its last 16 bytes are the
        // padding itself.
        expect(got.size() == 48 && plain.size() == 48 &&
                   bytes(plain.begin() + 32, plain.end()) == bytes(16, 0x10),
               "AES-CBC-PAD of 32 bytes: 48 bytes ending in a block of 0x10");
    }

    // DES-CBC in 5 + 5 bytes: nothing, then one block; the final refuses the 2 bytes left and
    // ends the operation.
    {
        mech m(CKM_DES_CBC, &iv8);
        expect_rv((*p11)->C_EncryptInit(session, &m.m, des), CKR_OK, "DES-CBC init");
        // Two 5-byte updates: the first gives 0 bytes and keeps 5; the second has 10, writes one
        // 8-byte block and keeps 2. An unpadded final cannot use 2 bytes.
        bytes in = pattern(5, 1), out(16);
        CK_ULONG n = out.size();
        expect_rv((*p11)->C_EncryptUpdate(session, in.data(), 5, out.data(), &n), CKR_OK,
                  "5 bytes");
        expect(n == 0, "DES-CBC update of 5 bytes gave " + std::to_string(n));
        n = out.size();
        expect_rv((*p11)->C_EncryptUpdate(session, in.data(), 5, out.data(), &n), CKR_OK, "5 more");
        expect(n == 8, "DES-CBC second update of 5 bytes gave " + std::to_string(n));
        n = out.size();
        expect_rv((*p11)->C_EncryptFinal(session, out.data(), &n), CKR_DATA_LEN_RANGE,
                  "DES-CBC final with 2 bytes left");
        n = out.size();
        // This call shows that the failed final also ended the operation.
        expect_rv((*p11)->C_EncryptUpdate(session, in.data(), 5, out.data(), &n),
                  CKR_OPERATION_NOT_INITIALIZED, "update after the failed final");
    }

    // Length queries and short buffers: the operation stays until the call that does the work.
    {
        mech m(CKM_DES3_ECB);
        bytes in = pattern(16, 2), out(24);
        expect_rv((*p11)->C_EncryptInit(session, &m.m, des3), CKR_OK, "DES3-ECB init");
        CK_ULONG n = 0;
        // A length query returns 16 for 16 bytes of ECB input and must leave the operation active
        // for the calls that follow.
        expect_rv((*p11)->C_Encrypt(session, in.data(), 16, nullptr, &n), CKR_OK, "length query");
        expect(n == 16, "DES3-ECB length query of 16 bytes gave " + std::to_string(n));
        n = 8;
        expect_rv((*p11)->C_Encrypt(session, in.data(), 16, out.data(), &n), CKR_BUFFER_TOO_SMALL,
                  "DES3-ECB into 8 bytes");
        // A too-small buffer reports the needed length and keeps the operation active, so the next
        // call with 24 bytes of room can succeed.
        expect(n == 16, "short buffer reports 16");
        n = 24;
        expect_rv((*p11)->C_Encrypt(session, in.data(), 16, out.data(), &n), CKR_OK, "DES3-ECB");
        expect(n == 16, "DES3-ECB of 16 bytes wrote " + std::to_string(n));
        n = 24;
        expect_rv((*p11)->C_Encrypt(session, in.data(), 16, out.data(), &n),
                  CKR_OPERATION_NOT_INITIALIZED, "C_Encrypt after the operation ended");

        // C_Decrypt keeps its operation on a short buffer too.
        bytes ct;
        // 40 bytes of plaintext pad to 48 bytes of ciphertext, so a 10-byte output buffer is too
        // small.
        crypt(true, CKM_AES_CBC_PAD, &iv16, aes, pattern(40, 3), ct);
        mech d(CKM_AES_CBC_PAD, &iv16);
        expect_rv((*p11)->C_DecryptInit(session, &d.m, aes), CKR_OK, "AES decrypt init");
        bytes pt(64);
        n = 10;
        expect_rv((*p11)->C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n),
                  CKR_BUFFER_TOO_SMALL, "C_Decrypt into 10 bytes");
        n = pt.size();
        expect_rv((*p11)->C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n), CKR_OK,
                  "C_Decrypt after the short buffer");
        expect(n == 40 && bytes(pt.begin(), pt.begin() + 40) == pattern(40, 3),
               "C_Decrypt after a short buffer gives the plaintext");
    }

    // Bad padding: a last byte of 0x11, or pad bytes that disagree.
    for (uint8_t last : {uint8_t{0x11}, uint8_t{0x00}, uint8_t{0x03}}) {
        // Encrypted without padding, so the last plaintext block reaches decryption as written.
        // 0x11 exceeds the 16-byte block, 0x00 is no valid pad length, and in the 0x03 case byte
        // 29 is 0x04, so the three pad bytes disagree.
        bytes plain = pattern(32, 4);
        plain[31] = last;
        if (last == 0x03) plain[30] = 0x03, plain[29] = 0x04;
        const bytes ct = ossl_cipher("AES-256-CBC", k32, iv16, plain, false);
        bytes got;
        expect_rv(crypt(false, CKM_AES_CBC_PAD, &iv16, aes, ct, got), CKR_ENCRYPTED_DATA_INVALID,
                  "AES-CBC-PAD decryption with bad padding " + std::to_string(last));
    }

    // IVs and parameters of the wrong length.
    {
        // AES-CBC needs a 16-byte IV and DES/DES3-CBC an 8-byte one, so the 8-byte, missing and
        // 17-byte IVs below are each the wrong length for their mechanism.
        const bytes short_iv(8), long_iv(17);
        bytes got;
        expect_rv(crypt(true, CKM_AES_CBC, &short_iv, aes, pattern(16, 1), got),
                  CKR_MECHANISM_PARAM_INVALID, "AES-CBC with an 8-byte IV");
        expect_rv(crypt(true, CKM_DES_CBC, nullptr, des, pattern(16, 1), got),
                  CKR_MECHANISM_PARAM_INVALID, "DES-CBC without IV");
        expect_rv(crypt(true, CKM_DES3_CBC, &long_iv, des3, pattern(16, 1), got),
                  CKR_MECHANISM_PARAM_INVALID, "DES3-CBC with a 17-byte IV");
        // RC2-CBC's parameter holds the effective key bits as well as an 8-byte IV, so 8 bytes
        // alone are too short.
        const CK_OBJECT_HANDLE rc2 = secret_key(CKK_RC2, k8);
        expect_rv(crypt(true, CKM_RC2_CBC, &short_iv, rc2, pattern(16, 1), got),
                  CKR_MECHANISM_PARAM_INVALID, "RC2-CBC with 8 parameter bytes");
    }
}

void legacy_ciphers() {
    // RFC 2268: 16-byte key, 64 effective bits; the parameter is the effective bits.
    const bytes rc2_key = {0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a, 0x7f,
                           0x0f, 0x79, 0xc3, 0x84, 0x62, 0x7b, 0xaf, 0xb2};
    const CK_OBJECT_HANDLE rc2 = secret_key(CKK_RC2, rc2_key);
    // The RC2-ECB parameter is the effective bit count as a raw CK_ULONG in host byte order.
    CK_ULONG bits = 64;
    bytes param(sizeof bits);
    std::memcpy(param.data(), &bits, sizeof bits);
    bytes got;
    // The plaintext is 8 zero bytes, one RC2 block.
    expect_rv(crypt(true, CKM_RC2_ECB, &param, rc2, bytes(8), got), CKR_OK, "RC2-ECB");
    expect(got == bytes{0x1a, 0x80, 0x7d, 0x27, 0x2b, 0xbe, 0x5d, 0xb1}, "RC2-ECB RFC 2268 vector");

    // RC4: RFC 6229's keystream of 0102030405, taken in two pieces.
    const CK_OBJECT_HANDLE rc4 = secret_key(CKK_RC4, {1, 2, 3, 4, 5});
    // RC4 of zero bytes is the keystream itself; splitting it as 7 then 9 bytes checks that the
    // stream continues across updates.
    expect_rv(crypt_parts(true, CKM_RC4, nullptr, rc4, bytes(16), {7}, got), CKR_OK, "RC4");
    expect(got == bytes{0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a,
                        0x0a, 0x11, 0x18, 0xa8},
           "RC4 RFC 6229 keystream");

    // Neither takes a key that is a token object.
    const CK_OBJECT_HANDLE rc2_token = secret_key(CKK_RC2, rc2_key, true);
    // Token-object copies of the same keys, refused for both mechanisms and destroyed afterwards
    // so they do not stay on the token.
    const CK_OBJECT_HANDLE rc4_token = secret_key(CKK_RC4, {1, 2, 3, 4, 5}, true);
    expect_rv(crypt(true, CKM_RC2_ECB, &param, rc2_token, bytes(8), got), CKR_MECHANISM_INVALID,
              "RC2 with a token key");
    expect_rv(crypt(true, CKM_RC4, nullptr, rc4_token, bytes(8), got), CKR_MECHANISM_INVALID,
              "RC4 with a token key");
    (*p11)->C_DestroyObject(session, rc2_token);
    (*p11)->C_DestroyObject(session, rc4_token);
}

void digests_and_macs() {
    const bytes data = pattern(3000, 7);
    struct row {
        CK_MECHANISM_TYPE type;
        const char* name;
    };
    const row digests[] = {{CKM_MD5, "MD5"},
                           {CKM_SHA_1, "SHA1"},
                           {CKM_SHA224, "SHA224"},
                           {CKM_SHA256, "SHA256"},
                           {CKM_SHA384, "SHA384"},
                           {CKM_SHA512, "SHA512"},
                           {CKM_SHA512_224, "SHA512-224"},
                           {CKM_SHA512_256, "SHA512-256"}};
    // For each digest: length query, a 3-byte buffer that must be refused without ending the
    // operation, then the real call compared with OpenSSL.
    for (const row& r : digests) {
        mech m(r.type);
        expect_rv((*p11)->C_DigestInit(session, &m.m), CKR_OK, std::string(r.name) + " init");
        CK_ULONG n = 0;
        auto* in = const_cast<uint8_t*>(data.data());
        expect_rv((*p11)->C_Digest(session, in, data.size(), nullptr, &n), CKR_OK, "length query");
        bytes out(n);
        CK_ULONG small = 3;
        expect_rv((*p11)->C_Digest(session, in, data.size(), out.data(), &small),
                  CKR_BUFFER_TOO_SMALL, std::string(r.name) + " into 3 bytes");
        expect_rv((*p11)->C_Digest(session, in, data.size(), out.data(), &n), CKR_OK, r.name);
        expect(out == ossl_digest(r.name, data), std::string(r.name) + " differs from OpenSSL");
    }

    // C_DigestKey puts the key's value into the running digest.
    const bytes k32 = pattern(32, 11);
    // A generic secret that the C_DigestKey check and every HMAC row below use as the key.
    const CK_OBJECT_HANDLE key = secret_key(CKK_GENERIC_SECRET, k32);
    {
        mech m(CKM_SHA256);
        expect_rv((*p11)->C_DigestInit(session, &m.m), CKR_OK, "SHA256 init");
        auto* in = const_cast<uint8_t*>(data.data());
        expect_rv((*p11)->C_DigestUpdate(session, in, 100), CKR_OK, "C_DigestUpdate");
        expect_rv((*p11)->C_DigestKey(session, key), CKR_OK, "C_DigestKey");
        bytes out(32);
        CK_ULONG n = out.size();
        expect_rv((*p11)->C_DigestFinal(session, out.data(), &n), CKR_OK, "C_DigestFinal");
        // The expected digest input is the first 100 data bytes followed by the 32 key bytes, in
        // the same order as the update and C_DigestKey calls.
        bytes both(data.begin(), data.begin() + 100);
        both.insert(both.end(), k32.begin(), k32.end());
        expect(out == ossl_digest("SHA256", both), "C_DigestKey: digest of data then key value");
        n = out.size();
        // C_DigestFinal ends the operation, so a second final has nothing to finish.
        expect_rv((*p11)->C_DigestFinal(session, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED,
                  "a second C_DigestFinal");
    }

    // HMACs, C_SignInit with a plain digest mechanism included; verification in constant time
    // refuses a changed bit and a short tag.
    const row macs[] = {{CKM_MD5_HMAC, "MD5"},       {CKM_SHA_1_HMAC, "SHA1"},
                        {CKM_SHA256_HMAC, "SHA256"}, {CKM_SHA384_HMAC, "SHA384"},
                        {CKM_SHA512_HMAC, "SHA512"}, {CKM_SHA256, "SHA256"}};
    // The last row, CKM_SHA256, is expected to give the same tag as SHA-256 HMAC under C_SignInit.
    for (const row& r : macs) {
        const std::string what =
            std::string(r.name) + " HMAC (mechanism 0x" + module::hex(r.type) + ")";
        mech m(r.type);
        auto* in = const_cast<uint8_t*>(data.data());
        expect_rv((*p11)->C_SignInit(session, &m.m, key), CKR_OK, what + " sign init");
        CK_ULONG n = 0;
        expect_rv((*p11)->C_Sign(session, in, data.size(), nullptr, &n), CKR_OK, "length query");
        bytes tag(n);
        expect_rv((*p11)->C_Sign(session, in, data.size(), tag.data(), &n), CKR_OK, what);
        expect(tag == ossl_hmac(r.name, k32, data), what + " differs from OpenSSL");
        expect_rv((*p11)->C_VerifyInit(session, &m.m, key), CKR_OK, what + " verify init");
        expect_rv((*p11)->C_Verify(session, in, data.size(), tag.data(), tag.size()), CKR_OK,
                  what + " verify");
        // Each C_Verify ends its operation, so verification is started again before each tampered
        // tag. The bit is flipped in the middle byte and later flipped back.
        tag[tag.size() / 2] ^= 0x01;
        (*p11)->C_VerifyInit(session, &m.m, key);
        expect_rv((*p11)->C_Verify(session, in, data.size(), tag.data(), tag.size()),
                  CKR_SIGNATURE_INVALID, what + " with one bit changed");
        tag[tag.size() / 2] ^= 0x01;
        (*p11)->C_VerifyInit(session, &m.m, key);
        // With the original tag restored, only the shortened length makes this verification fail.
        expect_rv((*p11)->C_Verify(session, in, data.size(), tag.data(), tag.size() - 1),
                  CKR_SIGNATURE_INVALID, what + " one byte short");
    }

    // C_Sign after C_SignUpdate would drop the update's data: refused, and the MAC ends.
    {
        mech m(CKM_SHA256_HMAC);
        auto* in = const_cast<uint8_t*>(data.data());
        expect_rv((*p11)->C_SignInit(session, &m.m, key), CKR_OK, "HMAC sign init");
        expect_rv((*p11)->C_SignUpdate(session, in, 10), CKR_OK, "HMAC sign update");
        bytes tag(32);
        CK_ULONG n = tag.size();
        // After C_SignUpdate, a single-part C_Sign is refused with CKR_OPERATION_ACTIVE, and the
        // next line shows that the refusal also ended the MAC.
        expect_rv((*p11)->C_Sign(session, in, data.size(), tag.data(), &n), CKR_OPERATION_ACTIVE,
                  "C_Sign after C_SignUpdate");
        expect_rv((*p11)->C_SignFinal(session, tag.data(), &n), CKR_OPERATION_NOT_INITIALIZED,
                  "C_SignFinal after the refused C_Sign");
        expect_rv((*p11)->C_SignInit(session, &m.m, key), CKR_OK, "HMAC sign init again");
        n = tag.size();
        expect_rv((*p11)->C_Sign(session, in, data.size(), tag.data(), &n), CKR_OK, "C_Sign");
        expect(tag == ossl_hmac("SHA256", k32, data), "C_Sign after a new init");
    }
}

void key_functions() {
    // Key generation: AES needs CKA_VALUE_LEN, triple-DES makes 24 bytes by itself.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // A session-only, extractable, non-sensitive template, so value_of can read what generation
    // produces.
    CK_ATTRIBUTE plain[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_EXTRACTABLE, &yes, sizeof yes},
                            {CKA_SENSITIVE, &no, sizeof no}};
    CK_OBJECT_HANDLE h = 0;
    mech aes_gen(CKM_AES_KEY_GEN), des3_gen(CKM_DES3_KEY_GEN);
    expect_rv((*p11)->C_GenerateKey(session, &aes_gen.m, plain, std::size(plain), &h),
              CKR_TEMPLATE_INCOMPLETE, "AES key generation without CKA_VALUE_LEN");
    expect_rv((*p11)->C_GenerateKey(session, &des3_gen.m, plain, std::size(plain), &h), CKR_OK,
              "DES3 key generation");
    // No length is given in the template, yet triple-DES generation must produce 24 bytes.
    expect(value_of(h).size() == 24, "a generated triple-DES key has 24 bytes");

    // SHA-256 derivation of a triple-DES key: the first 24 bytes of SHA-256 of the base key.
    const bytes base = pattern(20, 13);
    const CK_OBJECT_HANDLE base_key = secret_key(CKK_GENERIC_SECRET, base);
    CK_KEY_TYPE des3_type = CKK_DES3;
    CK_ATTRIBUTE derived[] = {{CKA_CLASS, &cls, sizeof cls},
                              {CKA_KEY_TYPE, &des3_type, sizeof des3_type},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_SENSITIVE, &no, sizeof no},
                              {CKA_EXTRACTABLE, &yes, sizeof yes}};
    mech sha256_derive(CKM_SHA256_KEY_DERIVATION), md5_derive(CKM_MD5_KEY_DERIVATION);
    expect_rv(
        (*p11)->C_DeriveKey(session, &sha256_derive.m, base_key, derived, std::size(derived), &h),
        CKR_OK, "SHA256 key derivation");
    const bytes sha = ossl_digest("SHA256", base);
    // SHA-256 gives 32 bytes and the triple-DES template takes the first 24 of them.
    expect(value_of(h) == bytes(sha.begin(), sha.begin() + 24),
           "derived triple-DES key is SHA-256 of the base key cut to 24 bytes");
    // MD5 has 16 bytes: a 24-byte key would be padded with zeros, so it is refused.
    expect_rv(
        (*p11)->C_DeriveKey(session, &md5_derive.m, base_key, derived, std::size(derived), &h),
        CKR_TEMPLATE_INCONSISTENT, "MD5 derivation of a 24-byte key");

    // Wrapping with triple-DES and unwrapping again gives the same value.
    const bytes k24 = pattern(24, 21), secret = pattern(32, 22), iv8 = pattern(8, 23);
    const CK_OBJECT_HANDLE wrapper = secret_key(CKK_DES3, k24);
    const CK_OBJECT_HANDLE wrapped_key = secret_key(CKK_AES, secret);
    mech wrap(CKM_DES3_CBC_PAD, &iv8);
    CK_ULONG n = 0;
    // A length query first, then the real wrap. A 32-byte value under DES3-CBC-PAD becomes 40
    // bytes, because a whole 8-byte pad block is added.
    expect_rv((*p11)->C_WrapKey(session, &wrap.m, wrapper, wrapped_key, nullptr, &n), CKR_OK,
              "C_WrapKey length query");
    bytes blob(n);
    expect_rv((*p11)->C_WrapKey(session, &wrap.m, wrapper, wrapped_key, blob.data(), &n), CKR_OK,
              "C_WrapKey");
    blob.resize(n);
    expect(blob == ossl_cipher("DES-EDE3-CBC", k24, iv8, secret, true),
           "wrapped key is OpenSSL's triple-DES encryption of the value");
    CK_KEY_TYPE aes_type = CKK_AES;
    CK_ATTRIBUTE unwrapped[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_KEY_TYPE, &aes_type, sizeof aes_type},
                                {CKA_TOKEN, &no, sizeof no},
                                {CKA_SENSITIVE, &no, sizeof no},
                                {CKA_EXTRACTABLE, &yes, sizeof yes}};
    expect_rv((*p11)->C_UnwrapKey(session, &wrap.m, wrapper, blob.data(), blob.size(), unwrapped,
                                  std::size(unwrapped), &h),
              CKR_OK, "C_UnwrapKey");
    expect(value_of(h) == secret, "unwrapped key has the wrapped value");

    // Single DES wraps as well (the mechanism list says so).
    const bytes k8 = pattern(8, 24);
    const CK_OBJECT_HANDLE des = secret_key(CKK_DES, k8);
    mech des_wrap(CKM_DES_CBC_PAD, &iv8);
    // No length query here: the buffer is the previous blob's size plus 16, enough for another
    // 8-byte-block padded copy of the same 32-byte value.
    n = blob.size() + 16;
    blob.assign(n, 0);
    expect_rv((*p11)->C_WrapKey(session, &des_wrap.m, des, wrapped_key, blob.data(), &n), CKR_OK,
              "C_WrapKey with DES");
    blob.resize(n);
    expect_rv((*p11)->C_UnwrapKey(session, &des_wrap.m, des, blob.data(), blob.size(), unwrapped,
                                  std::size(unwrapped), &h),
              CKR_OK, "C_UnwrapKey with DES");
    expect(value_of(h) == secret, "DES: unwrapped key has the wrapped value");

    // An RSA private key unwrapped from its DER form gets its numbers as attributes.
    EVP_PKEY* rsa = EVP_RSA_gen(1024);
    // The DER encoding from i2d_PrivateKey; a negative length becomes an empty vector instead of a
    // bad range.
    unsigned char* der = nullptr;
    const int der_len = i2d_PrivateKey(rsa, &der);
    const bytes plain_der(der, der + std::max(der_len, 0));
    OPENSSL_free(der);
    BIGNUM* modulus = nullptr;
    EVP_PKEY_get_bn_param(rsa, "n", &modulus);
    // The modulus as big-endian bytes, the form CKA_MODULUS must match.
    bytes n_bytes(static_cast<std::size_t>(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, n_bytes.data());
    BN_free(modulus);
    EVP_PKEY_free(rsa);
    const bytes k32 = pattern(32, 25), iv16 = pattern(16, 26);
    const CK_OBJECT_HANDLE aes = secret_key(CKK_AES, k32);
    // The private key's DER is encrypted by OpenSSL with AES-256-CBC and padding, so C_UnwrapKey
    // must decrypt it and then parse the DER.
    const bytes rsa_blob = ossl_cipher("AES-256-CBC", k32, iv16, plain_der, true);
    mech aes_unwrap(CKM_AES_CBC_PAD, &iv16);
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa_type = CKK_RSA;
    CK_ATTRIBUTE rsa_tmpl[] = {{CKA_CLASS, &private_class, sizeof private_class},
                               {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
                               {CKA_TOKEN, &no, sizeof no},
                               {CKA_SENSITIVE, &no, sizeof no},
                               {CKA_EXTRACTABLE, &yes, sizeof yes}};
    expect_rv(
        (*p11)->C_UnwrapKey(session, &aes_unwrap.m, aes, const_cast<uint8_t*>(rsa_blob.data()),
                            rsa_blob.size(), rsa_tmpl, std::size(rsa_tmpl), &h),
        CKR_OK, "C_UnwrapKey of an RSA private key");
    // The exponent buffer has 8 bytes and is cut to the length the module reports.
    bytes got_n(n_bytes.size()), got_e(8);
    CK_ATTRIBUTE read[] = {
        {CKA_MODULUS, got_n.data(), static_cast<CK_ULONG>(got_n.size())},
        {CKA_PUBLIC_EXPONENT, got_e.data(), static_cast<CK_ULONG>(got_e.size())}};
    expect_rv((*p11)->C_GetAttributeValue(session, h, read, 2), CKR_OK, "RSA numbers");
    got_e.resize(read[1].ulValueLen);
    expect(got_n == n_bytes, "unwrapped RSA key: CKA_MODULUS");
    // The check wants the exponent as four bytes with a leading zero, not the three-byte minimal
    // form.
    expect(got_e == bytes({0, 1, 0, 1}), "unwrapped RSA key: 4-byte CKA_PUBLIC_EXPONENT");
    // Bytes that are no RSA key.
    const bytes junk_blob = ossl_cipher("AES-256-CBC", k32, iv16, pattern(100, 27), true);
    // 100 patterned bytes decrypt correctly but do not parse as an RSA key, so the refusal must
    // come from parsing the DER.
    expect_rv(
        (*p11)->C_UnwrapKey(session, &aes_unwrap.m, aes, const_cast<uint8_t*>(junk_blob.data()),
                            junk_blob.size(), rsa_tmpl, std::size(rsa_tmpl), &h),
        CKR_DATA_INVALID, "C_UnwrapKey of bytes that are no RSA key");
}

void composed_functions() {
    const bytes k32 = pattern(32, 31), iv16 = pattern(16, 32), data = pattern(1000, 33);
    const CK_OBJECT_HANDLE aes = secret_key(CKK_AES, k32);
    const CK_OBJECT_HANDLE mac_key = secret_key(CKK_GENERIC_SECRET, pattern(20, 34));
    mech enc(CKM_AES_CBC, &iv16), sha(CKM_SHA256), hmac(CKM_SHA256_HMAC);

    // Encrypt and digest the same parts in one call each.
    expect_rv((*p11)->C_EncryptInit(session, &enc.m, aes), CKR_OK, "encrypt init");
    expect_rv((*p11)->C_DigestInit(session, &sha.m), CKR_OK, "digest init");
    bytes ct;
    // Two 496-byte parts (31 AES blocks each) cover the first 992 bytes. Unpadded CBC then has no
    // partial block left, so each update writes all 496 bytes into a 512-byte buffer.
    for (std::size_t at = 0; at < 992; at += 496) {
        bytes o(512);
        CK_ULONG n = o.size();
        expect_rv((*p11)->C_DigestEncryptUpdate(session, const_cast<uint8_t*>(data.data() + at),
                                                496, o.data(), &n),
                  CKR_OK, "C_DigestEncryptUpdate");
        ct.insert(ct.end(), o.begin(), o.begin() + static_cast<std::ptrdiff_t>(n));
    }
    bytes md(32), rest(16);
    CK_ULONG n = md.size(), r = rest.size();
    expect_rv((*p11)->C_DigestFinal(session, md.data(), &n), CKR_OK, "digest final");
    // After whole blocks, the unpadded final writes nothing; rest only gives it room.
    expect_rv((*p11)->C_EncryptFinal(session, rest.data(), &r), CKR_OK, "encrypt final");
    const bytes first(data.begin(), data.begin() + 992);
    expect(ct == ossl_cipher("AES-256-CBC", k32, iv16, first, false), "composed encryption");
    expect(md == ossl_digest("SHA256", first), "composed digest");

    // Decrypt and verify an HMAC over the plaintext in one call each.
    expect_rv((*p11)->C_DecryptInit(session, &enc.m, aes), CKR_OK, "decrypt init");
    expect_rv((*p11)->C_VerifyInit(session, &hmac.m, mac_key), CKR_OK, "verify init");
    // 992 bytes of ciphertext go in in one call and all 992 bytes of plaintext must come out of
    // it, because unpadded CBC with whole blocks holds nothing back.
    bytes pt(ct.size() + 16);
    n = pt.size();
    expect_rv((*p11)->C_DecryptVerifyUpdate(session, ct.data(), ct.size(), pt.data(), &n), CKR_OK,
              "C_DecryptVerifyUpdate");
    pt.resize(n);
    expect(pt == first, "composed decryption");
    // The expected tag is computed over the plaintext with the same 20-byte pattern as mac_key, so
    // C_VerifyFinal succeeds only if the composed call fed the plaintext to the MAC.
    bytes tag = ossl_hmac("SHA256", pattern(20, 34), first);
    r = rest.size();
    expect_rv((*p11)->C_DecryptFinal(session, rest.data(), &r), CKR_OK, "decrypt final");
    expect_rv((*p11)->C_VerifyFinal(session, tag.data(), tag.size()), CKR_OK,
              "HMAC over the plaintext the composed call decrypted");
}

// The token's own cipher: a generic secret of known value goes into the token wrapped, so
// OpenSSL can say what the result must be; the data crosses in 1024-byte pieces.
void token_cipher() {
    const bytes k32 = pattern(32, 41), k24 = pattern(24, 42);
    const bytes iv16 = pattern(16, 43), iv8 = pattern(8, 44);
    // Both are generic secrets; the mechanism alone chooses AES or triple-DES for the same kind of
    // key object.
    const CK_OBJECT_HANDLE aes = secret_key(CKK_GENERIC_SECRET, k32);
    const CK_OBJECT_HANDLE des3 = secret_key(CKK_GENERIC_SECRET, k24);
    const bytes mib = pattern(1 << 20, 45);
    struct row {
        const char* what;
        CK_MECHANISM_TYPE type;
        CK_OBJECT_HANDLE key;
        const bytes& k;
        const bytes* iv;
        const char* ossl;
        bool pad;
    };
    const row rows[] = {
        {"token AES-CBC-PAD", CKM_AES_CBC_PAD, aes, k32, &iv16, "AES-256-CBC", true},
        {"token AES-CBC", CKM_AES_CBC, aes, k32, &iv16, "AES-256-CBC", false},
        {"token AES-ECB", CKM_AES_ECB, aes, k32, nullptr, "AES-256-ECB", false},
        {"token DES3-CBC-PAD", CKM_DES3_CBC_PAD, des3, k24, &iv8, "DES-EDE3-CBC", true},
    };
    // Sizes around the piece boundaries (unpadded modes take whole blocks only).
    const std::vector<std::size_t> sizes = {0, 16, 1008, 1024, 1040, 2048, 3072, 1 << 20};
    // Lengths that are not block multiples, added only for the padded rows.
    const std::vector<std::size_t> odd = {1, 15, 1023, 1025, 2047, 2049};
    for (const row& r : rows) {
        std::vector<std::size_t> all = sizes;
        if (r.pad) all.insert(all.end(), odd.begin(), odd.end());
        for (std::size_t n : all) {
            const std::string what = std::string(r.what) + " " + std::to_string(n) + " bytes";
            // Each input is a prefix of the same 1 MiB pattern, so every size runs over the same
            // bytes.
            const bytes in(mib.begin(), mib.begin() + static_cast<std::ptrdiff_t>(n));
            const bytes want = ossl_cipher(r.ossl, r.k, r.iv ? *r.iv : bytes(), in, r.pad);
            bytes got;
            expect_rv(crypt(true, r.type, r.iv, r.key, in, got), CKR_OK, what + " encrypt");
            expect(got == want, what + ": encryption differs from OpenSSL");
            expect_rv(crypt(false, r.type, r.iv, r.key, want, got), CKR_OK, what + " decrypt");
            expect(got == in, what + ": decryption is not the input");
        }
        // Multi-part across the boundaries, both ways.
        const bytes in(mib.begin(), mib.begin() + 5000);
        const bytes want = ossl_cipher(r.ossl, r.k, r.iv ? *r.iv : bytes(), in, r.pad);
        bytes got;
        // On 5000 bytes, the cuts total 4120 and leave a last piece of 880. The decryption cuts on
        // the 5008-byte ciphertext total 3088 and leave 1920. Multi-part runs only for the padded
        // rows.
        const std::vector<std::size_t> cuts = {1024, 1, 1023, 2048, 16, 8};
        if (r.pad) {
            expect_rv(crypt_parts(true, r.type, r.iv, r.key, in, cuts, got), CKR_OK,
                      std::string(r.what) + " multi-part");
            expect(got == want, std::string(r.what) + ": multi-part differs from OpenSSL");
            expect_rv(crypt_parts(false, r.type, r.iv, r.key, want, {1000, 24, 1040, 3, 1021}, got),
                      CKR_OK, std::string(r.what) + " multi-part decryption");
            expect(got == in, std::string(r.what) + ": multi-part decryption is not the input");
        }
    }

    // An update of 2048 bytes gives 2048 bytes and keeps nothing; the final gives no more.
    {
        mech m(CKM_AES_CBC, &iv16);
        expect_rv((*p11)->C_EncryptInit(session, &m.m, aes), CKR_OK, "token AES-CBC init");
        bytes out(2048);
        CK_ULONG n = out.size();
        // 2048 bytes are whole AES blocks and two whole 1024-byte pieces, so the update must write
        // all 2048 bytes and hold nothing back.
        expect_rv((*p11)->C_EncryptUpdate(session, const_cast<uint8_t*>(mib.data()), 2048,
                                          out.data(), &n),
                  CKR_OK, "token update of 2048 bytes");
        expect(n == 2048, "token update of 2048 bytes gave " + std::to_string(n));
        n = 16;
        expect_rv((*p11)->C_EncryptFinal(session, out.data(), &n), CKR_OK, "token final");
        expect(n == 0, "token final after whole pieces gave " + std::to_string(n));
    }

    // Generating a key names no cipher: refused for encryption.
    mech gen(CKM_GENERIC_SECRET_KEY_GEN);
    // The generic-secret key-generation mechanism is passed where a cipher mechanism belongs.
    expect_rv((*p11)->C_EncryptInit(session, &gen.m, aes), CKR_MECHANISM_INVALID,
              "C_EncryptInit with the key-generation mechanism");

    // A key generated inside the token (never seen by the host) encrypts and decrypts.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG len = 32;
    // CKA_TOKEN true with CKA_VALUE_LEN 32 makes the token generate the key itself. The template
    // has no CKA_EXTRACTABLE or CKA_SENSITIVE entries.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VALUE_LEN, &len, sizeof len},
                        {CKA_ENCRYPT, &yes, sizeof yes},
                        {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE inside = 0;
    expect_rv((*p11)->C_GenerateKey(session, &gen.m, t, std::size(t), &inside), CKR_OK,
              "C_GenerateKey inside the token");
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    // The check passes only if reading CKA_VALUE is refused.
    expect((*p11)->C_GetAttributeValue(session, inside, &value, 1) != CKR_OK,
           "a key generated inside the token has no value on the host");
    bytes ct, pt;
    expect_rv(crypt(true, CKM_AES_CBC_PAD, &iv16, inside, mib, ct), CKR_OK, "token key encrypt");
    // 1 MiB is a multiple of 16, so padding adds a whole block: 1048576 + 16 = 1048592 bytes.
    expect(ct.size() == mib.size() + 16 &&
               ct != ossl_cipher("AES-256-CBC", bytes(32), iv16, mib, true),
           "token key ciphertext");
    expect_rv(crypt(false, CKM_AES_CBC_PAD, &iv16, inside, ct, pt), CKR_OK, "token key decrypt");
    expect(pt == mib, "token key round trip");
    (*p11)->C_DestroyObject(session, inside);
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the module path, is required; otherwise the probe prints usage and
    // exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: sym_probe MODULE\n");
        return 2;
    }
    probe_name = "sym probe";
    module m(argv[1]);
    // p11 must be set before any helper runs, because every helper calls through it.
    p11 = &m;
    expect_rv(m->C_Initialize(nullptr), CKR_OK, "C_Initialize");
    // The session must exist before the check groups run, since they all use the global session.
    session = ready_user_session(m, 0, "sym-probe-so", "sym-probe-user", "sym probe");

    software_ciphers();
    legacy_ciphers();
    digests_and_macs();
    key_functions();
    composed_functions();
    token_cipher();

    m->C_CloseSession(session);
    m->C_Finalize(nullptr);
    // finish's return value becomes the exit status, which tells whether any check failed.
    return finish();
}
