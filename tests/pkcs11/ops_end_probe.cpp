// How operations end, through the real stack (tools/vtoken, one token), for each of the five
// operation kinds: an update that fails ends its operation (the final then finds none, and a
// new init works); a single-part call after an update is CKR_OPERATION_ACTIVE and ends the
// operation; a composed update that fails ends both of its operations; an init with a mechanism
// of another kind is refused at init. Results that succeed are checked against OpenSSL.
#include "tests/pkcs11/probe.h"

#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace halvesta::pkcs11::probe;

module* p11 = nullptr;
CK_SESSION_HANDLE session = 0;

// Reference SHA-256 from OpenSSL, used to check the token's multi-part digest. The output is sized
// 32 because SHA-256 always gives 32 bytes, so the length OpenSSL writes to n is not needed.
bytes sha256(const bytes& in) {
    bytes out(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// Reference AES-128-CBC with padding, used to build a ciphertext the token can decrypt with the
// same key and IV. The buffer gets in.size() + 16 because padding adds 1 to 16 bytes, then it is
// cut to what was written. For example, 300 bytes in gives 304 bytes out, since 300 = 18·16 + 12
// and 4 pad bytes fill the last block. The key must be 16 bytes.
bytes aes_cbc_pad(const bytes& key, const bytes& iv, const bytes& in) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n1, &n2);
    out.resize(static_cast<std::size_t>(n1 + n2));
    EVP_CIPHER_CTX_free(c);
    return out;
}

// PKCS#11 types its input buffers as non-const pointers, so const test data has to be cast before
// it is passed.
CK_BYTE_PTR in(const bytes& b) {
    return const_cast<CK_BYTE_PTR>(b.data());
}

// Token handles for the RSA pair and the AES key; they stay 0 until make_keys fills them.
struct keys {
    CK_OBJECT_HANDLE pub = 0, priv = 0, aes = 0;
};

// The 1024-bit RSA pair has a 128-byte modulus, which is why signature and ciphertext lengths
// below are 128. CKA_PRIVATE on the private key needs the user login already done on the session.
keys make_keys(const bytes& aes_value) {
    keys k;
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_VERIFY, &yes, sizeof yes}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_DECRYPT, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes}};
    expect_rv((*p11)->C_GenerateKeyPair(session, &gen, pub, std::size(pub), priv, std::size(priv),
                                        &k.pub, &k.priv),
              CKR_OK, "C_GenerateKeyPair");
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    // The AES value is set from outside rather than generated, so aes_cbc_pad can make a
    // ciphertext under the same key.
    CK_ATTRIBUTE aes[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_VALUE, const_cast<uint8_t*>(aes_value.data()),
                           static_cast<CK_ULONG>(aes_value.size())},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_DECRYPT, &yes, sizeof yes}};
    expect_rv((*p11)->C_CreateObject(session, aes, std::size(aes), &k.aes), CKR_OK,
              "C_CreateObject AES key");
    return k;
}

// One operation kind: its init, an update, an update that fails, its final and its
// single-part call.
struct kind_row {
    const char* name;
    std::function<CK_RV()> init;
    std::function<CK_RV()> update;
    std::function<CK_RV()> failing_update;
    // The return code expected from failing_update. It is CKR_KEY_INDIGESTIBLE for digest and
    // CKR_DATA_LEN_RANGE for the other kinds.
    CK_RV failure;
    std::function<CK_RV()> final;
    std::function<CK_RV()> single;
};

// Every lambda captures out and n by reference, so all of them share one 512-byte output buffer
// and one length.
void kinds(const keys& k, const bytes& aes_value) {
    const bytes data = pattern(200, 3, 11), more = pattern(57, 4, 11), iv = pattern(16, 5, 11);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    bytes out(512);
    CK_ULONG n = 0;
    // Puts n back to the full 512 before each call, because every call overwrites n with the
    // length it wrote or needs. Without this, a later call would see an earlier output length as
    // its buffer size.
    const auto room = [&] {
        n = out.size();
        return &n;
    };
    // rsa_ct is not a real ciphertext, only 128 bytes, one modulus length. The decrypt updates
    // pass 100 bytes of it each time, and the single-part decrypt passes all 128.
    const bytes rsa_in = pattern(100, 6, 11), rsa_ct(128, 0x55);
    const std::vector<kind_row> rows = {
        {"sign", [&] { return (*p11)->C_SignInit(session, &rsa, k.priv); },
         [&] { return (*p11)->C_SignUpdate(session, in(data), data.size()); },
         [&] { return (*p11)->C_SignUpdate(session, in(more), more.size()); }, CKR_DATA_LEN_RANGE,
         [&] { return (*p11)->C_SignFinal(session, out.data(), room()); },
         [&] { return (*p11)->C_Sign(session, in(data), 20, out.data(), room()); }},
        {"verify", [&] { return (*p11)->C_VerifyInit(session, &rsa, k.pub); },
         [&] { return (*p11)->C_VerifyUpdate(session, in(data), data.size()); },
         [&] { return (*p11)->C_VerifyUpdate(session, in(more), more.size()); }, CKR_DATA_LEN_RANGE,
         [&] { return (*p11)->C_VerifyFinal(session, out.data(), 128); },
         [&] { return (*p11)->C_Verify(session, in(data), 20, out.data(), 128); }},
        {"encrypt", [&] { return (*p11)->C_EncryptInit(session, &rsa, k.pub); },
         [&] { return (*p11)->C_EncryptUpdate(session, in(rsa_in), 100, out.data(), room()); },
         [&] { return (*p11)->C_EncryptUpdate(session, in(rsa_in), 100, out.data(), room()); },
         CKR_DATA_LEN_RANGE, [&] { return (*p11)->C_EncryptFinal(session, out.data(), room()); },
         [&] { return (*p11)->C_Encrypt(session, in(rsa_in), 20, out.data(), room()); }},
        {"decrypt", [&] { return (*p11)->C_DecryptInit(session, &rsa, k.priv); },
         [&] { return (*p11)->C_DecryptUpdate(session, in(rsa_ct), 100, out.data(), room()); },
         [&] { return (*p11)->C_DecryptUpdate(session, in(rsa_ct), 100, out.data(), room()); },
         CKR_DATA_LEN_RANGE, [&] { return (*p11)->C_DecryptFinal(session, out.data(), room()); },
         [&] { return (*p11)->C_Decrypt(session, in(rsa_ct), 128, out.data(), room()); }},
        // A private key cannot be digested: the digest ends.
        {"digest", [&] { return (*p11)->C_DigestInit(session, &sha); },
         [&] { return (*p11)->C_DigestUpdate(session, in(data), data.size()); },
         [&] { return (*p11)->C_DigestKey(session, k.priv); }, CKR_KEY_INDIGESTIBLE,
         [&] { return (*p11)->C_DigestFinal(session, out.data(), room()); },
         [&] { return (*p11)->C_Digest(session, in(data), 20, out.data(), room()); }},
    };
    // The steps depend on their order: each phase expects the one before it to have left no
    // operation of that kind active. The single-part calls pass 20 bytes, but they are expected to
    // be refused in any case.
    for (const kind_row& r : rows) {
        const std::string what = r.name;
        // A failed update ends the operation: the final finds none, a new init works.
        expect_rv(r.init(), CKR_OK, what + " init");
        expect_rv(r.update(), CKR_OK, what + " first update");
        expect_rv(r.failing_update(), r.failure, what + " failing update");
        expect_rv(r.final(), CKR_OPERATION_NOT_INITIALIZED, what + " final after a failed update");
        expect_rv(r.init(), CKR_OK, what + " init after the failed update");
        // A single-part call after an update: refused, and the operation is gone.
        expect_rv(r.update(), CKR_OK, what + " update before the single-part call");
        expect_rv(r.single(), CKR_OPERATION_ACTIVE, what + " single-part call after an update");
        expect_rv(r.final(), CKR_OPERATION_NOT_INITIALIZED,
                  what + " final after the refused single-part call");
        expect_rv(r.init(), CKR_OK, what + " init after the refused single-part call");
        expect_rv(r.update(), CKR_OK, what + " update");
        // The result is not checked. The call is made only so that no operation of this kind stays
        // active for the blocks that follow.
        r.final();
    }

    // The signature the updates make covers their data, checked by the token's own public key.
    {
        expect_rv((*p11)->C_SignInit(session, &rsa, k.priv), CKR_OK, "sign init");
        // 100 + 17 = 117 bytes, the largest PKCS#1 v1.5 input for a 128-byte modulus.
        expect_rv((*p11)->C_SignUpdate(session, in(data), 100), CKR_OK, "sign update 1");
        expect_rv((*p11)->C_SignUpdate(session, in(data) + 100, 17), CKR_OK, "sign update 2");
        // A 1024-bit RSA signature is 128 bytes.
        n = 128;
        expect_rv((*p11)->C_SignFinal(session, out.data(), &n), CKR_OK, "sign final");
        expect_rv((*p11)->C_VerifyInit(session, &rsa, k.pub), CKR_OK, "verify init");
        // The single-part verify covers the same first 117 bytes that the two updates signed.
        expect_rv((*p11)->C_Verify(session, in(data), 117, out.data(), n), CKR_OK,
                  "the signature of both updates verifies over both parts");
    }
    // The digest of updates alone is OpenSSL's.
    {
        expect_rv((*p11)->C_DigestInit(session, &sha), CKR_OK, "digest init");
        // 150 + 50 covers all 200 bytes of data, so the result must equal sha256(data).
        expect_rv((*p11)->C_DigestUpdate(session, in(data), 150), CKR_OK, "digest update");
        expect_rv((*p11)->C_DigestUpdate(session, in(data) + 150, 50), CKR_OK, "digest update");
        n = 32;
        expect_rv((*p11)->C_DigestFinal(session, out.data(), &n), CKR_OK, "digest final");
        expect(bytes(out.begin(), out.begin() + 32) == sha256(data), "digest differs from OpenSSL");
    }

    // Composed updates that fail end both operations: the cipher step fails (too much RSA
    // input), or the second step does (RSA verification over 256 bytes of plaintext).
    struct composed_row {
        const char* name;
        std::function<CK_RV()> init_cipher, init_other;
        std::function<CK_RV()> composed;
        std::function<CK_RV()> final_cipher, final_other;
    };
    // AES-CBC-PAD takes the 16-byte IV as its mechanism parameter.
    CK_MECHANISM aes{CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()),
                     static_cast<CK_ULONG>(iv.size())};
    // 129 bytes is more than one 128-byte RSA block and more than the 117-byte encryption limit.
    // It therefore makes the RSA cipher step fail in the rows that encrypt or decrypt with RSA.
    const bytes big = pattern(129, 7, 11);
    // 300 bytes of plaintext give 304 bytes of ciphertext. The token decrypts them with k.aes, and
    // the plaintext goes on to the RSA verification step.
    const bytes ct = aes_cbc_pad(aes_value, iv, pattern(300, 8, 11));
    const auto encrypt_init = [&] { return (*p11)->C_EncryptInit(session, &rsa, k.pub); };
    const auto encrypt_final = [&] { return (*p11)->C_EncryptFinal(session, out.data(), room()); };
    const auto decrypt_final = [&] { return (*p11)->C_DecryptFinal(session, out.data(), room()); };
    const auto digest_init = [&] { return (*p11)->C_DigestInit(session, &sha); };
    const auto digest_final = [&] { return (*p11)->C_DigestFinal(session, out.data(), room()); };
    // Each row starts both operations, runs the composed update and expects CKR_DATA_LEN_RANGE.
    // After that, neither final may find an operation.
    const std::vector<composed_row> composed = {
        {"C_DigestEncryptUpdate", encrypt_init, digest_init,
         [&] {
             return (*p11)->C_DigestEncryptUpdate(session, in(big), big.size(), out.data(), room());
         },
         encrypt_final, digest_final},
        {"C_SignEncryptUpdate", encrypt_init,
         [&] { return (*p11)->C_SignInit(session, &rsa, k.priv); },
         [&] {
             return (*p11)->C_SignEncryptUpdate(session, in(big), big.size(), out.data(), room());
         },
         encrypt_final, [&] { return (*p11)->C_SignFinal(session, out.data(), room()); }},
        {"C_DecryptDigestUpdate", [&] { return (*p11)->C_DecryptInit(session, &rsa, k.priv); },
         digest_init,
         [&] {
             return (*p11)->C_DecryptDigestUpdate(session, in(big), big.size(), out.data(), room());
         },
         decrypt_final, digest_final},
        {"C_DecryptVerifyUpdate", [&] { return (*p11)->C_DecryptInit(session, &aes, k.aes); },
         [&] { return (*p11)->C_VerifyInit(session, &rsa, k.pub); },
         [&] {
             return (*p11)->C_DecryptVerifyUpdate(session, in(ct), ct.size(), out.data(), room());
         },
         decrypt_final, [&] { return (*p11)->C_VerifyFinal(session, out.data(), 128); }},
    };
    // The cipher init runs before the second init, and both finals run even after the failure.
    // This confirms that both operations ended, not just the step that failed.
    for (const composed_row& c : composed) {
        const std::string what = c.name;
        expect_rv(c.init_cipher(), CKR_OK, what + " cipher init");
        expect_rv(c.init_other(), CKR_OK, what + " second init");
        expect_rv(c.composed(), CKR_DATA_LEN_RANGE, what + " that fails");
        expect_rv(c.final_cipher(), CKR_OPERATION_NOT_INITIALIZED, what + ": the cipher ended");
        expect_rv(c.final_other(), CKR_OPERATION_NOT_INITIALIZED,
                  what + ": the other operation ended");
    }
}

// Inits whose mechanism serves another kind of operation are refused at init.
void wrong_kinds(const keys& k) {
    // Each row pairs an init function with a mechanism that serves a different kind of operation.
    struct row {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        std::function<CK_RV(CK_MECHANISM*)> init;
    };
    const std::vector<row> rows = {
        {"C_DigestInit(CKM_AES_ECB)", CKM_AES_ECB,
         [&](CK_MECHANISM* m) { return (*p11)->C_DigestInit(session, m); }},
        {"C_DigestInit(CKM_SHA256_HMAC)", CKM_SHA256_HMAC,
         [&](CK_MECHANISM* m) { return (*p11)->C_DigestInit(session, m); }},
        {"C_EncryptInit(CKM_SHA256)", CKM_SHA256,
         [&](CK_MECHANISM* m) { return (*p11)->C_EncryptInit(session, m, k.aes); }},
        {"C_DecryptInit(CKM_SHA256_RSA_PKCS)", CKM_SHA256_RSA_PKCS,
         [&](CK_MECHANISM* m) { return (*p11)->C_DecryptInit(session, m, k.priv); }},
        {"C_SignInit(CKM_AES_ECB)", CKM_AES_ECB,
         [&](CK_MECHANISM* m) { return (*p11)->C_SignInit(session, m, k.aes); }},
        {"C_SignInit(CKM_RSA_PKCS_OAEP)", CKM_RSA_PKCS_OAEP,
         [&](CK_MECHANISM* m) { return (*p11)->C_SignInit(session, m, k.priv); }},
        {"C_VerifyInit(CKM_RSA_PKCS_KEY_PAIR_GEN)", CKM_RSA_PKCS_KEY_PAIR_GEN,
         [&](CK_MECHANISM* m) { return (*p11)->C_VerifyInit(session, m, k.pub); }},
        {"C_EncryptInit(CKM_ECDSA)", CKM_ECDSA,
         [&](CK_MECHANISM* m) { return (*p11)->C_EncryptInit(session, m, k.pub); }},
    };
    // 64 bytes leaves room for the 32-byte SHA-256 result of the digest at the end.
    CK_BYTE out[64];
    CK_ULONG n = sizeof out;
    for (const row& r : rows) {
        // The mechanism has no parameter, so any refusal must come from the mechanism type itself.
        CK_MECHANISM m{r.mechanism, nullptr, 0};
        expect_rv(r.init(&m), CKR_MECHANISM_INVALID, r.what);
    }
    // Nothing was started: every slot is free.
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    // If a refused C_DigestInit had still started a digest, this final would succeed instead of
    // finding no operation.
    expect_rv((*p11)->C_DigestFinal(session, out, &n), CKR_OPERATION_NOT_INITIALIZED,
              "no digest after the refused inits");
    expect_rv((*p11)->C_DigestInit(session, &sha), CKR_OK, "a digest after the refused inits");
    // A digest started and finished with no update succeeds, which shows the slot is usable.
    expect_rv((*p11)->C_DigestFinal(session, out, &n), CKR_OK, "digest final");
}

}  // namespace

int main(int argc, char** argv) {
    // The only argument is the path of the PKCS#11 module to load. Any other argument count prints
    // the usage and exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: ops_end_probe MODULE\n");
        return 2;
    }
    probe_name = "ops end probe";
    module m(argv[1]);
    // p11 must be set before any helper runs, because every helper calls through it.
    p11 = &m;
    expect_rv(m->C_Initialize(nullptr), CKR_OK, "C_Initialize");
    // The session returned here is the one every call in make_keys, kinds and wrong_kinds uses.
    session = ready_user_session(m, 0, "ops-end-so", "ops-end-user", "ops end probe");

    // 16 bytes, the key length aes_cbc_pad's AES-128 needs. The same value goes to the token and
    // to the reference cipher.
    const bytes aes_value = pattern(16, 9, 11);
    // The keys are made first because kinds and wrong_kinds both use their handles.
    const keys k = make_keys(aes_value);
    kinds(k, aes_value);
    wrong_kinds(k);

    // The session is closed before C_Finalize, which ends the module's use of the library.
    m->C_CloseSession(session);
    m->C_Finalize(nullptr);
    // The exit status comes from finish.
    return finish();
}
