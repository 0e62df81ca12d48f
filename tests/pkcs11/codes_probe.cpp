// Runs inside a virtual-token environment with one factory token: the result codes and output
// lengths that standard PKCS#11 callers check, through the module loaded as an application
// loads it. Each group is a table of calls and the code a caller must see; the rows that
// follow a refusal show that nothing was lost or done by it. Every check runs; the exit status
// says whether any failed.
#include "tests/ossl_keys.h"
#include "tests/pkcs11/p11_entries.h"
#include "tests/pkcs11/probe.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using halvesta::pkcs11::client::entries;
using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;
using bytes = std::vector<CK_BYTE>;

using halvesta::pkcs11::probe::expect;
using halvesta::pkcs11::probe::expect_rv;
using halvesta::pkcs11::probe::failures;

// One table entry: the label reported on a mismatch, the return code the call must give, and the
// call itself, which is only made when run reaches the row.
struct row {
    std::string name;
    CK_RV expected;
    std::function<CK_RV()> call;
};

// Makes each row's call in table order and compares its code with the expected one, going on after
// a mismatch. Order matters because the rows share one session, so a row often depends on the
// operation the row before it left active or ended.
void run(const std::vector<row>& rows) {
    for (const row& r : rows) expect_rv(r.call(), r.expected, r.name);
}

// A self-signed certificate over a fresh P-256 key.
bytes self_signed_certificate() {
    return halvesta::test::self_signed_certificate("codes probe", 7, 1);
}

// Gives fixed test bytes: byte i is seed + 7·i reduced to a byte. So pattern(4, 1) is {1, 8, 15,
// 22}, and at i = 37 the sum 260 wraps to 4. Different seeds give the keys, IVs and plaintexts
// different contents.
bytes pattern(std::size_t n, CK_BYTE seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<CK_BYTE>(seed + 7 * i);
    return b;
}

// Wraps a CK_MECHANISM whose parameter points into the caller's byte vector rather than a copy, so
// that vector must outlive every use of m. The const_cast is needed only because CK_MECHANISM's
// parameter pointer is not const. With no vector the parameter is null with length 0.
struct mech {
    CK_MECHANISM m;
    mech(CK_MECHANISM_TYPE type, const bytes* param = nullptr)
        : m{type, param ? const_cast<CK_BYTE*>(param->data()) : nullptr,
            param ? static_cast<CK_ULONG>(param->size()) : 0} {}
};

// Holds the two sessions main opens and a reference to the module, which must outlive it. The
// helpers that take no session argument work on s, so s must be open and logged in before secret,
// find_all or encrypt is called.
class probe {
public:
    explicit probe(module& p11) : p11_(p11) {}

    // Creates an object from the template in the given session and returns its handle. A refusal
    // goes to module::check with `what` as its label, not to the tallied rows.
    CK_OBJECT_HANDLE create(CK_SESSION_HANDLE session, entries e, const std::string& what) {
        CK_OBJECT_HANDLE h = 0;
        module::check(p11_->C_CreateObject(session, e.data(), e.size(), &h), what);
        return h;
    }
    // A session secret key of the value, with the further entries given.
    CK_OBJECT_HANDLE secret(CK_KEY_TYPE type, const bytes& value, entries e = entries()) {
        // The class, key type and value are appended after the caller's entries, so extra flags
        // the caller gives (CKA_WRAP false, the usage flags) end up in the same template. The key
        // is always made in session s.
        e.ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, type).bytes(CKA_VALUE, value);
        return create(s, e, "secret key");
    }
    // Reads one attribute into a 256-byte buffer and trims it to the reported length. Any failure,
    // including a value longer than 256 bytes, gives the single byte 0xEE. No comparison in this
    // file expects that byte, so a failed read shows up as a failed check.
    bytes value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        bytes out(256);
        CK_ATTRIBUTE a{type, out.data(), static_cast<CK_ULONG>(out.size())};
        if (p11_->C_GetAttributeValue(session, o, &a, 1) != CKR_OK) return {0xEE};
        out.resize(a.ulValueLen);
        return out;
    }
    std::vector<CK_OBJECT_HANDLE> find_all() {
        std::vector<CK_OBJECT_HANDLE> all;
        // An empty template matches every object session s can see. If the init is refused the
        // result is empty and no final is sent.
        if (p11_->C_FindObjectsInit(s, nullptr, 0) != CKR_OK) return {};
        std::vector<CK_OBJECT_HANDLE> got(8);
        CK_ULONG n = 0;
        // Reads in batches of eight until a call returns no handles or fails. The final then
        // always runs, so the session is left with no search active.
        while (p11_->C_FindObjects(s, got.data(), got.size(), &n) == CKR_OK && n != 0)
            all.insert(all.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
        p11_->C_FindObjectsFinal(s);
        return all;
    }
    // Single-part encryption: the length a query gives, then the bytes written.
    CK_RV encrypt(const CK_MECHANISM& m, CK_OBJECT_HANDLE key, const bytes& in, CK_ULONG& query,
                  bytes& out) {
        CK_MECHANISM copy = m;
        // A refused init returns its code at once, before query is touched.
        if (CK_RV rv = p11_->C_EncryptInit(s, &copy, key); rv != CKR_OK) return rv;
        CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(in.data());
        query = 0;
        if (CK_RV rv = p11_->C_Encrypt(s, data, in.size(), nullptr, &query); rv != CKR_OK)
            return rv;
        // Allocates exactly the queried length, then keeps only the n bytes the second call
        // reports. For example, DES3-CBC-PAD of 32 bytes should query 40 and write 40.
        out.assign(query, 0);
        CK_ULONG n = out.size();
        const CK_RV rv = p11_->C_Encrypt(s, data, in.size(), out.data(), &n);
        out.resize(n);
        return rv;
    }

    // Set by main. The user login made there covers both sessions, because both belong to the same
    // application.
    CK_SESSION_HANDLE s = 0;   // read/write, user logged in
    CK_SESSION_HANDLE ro = 0;  // read-only, same application

private:
    module& p11_;
};

// The keys of the mechanism families; each key may do every operation its half allows.
enum class family { rsa, ec, des, des3, aes, rc2, rc4, secret };
// One handle per family. The asymmetric families keep both halves so that key_for can pick one by
// operation.
struct family_keys {
    CK_OBJECT_HANDLE rsa_pub, rsa_priv, ec_pub, ec_priv;
    CK_OBJECT_HANDLE aes, des, des3, rc2, rc4, secret;
};

// Every advertised mechanism by the family of its key (digests, HMACs and derivations take a
// generic secret).
const std::vector<std::pair<family, std::vector<CK_MECHANISM_TYPE>>> families = {
    {family::rsa,
     {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_X_509, CKM_SHA1_RSA_PKCS,
      CKM_RSA_X9_31_KEY_PAIR_GEN, CKM_RSA_X9_31, CKM_SHA1_RSA_X9_31, CKM_SHA224_RSA_PKCS,
      CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_MD5_RSA_PKCS,
      CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS_PSS,
      CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS}},
    {family::ec,
     {CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384,
      CKM_ECDSA_SHA512}},
    {family::des, {CKM_DES_KEY_GEN, CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD}},
    {family::des3, {CKM_DES3_KEY_GEN, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD}},
    {family::aes, {CKM_AES_KEY_GEN, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD}},
    {family::rc2, {CKM_RC2_KEY_GEN, CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC2_CBC_PAD}},
    {family::rc4, {CKM_RC4_KEY_GEN, CKM_RC4}},
    {family::secret,
     {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_SHA512_224,
      CKM_SHA512_256, CKM_MD5_KEY_DERIVATION, CKM_SHA1_KEY_DERIVATION, CKM_SHA256_KEY_DERIVATION,
      CKM_SHA512_KEY_DERIVATION, CKM_MD5_HMAC, CKM_SHA_1_HMAC, CKM_SHA256_HMAC, CKM_SHA384_HMAC,
      CKM_SHA512_HMAC, CKM_GENERIC_SECRET_KEY_GEN}},
};

// Copies the object's in-memory bytes, so the returned vector outlives the local it came from.
// parameter_of relies on this to return structures built on its own stack.
bytes as_bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const CK_BYTE*>(p);
    return bytes(b, b + n);
}

// The parameters of the mechanisms that need one: CBC IVs, RC2's effective bits (and IV),
// PSS without a hash of its own, and SHA-512 PSS (its default salt of 64 bytes does not fit a
// 1024-bit key).
bytes parameter_of(CK_MECHANISM_TYPE m) {
    // RC2-CBC's parameter as laid out here: the effective key bits, then an eight-byte IV. Both
    // RC2 modes use 128 effective bits.
    struct rc2_cbc {
        CK_ULONG bits;
        CK_BYTE iv[8];
    };
    const CK_ULONG rc2_bits = 128;
    const rc2_cbc rc2_cbc_params{128, {1, 1, 1, 1, 1, 1, 1, 1}};
    const CK_RSA_PKCS_PSS_PARAMS pss256{CKM_SHA256, CKG_MGF1_SHA256, 32};
    // A 1024-bit key gives a 128-byte encoded message, which must hold hash length + salt length +
    // 2. With SHA-512 and a 64-byte salt that is 64 + 64 + 2 = 130, which does not fit; with a
    // 32-byte salt it is 64 + 32 + 2 = 98, which does.
    const CK_RSA_PKCS_PSS_PARAMS pss512{CKM_SHA512, CKG_MGF1_SHA512, 32};
    // For example, CKM_AES_CBC_PAD gets sixteen bytes of 1, and CKM_RC2_ECB gets the bytes of one
    // CK_ULONG holding 128. Any mechanism not listed, such as CKM_AES_ECB or
    // CKM_SHA256_RSA_PKCS_PSS, gets an empty vector, which the caller turns into a null parameter.
    switch (m) {
        case CKM_DES_CBC:
        case CKM_DES_CBC_PAD:
        case CKM_DES3_CBC:
        case CKM_DES3_CBC_PAD: return bytes(8, 1);
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD: return bytes(16, 1);
        case CKM_RC2_ECB: return as_bytes(&rc2_bits, sizeof rc2_bits);
        case CKM_RC2_CBC:
        case CKM_RC2_CBC_PAD: return as_bytes(&rc2_cbc_params, sizeof rc2_cbc_params);
        case CKM_RSA_PKCS_PSS: return as_bytes(&pss256, sizeof pss256);
        case CKM_SHA512_RSA_PKCS_PSS: return as_bytes(&pss512, sizeof pss512);
        default: return {};
    }
}

// The key an init of the mechanism is given: of its family, the private half for signing and
// decryption. CK_INVALID_HANDLE for a mechanism of no known family.
CK_OBJECT_HANDLE key_for(CK_MECHANISM_TYPE m, bool private_half, const family_keys& k) {
    // The first family whose list holds m decides, and no mechanism sits in two lists. The
    // symmetric and secret families ignore private_half.
    for (const auto& [f, mechanisms] : families) {
        if (std::find(mechanisms.begin(), mechanisms.end(), m) == mechanisms.end()) continue;
        switch (f) {
            case family::rsa: return private_half ? k.rsa_priv : k.rsa_pub;
            case family::ec: return private_half ? k.ec_priv : k.ec_pub;
            case family::des: return k.des;
            case family::des3: return k.des3;
            case family::aes: return k.aes;
            case family::rc2: return k.rc2;
            case family::rc4: return k.rc4;
            case family::secret: return k.secret;
        }
    }
    // Also reached for a mechanism the token advertises but no family lists. The caller reports
    // that case as a failure.
    return CK_INVALID_HANDLE;
}

// For every advertised mechanism and each operation kind (the five inits, wrapping,
// unwrapping, key and key-pair generation, derivation): a call of a kind the mechanism's
// information advertises succeeds with a key of its family, and one it does not advertise is
// refused with CKR_MECHANISM_INVALID. The plain digests alone also sign and verify (the HMAC
// of the digest with a secret key) without advertising it.
void advertised_flags_are_served(module& p11, CK_SLOT_ID slot, CK_SESSION_HANDLE s,
                                 const family_keys& k) {
    // Two calls: the first, with a null array, learns the count; the second fills a list of that
    // size.
    CK_ULONG count = 0;
    module::check(p11->C_GetMechanismList(slot, nullptr, &count), "C_GetMechanismList");
    std::vector<CK_MECHANISM_TYPE> list(count);
    module::check(p11->C_GetMechanismList(slot, list.data(), &count), "C_GetMechanismList");
    // One operation kind: its label, the CKF_ flag that advertises it, whether it takes the
    // private half, the call under test, and a step that ends any operation the call left active.
    struct kind {
        const char* name;
        CK_FLAGS flag;
        bool private_half;
        std::function<CK_RV(CK_MECHANISM*, CK_OBJECT_HANDLE)> init;
        std::function<void()> end;
    };
    // Every kind's calls share this buffer and length through their captures. Each call resets n
    // to the buffer size first, because the module writes the produced length back into it.
    bytes out(4096);
    CK_ULONG n = 0;
    const kind kinds[] = {
        {"C_EncryptInit", CKF_ENCRYPT, false,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE key) { return p11->C_EncryptInit(s, m, key); },
         [&] {
             // Ends the operation the successful init started, so the next kind's init finds the
             // session free instead of being refused as already active. The final's own result is
             // not checked.
             n = out.size();
             p11->C_EncryptFinal(s, out.data(), &n);
         }},
        {"C_DecryptInit", CKF_DECRYPT, true,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE key) { return p11->C_DecryptInit(s, m, key); },
         [&] {
             n = out.size();
             p11->C_DecryptFinal(s, out.data(), &n);
         }},
        {"C_DigestInit", CKF_DIGEST, false,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE) { return p11->C_DigestInit(s, m); },
         [&] {
             n = out.size();
             p11->C_DigestFinal(s, out.data(), &n);
         }},
        {"C_SignInit", CKF_SIGN, true,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE key) { return p11->C_SignInit(s, m, key); },
         [&] {
             n = out.size();
             p11->C_SignFinal(s, out.data(), &n);
         }},
        {"C_VerifyInit", CKF_VERIFY, false,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE key) { return p11->C_VerifyInit(s, m, key); },
         [&] { p11->C_VerifyFinal(s, out.data(), 1); }},
        // The key-management calls, each one call: the wrapping key is the public half, the
        // unwrapping key the private half unwrapping what the public half wrapped.
        {"C_WrapKey", CKF_WRAP, false,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
             // Wraps the AES key under the mechanism's key into out; n receives the wrapped
             // length.
             n = out.size();
             return p11->C_WrapKey(s, m, key, k.aes, out.data(), &n);
         },
         [] {}},
        {"C_UnwrapKey", CKF_UNWRAP, true,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
             n = out.size();
             // Wraps with the public half of the same mechanism to get something to unwrap. If
             // that wrap is refused, for example by a mechanism that does not advertise wrapping,
             // n becomes 128 and whatever out holds is passed on. The result checked is therefore
             // the unwrap call's own.
             if (p11->C_WrapKey(s, m, key_for(m->mechanism, false, k), k.aes, out.data(), &n) !=
                 CKR_OK) {
                 n = 128;
             }
             // Template of the key to unwrap: an AES secret key kept in the session.
             entries t = entries()
                             .ulong_(CKA_CLASS, CKO_SECRET_KEY)
                             .ulong_(CKA_KEY_TYPE, CKK_AES)
                             .flag(CKA_TOKEN, false);
             CK_OBJECT_HANDLE made = 0;
             return p11->C_UnwrapKey(s, m, key, out.data(), n, t.data(), t.size(), &made);
         },
         [] {}},
        {"C_GenerateKey", CKF_GENERATE, false,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE) {
             entries t = entries().flag(CKA_TOKEN, false);
             // These key types take their length from the template: 16 bytes for AES, RC2 and RC4,
             // and 32 for a generic secret. DES and DES3 generation get no length.
             if (m->mechanism == CKM_AES_KEY_GEN || m->mechanism == CKM_RC2_KEY_GEN ||
                 m->mechanism == CKM_RC4_KEY_GEN) {
                 t.ulong_(CKA_VALUE_LEN, 16);
             }
             if (m->mechanism == CKM_GENERIC_SECRET_KEY_GEN) t.ulong_(CKA_VALUE_LEN, 32);
             CK_OBJECT_HANDLE made = 0;
             return p11->C_GenerateKey(s, m, t.data(), t.size(), &made);
         },
         [] {}},
        {"C_GenerateKeyPair", CKF_GENERATE_KEY_PAIR, false,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE) {
             // EC parameters, the same bytes main uses for its EC key pair.
             const bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
             entries pub, priv;
             // RSA pairs, both plain and X9.31, get a 1024-bit modulus.
             if (m->mechanism == CKM_EC_KEY_PAIR_GEN)
                 pub.bytes(CKA_EC_PARAMS, p256);
             else
                 pub.ulong_(CKA_MODULUS_BITS, 1024);
             // The private half is a private token object, which needs the user login main holds
             // on s.
             priv.flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true);
             CK_OBJECT_HANDLE made_pub = 0, made_priv = 0;
             return p11->C_GenerateKeyPair(s, m, pub.data(), pub.size(), priv.data(), priv.size(),
                                           &made_pub, &made_priv);
         },
         [] {}},
        {"C_DeriveKey", CKF_DERIVE, true,
         [&](CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
             // The derived key is a 16-byte generic secret kept in the session.
             entries t = entries()
                             .ulong_(CKA_CLASS, CKO_SECRET_KEY)
                             .ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
                             .ulong_(CKA_VALUE_LEN, 16)
                             .flag(CKA_TOKEN, false);
             CK_OBJECT_HANDLE made = 0;
             return p11->C_DeriveKey(s, m, key, t.data(), t.size(), &made);
         },
         [] {}},
    };
    for (const CK_MECHANISM_TYPE type : list) {
        const std::string name = "mechanism 0x" + module::hex(type);
        CK_MECHANISM_INFO info{};
        // A failed read leaves info zeroed, so every kind of that mechanism is then expected to be
        // refused.
        expect_rv(p11->C_GetMechanismInfo(slot, type, &info), CKR_OK, name + " information");
        for (const kind& kd : kinds) {
            const CK_OBJECT_HANDLE key = key_for(type, kd.private_half, k);
            // A mechanism of no family gets one failure, and its remaining kinds are skipped
            // because there is no key to call them with.
            if (key == CK_INVALID_HANDLE) {
                expect(false, name + ": advertised, but this probe knows no key for it");
                break;
            }
            // A fresh parameter for each kind. m points into param, which lives until the init
            // returns.
            bytes param = parameter_of(type);
            CK_MECHANISM m{type, param.empty() ? nullptr : param.data(),
                           static_cast<CK_ULONG>(param.size())};
            // For example, CKM_SHA256 advertises CKF_DIGEST. So its C_DigestInit must succeed, its
            // C_SignInit and C_VerifyInit must succeed too (digest_signs), and its C_EncryptInit
            // must return CKR_MECHANISM_INVALID.
            const bool advertised = (info.flags & kd.flag) != 0;
            const bool digest_signs =
                (info.flags & CKF_DIGEST) != 0 && (kd.flag == CKF_SIGN || kd.flag == CKF_VERIFY);
            const CK_RV rv = kd.init(&m, key);
            // Only a successful init is ended. For the one-call key-management kinds, end does
            // nothing.
            if (rv == CKR_OK) kd.end();
            if (advertised || digest_signs) {
                expect_rv(rv, CKR_OK, name + ": " + kd.name + ", advertised");
            } else {
                expect_rv(rv, CKR_MECHANISM_INVALID, name + ": " + kd.name + ", not advertised");
            }
        }
    }
}

}  // namespace

// Exit status: 2 for a wrong argument count, 1 when a setup step throws, otherwise whatever finish
// reports from the tallied checks.
int main(int argc, char** argv) {
    halvesta::pkcs11::probe::probe_name = "codes probe";
    if (argc != 2) {
        std::fprintf(stderr, "usage: codes_probe MODULE\n");
        return 2;
    }
    try {
        module p11(argv[1]);
        module::check(p11->C_Initialize(nullptr), "C_Initialize");
        // Uses the first slot listed; at throws if the list is empty.
        const CK_SLOT_ID slot = p11.slots().at(0);
        std::string so_pin = "codes-so-pin-01", user_pin = "codes-user-pin-01";
        std::string label = "codes";
        // Pads the label with spaces to 32 bytes. The PIN lengths passed below are the byte counts
        // of the strings.
        label.resize(32, ' ');
        module::check(p11->C_InitToken(slot, utf8(so_pin), so_pin.size(), utf8(label)),
                      "C_InitToken");
        probe p(p11);
        module::check(
            p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p.s),
            "C_OpenSession");
        // Order matters: the SO logs in to set the user PIN, logs out, and the user logs in on the
        // same session. The read-only session is opened afterwards and shares that login.
        module::check(p11->C_Login(p.s, CKU_SO, utf8(so_pin), so_pin.size()), "C_Login(SO)");
        module::check(p11->C_InitPIN(p.s, utf8(user_pin), user_pin.size()), "C_InitPIN");
        module::check(p11->C_Logout(p.s), "C_Logout");
        module::check(p11->C_Login(p.s, CKU_USER, utf8(user_pin), user_pin.size()), "C_Login");
        module::check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &p.ro),
                      "C_OpenSession(read-only)");
        // Alias for the read/write session most rows use.
        const CK_SESSION_HANDLE s = p.s;

        // ---- C_CloseAllSessions: an id that names no slot is refused; an empty fixed slot
        // has no sessions to close.
        run({
            {"C_CloseAllSessions(99)", CKR_SLOT_ID_INVALID,
             [&] { return p11->C_CloseAllSessions(99); }},
            {"C_CloseAllSessions(4)", CKR_SLOT_ID_INVALID,
             [&] { return p11->C_CloseAllSessions(4); }},
            {"C_CloseAllSessions(2), no token", CKR_OK, [&] { return p11->C_CloseAllSessions(2); }},
        });

        // Objects the rows below use.
        const CK_OBJECT_HANDLE data = p.create(
            s, entries().ulong_(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "d").bytes(CKA_VALUE, {1, 2}),
            "data object");
        // The only token object. The read-only-session rows use it, and its label is checked
        // afterwards to be unchanged.
        const CK_OBJECT_HANDLE token_data = p.create(s,
                                                     entries()
                                                         .ulong_(CKA_CLASS, CKO_DATA)
                                                         .flag(CKA_TOKEN, true)
                                                         .text(CKA_LABEL, "on the token")
                                                         .bytes(CKA_VALUE, {3, 4}),
                                                     "token data object");
        // A certificate object, so the key-argument rows below can show that a handle of a non-key
        // object is refused.
        const CK_OBJECT_HANDLE certificate =
            p.create(s,
                     entries()
                         .ulong_(CKA_CLASS, CKO_CERTIFICATE)
                         .ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509)
                         .bytes(CKA_SUBJECT, {0x30, 0x00})
                         .bytes(CKA_VALUE, self_signed_certificate()),
                     "certificate");
        // Fixed key and IV bytes. k16 serves AES and two-key triple-DES, k24 three-key triple-DES,
        // and k32 generic secrets.
        const bytes k16 = pattern(16, 1), k24 = pattern(24, 2), k32 = pattern(32, 3);
        const bytes iv8 = pattern(8, 4), iv16 = pattern(16, 5);
        const CK_OBJECT_HANDLE aes = p.secret(CKK_AES, k16);
        // Extractable but not allowed to wrap: it is refused as a wrapping key, yet it can itself
        // be wrapped.
        const CK_OBJECT_HANDLE aes_no_wrap =
            p.secret(CKK_AES, k16, entries().flag(CKA_WRAP, false).flag(CKA_EXTRACTABLE, true));
        const CK_OBJECT_HANDLE aes_no_encrypt =
            p.secret(CKK_AES, k16, entries().flag(CKA_ENCRYPT, false));
        const CK_OBJECT_HANDLE hmac_key = p.secret(CKK_GENERIC_SECRET, k32);
        // A generic secret given to an AES mechanism runs on the token's own cipher.
        const CK_OBJECT_HANDLE token_aes = p.secret(CKK_GENERIC_SECRET, k32);
        const CK_OBJECT_HANDLE des3 = p.secret(CKK_DES3, k24);
        const CK_OBJECT_HANDLE des2 = p.secret(CKK_DES3, k16);
        bytes k16_as_24 = k16;
        // Appends the first 8 bytes of k16, giving a 24-byte value K1 K2 K1. Its encryption must
        // match that of the 16-byte key.
        k16_as_24.insert(k16_as_24.end(), k16.begin(), k16.begin() + 8);
        const CK_OBJECT_HANDLE des2_as_3 = p.secret(CKK_DES3, k16_as_24);

        // A 1024-bit RSA pair. The public half may verify and encrypt; the private half is a
        // private token object that may sign and decrypt. The key-type rows below then use each
        // half where it does not belong.
        CK_OBJECT_HANDLE rsa_pub = 0, rsa_priv = 0;
        {
            CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            entries pub, priv;
            pub.ulong_(CKA_MODULUS_BITS, 1024).flag(CKA_VERIFY, true).flag(CKA_ENCRYPT, true);
            priv.flag(CKA_TOKEN, true)
                .flag(CKA_PRIVATE, true)
                .flag(CKA_SIGN, true)
                .flag(CKA_DECRYPT, true);
            module::check(p11->C_GenerateKeyPair(s, &gen, pub.data(), pub.size(), priv.data(),
                                                 priv.size(), &rsa_pub, &rsa_priv),
                          "RSA key pair");
        }

        // ---- Searches: a call without a handle array or count is refused and takes nothing
        // from the search; a second init while one runs is refused and leaves it running.
        {
            // The number of objects a full search finds before the refusals. The 64-handle array
            // below assumes there are at most 64 objects; otherwise the counts could not match.
            const std::size_t all = p.find_all().size();
            std::vector<CK_OBJECT_HANDLE> got(64);
            CK_ULONG n = 0;
            run({
                {"C_FindObjectsInit", CKR_OK,
                 [&] { return p11->C_FindObjectsInit(s, nullptr, 0); }},
                {"C_FindObjects(NULL handles)", CKR_ARGUMENTS_BAD,
                 [&] { return p11->C_FindObjects(s, nullptr, 64, &n); }},
                {"C_FindObjects(NULL handles, 0)", CKR_ARGUMENTS_BAD,
                 [&] { return p11->C_FindObjects(s, nullptr, 0, &n); }},
                {"C_FindObjects(NULL count)", CKR_ARGUMENTS_BAD,
                 [&] { return p11->C_FindObjects(s, got.data(), 64, nullptr); }},
                {"C_FindObjectsInit while a search runs", CKR_OPERATION_ACTIVE,
                 [&] { return p11->C_FindObjectsInit(s, nullptr, 0); }},
                {"C_FindObjects after the refusals", CKR_OK,
                 [&] { return p11->C_FindObjects(s, got.data(), got.size(), &n); }},
            });
            // Equal counts show that the refused calls took no handles from the running search,
            // and that the refused second init neither restarted nor ended it.
            expect(n == all, "the search after refused calls found " + std::to_string(n) + " of " +
                                 std::to_string(all) + " objects");
            expect_rv(p11->C_FindObjectsFinal(s), CKR_OK, "C_FindObjectsFinal");
            // A new init succeeding shows the final ended the search. The closing final frees the
            // session again.
            expect_rv(p11->C_FindObjectsInit(s, nullptr, 0), CKR_OK, "a new search after final");
            p11->C_FindObjectsFinal(s);
        }

        // ---- Object classes, and read-only sessions.
        CK_OBJECT_HANDLE h = 0;
        // Builds a row's call. The template is captured by value so it lives as long as the row,
        // and the closure is mutable because data() is called on that copy. h is captured by
        // reference to receive the new handle.
        auto copy = [&](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE source, entries e) {
            return [&p11, &h, session, source, e]() mutable {
                return p11->C_CopyObject(session, source, e.data(), e.size(), &h);
            };
        };
        // Same pattern as copy: the template travels inside the row's closure.
        auto set = [&](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE o, entries e) {
            return [&p11, session, o, e]() mutable {
                return p11->C_SetAttributeValue(session, o, e.data(), e.size());
            };
        };
        run({
            {"C_CopyObject into another class", CKR_ATTRIBUTE_READ_ONLY,
             copy(s, data, entries().ulong_(CKA_CLASS, CKO_SECRET_KEY))},
            {"C_CopyObject naming its own class", CKR_OK,
             copy(s, data, entries().ulong_(CKA_CLASS, CKO_DATA))},
            {"C_CreateObject without CKA_CLASS", CKR_TEMPLATE_INCOMPLETE,
             [&] {
                 entries e = entries().text(CKA_LABEL, "no class").bytes(CKA_VALUE, {1});
                 return p11->C_CreateObject(s, e.data(), e.size(), &h);
             }},
            {"C_SetAttributeValue on a token object, read-only session", CKR_SESSION_READ_ONLY,
             set(p.ro, token_data, entries().text(CKA_LABEL, "changed"))},
            {"C_SetAttributeValue on a session object, read-only session", CKR_OK,
             set(p.ro, data, entries().text(CKA_LABEL, "changed"))},
            {"C_CopyObject of a token object to a session object, read-only session", CKR_OK,
             copy(p.ro, token_data, entries().flag(CKA_TOKEN, false).text(CKA_LABEL, "copy"))},
            {"C_CopyObject of a token object to a token object, read-only session",
             CKR_SESSION_READ_ONLY, copy(p.ro, token_data, entries())},
        });
        // Among the rows above is a refused label change of token_data in the read-only session,
        // so the object must still carry the label it was created with. The session object data,
        // by contrast, was relabelled by a permitted row.
        expect(p.value(s, token_data, CKA_LABEL) ==
                   bytes{'o', 'n', ' ', 't', 'h', 'e', ' ', 't', 'o', 'k', 'e', 'n'},
               "a refused change of a token object changed its label");

        // ---- Key handles that name no key, and keys that may not do the work.
        CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
        // These mechanisms take no parameter, so one CK_MECHANISM each is reused across rows.
        CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
        CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
        CK_MECHANISM rsa_pkcs{CKM_RSA_PKCS, nullptr, 0};
        CK_MECHANISM derive{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
        CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
        bytes wrapped(256);
        CK_ULONG wrapped_len = wrapped.size();
        entries unwrap_tmpl = entries()
                                  .ulong_(CKA_CLASS, CKO_SECRET_KEY)
                                  .ulong_(CKA_KEY_TYPE, CKK_AES)
                                  .flag(CKA_TOKEN, false);
        bytes block16(16, 0x11);
        // wrapped_len is reset before every call because C_WrapKey overwrites it with the produced
        // length. Every wrap uses AES-ECB in session s.
        auto wrap = [&](CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key) {
            return [&, wrapping, key] {
                wrapped_len = wrapped.size();
                return p11->C_WrapKey(s, &ecb, wrapping, key, wrapped.data(), &wrapped_len);
            };
        };
        // A data object and a certificate are no keys, in every key argument.
        for (const auto& [what, o] :
             {std::pair<std::string, CK_OBJECT_HANDLE>{"data object", data},
              std::pair<std::string, CK_OBJECT_HANDLE>{"certificate", certificate}}) {
            // Each pass starts a digest that the refused C_DigestKey then ends, so the second
            // pass's C_DigestInit is not refused as already active. The other inits here are
            // refused and leave nothing active.
            run({
                {"C_DigestInit", CKR_OK, [&] { return p11->C_DigestInit(s, &sha); }},
                {"C_DigestKey(" + what + ")", CKR_KEY_HANDLE_INVALID,
                 [&] { return p11->C_DigestKey(s, o); }},
                {"C_EncryptInit(" + what + ")", CKR_KEY_HANDLE_INVALID,
                 [&] { return p11->C_EncryptInit(s, &ecb, o); }},
                {"C_DecryptInit(" + what + ")", CKR_KEY_HANDLE_INVALID,
                 [&] { return p11->C_DecryptInit(s, &ecb, o); }},
                {"C_SignInit(" + what + ")", CKR_KEY_HANDLE_INVALID,
                 [&] { return p11->C_SignInit(s, &hmac, o); }},
                {"C_VerifyInit(" + what + ")", CKR_KEY_HANDLE_INVALID,
                 [&] { return p11->C_VerifyInit(s, &hmac, o); }},
                {"C_WrapKey(wrapping key a " + what + ")", CKR_WRAPPING_KEY_HANDLE_INVALID,
                 wrap(o, aes)},
                {"C_WrapKey(key a " + what + ")", CKR_KEY_HANDLE_INVALID, wrap(aes, o)},
                {"C_UnwrapKey(" + what + ")", CKR_UNWRAPPING_KEY_HANDLE_INVALID,
                 [&] {
                     // Any 16 bytes serve as input here; what must be refused is the unwrapping
                     // handle.
                     return p11->C_UnwrapKey(s, &ecb, o, block16.data(), block16.size(),
                                             unwrap_tmpl.data(), unwrap_tmpl.size(), &h);
                 }},
                {"C_DeriveKey(" + what + ")", CKR_KEY_HANDLE_INVALID,
                 [&] {
                     entries e = entries().ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
                     return p11->C_DeriveKey(s, &derive, o, e.data(), e.size(), &h);
                 }},
            });
        }
        // Each init that succeeds is ended again by the row after it.
        run({
            {"C_DigestInit", CKR_OK, [&] { return p11->C_DigestInit(s, &sha); }},
            {"C_DigestKey(data object)", CKR_KEY_HANDLE_INVALID,
             [&] { return p11->C_DigestKey(s, data); }},
            {"C_SignInit(RSA public key)", CKR_KEY_TYPE_INCONSISTENT,
             [&] { return p11->C_SignInit(s, &rsa_pkcs, rsa_pub); }},
            {"C_DecryptInit(RSA public key)", CKR_KEY_TYPE_INCONSISTENT,
             [&] { return p11->C_DecryptInit(s, &rsa_pkcs, rsa_pub); }},
            {"C_VerifyInit(RSA private key)", CKR_KEY_TYPE_INCONSISTENT,
             [&] { return p11->C_VerifyInit(s, &rsa_pkcs, rsa_priv); }},
            {"C_EncryptInit(AES key, CKA_ENCRYPT false)", CKR_KEY_FUNCTION_NOT_PERMITTED,
             [&] { return p11->C_EncryptInit(s, &ecb, aes_no_encrypt); }},
            {"C_SignInit(AES key, CKA_SIGN false)", CKR_KEY_FUNCTION_NOT_PERMITTED,
             [&] { return p11->C_SignInit(s, &hmac, aes); }},
            {"C_WrapKey(wrapping key with CKA_WRAP false)", CKR_KEY_FUNCTION_NOT_PERMITTED,
             wrap(aes_no_wrap, aes)},
            {"C_WrapKey with a wrapping key that may", CKR_OK, wrap(aes, aes_no_wrap)},
            {"C_GenerateKey(AES) without CKA_VALUE_LEN", CKR_TEMPLATE_INCOMPLETE,
             [&] {
                 // AES generation needs CKA_VALUE_LEN, and this template leaves it out.
                 entries e = entries().flag(CKA_TOKEN, false);
                 return p11->C_GenerateKey(s, &aes_gen, e.data(), e.size(), &h);
             }},
            // A refused C_DigestKey ended its digest; a secret key's value digests.
            {"C_DigestKey after the refusal", CKR_OPERATION_NOT_INITIALIZED,
             [&] { return p11->C_DigestKey(s, hmac_key); }},
            {"C_DigestInit again", CKR_OK, [&] { return p11->C_DigestInit(s, &sha); }},
            {"C_DigestKey(secret key)", CKR_OK, [&] { return p11->C_DigestKey(s, hmac_key); }},
            {"C_DigestKey(RSA private key)", CKR_KEY_INDIGESTIBLE,
             [&] { return p11->C_DigestKey(s, rsa_priv); }},
        });

        // ---- Triple-DES: the output of ECB and CBC without padding is as long as the input,
        // its length query too; a 16-byte value is two-key triple-DES; new keys have 24 bytes.
        {
            // One length check: the mechanism, its IV (or null), the input length n, and the
            // length that both the query and the written output must equal.
            struct length_row {
                const char* name;
                CK_MECHANISM_TYPE type;
                const bytes* iv;
                std::size_t n;
                std::size_t want;
            };
            // In the padded row, 32 bytes are a whole number of 8-byte blocks, so padding adds one
            // full block: 32 + 8 = 40. The unpadded modes keep the input length.
            const length_row rows[] = {
                {"DES3-ECB of 32", CKM_DES3_ECB, nullptr, 32, 32},
                {"DES3-ECB of 8", CKM_DES3_ECB, nullptr, 8, 8},
                {"DES3-CBC of 32", CKM_DES3_CBC, &iv8, 32, 32},
                {"DES3-CBC-PAD of 32", CKM_DES3_CBC_PAD, &iv8, 32, 40},
                {"AES-ECB of 32", CKM_AES_ECB, nullptr, 32, 32},
            };
            for (const length_row& r : rows) {
                mech m(r.type, r.iv);
                CK_ULONG query = 0;
                bytes out;
                // The AES-ECB row uses the AES key; every other row uses the three-key triple-DES
                // key.
                const CK_OBJECT_HANDLE key = r.type == CKM_AES_ECB ? aes : des3;
                expect_rv(p.encrypt(m.m, key, pattern(r.n, 9), query, out), CKR_OK, r.name);
                expect(query == r.want,
                       std::string(r.name) + ": length query " + std::to_string(query));
                expect(out.size() == r.want,
                       std::string(r.name) + ": wrote " + std::to_string(out.size()));
            }
            mech m(CKM_DES3_ECB);
            CK_ULONG query = 0;
            bytes two, three;
            // Both encryptions run ECB over the same 16 bytes, so equal outputs mean the 16-byte
            // key acts as K1 K2 K1.
            expect_rv(p.encrypt(m.m, des2, pattern(16, 3), query, two), CKR_OK, "two-key DES3");
            expect_rv(p.encrypt(m.m, des2_as_3, pattern(16, 3), query, three), CKR_OK,
                      "DES3 with K1 K2 K1");
            expect(two == three && two.size() == 16,
                   "a 16-byte triple-DES key is not K1 K2 K1 (two-key triple-DES)");
            // The token's cipher reads a 16-byte generic secret the same way.
            bytes on_token;
            // A 16-byte generic secret used with DES3-ECB. It must give the same ciphertext as the
            // two-key triple-DES key above.
            const CK_OBJECT_HANDLE token_des2 = p.secret(CKK_GENERIC_SECRET, k16);
            expect_rv(p.encrypt(m.m, token_des2, pattern(16, 3), query, on_token), CKR_OK,
                      "two-key DES3 on the token's cipher");
            expect(on_token == two, "the token's cipher reads a 16-byte key otherwise");

            CK_MECHANISM des3_gen{CKM_DES3_KEY_GEN, nullptr, 0};
            entries with16 = entries().flag(CKA_TOKEN, false).ulong_(CKA_VALUE_LEN, 16);
            // Generated triple-DES keys must have 24 bytes, so asking for 16 must be refused.
            expect_rv(p11->C_GenerateKey(s, &des3_gen, with16.data(), with16.size(), &h),
                      CKR_KEY_SIZE_RANGE, "DES3 key generation of 16 bytes");
            entries plain = entries().flag(CKA_TOKEN, false).flag(CKA_SENSITIVE, false);
            expect_rv(p11->C_GenerateKey(s, &des3_gen, plain.data(), plain.size(), &h), CKR_OK,
                      "DES3 key generation");
            // CKA_VALUE_LEN is read as the raw bytes of a CK_ULONG. If the read failed or returned
            // another size, n stays 0 and the check reports 0.
            const bytes length = p.value(s, h, CKA_VALUE_LEN);
            CK_ULONG n = 0;
            if (length.size() == sizeof n) std::memcpy(&n, length.data(), sizeof n);
            expect(n == 24, "a new triple-DES key has 24 bytes, not " + std::to_string(n));
        }

        // ---- Data the token refuses is the caller's, never a device error: a raw RSA block
        // not below the modulus.
        {
            CK_MECHANISM x509{CKM_RSA_X_509, nullptr, 0};
            // 128 bytes of 0xFF encode 2^1024 − 1, which no 1024-bit modulus exceeds, so this
            // block is never below the modulus.
            bytes block(128, 0xFF), sig(128);
            CK_ULONG n = sig.size();
            expect_rv(p11->C_SignInit(s, &x509, rsa_priv), CKR_OK, "C_SignInit(RSA_X_509)");
            // The refusal must be CKR_DATA_LEN_RANGE, which puts the fault on the data rather than
            // the device.
            expect_rv(p11->C_Sign(s, block.data(), block.size(), sig.data(), &n),
                      CKR_DATA_LEN_RANGE, "C_Sign(RSA_X_509) of a block above the modulus");
            n = sig.size();
            // Decrypting the same block must be refused as invalid encrypted data.
            expect_rv(p11->C_DecryptInit(s, &x509, rsa_priv), CKR_OK, "C_DecryptInit(RSA_X_509)");
            expect_rv(p11->C_Decrypt(s, block.data(), block.size(), sig.data(), &n),
                      CKR_ENCRYPTED_DATA_INVALID,
                      "C_Decrypt(RSA_X_509) of a block above the modulus");
            // A block whose only nonzero byte is a final 2, far below any 1024-bit modulus, so
            // signing it must succeed.
            bytes small(128, 0);
            small[127] = 2;
            n = sig.size();
            // This init must succeed, which also requires that the refused C_Sign left no signing
            // operation active.
            expect_rv(p11->C_SignInit(s, &x509, rsa_priv), CKR_OK, "C_SignInit(RSA_X_509) again");
            expect_rv(p11->C_Sign(s, small.data(), small.size(), sig.data(), &n), CKR_OK,
                      "C_Sign(RSA_X_509) of a block below the modulus");
        }

        // ---- Mechanism information, IVs and empty updates.
        {
            CK_MECHANISM_INFO info{};
            expect_rv(p11->C_GetMechanismInfo(slot, CKM_GENERIC_SECRET_KEY_GEN, &info), CKR_OK,
                      "C_GetMechanismInfo(GENERIC_SECRET_KEY_GEN)");
            // 256 bits is the 32-byte CKA_VALUE_LEN that the generation kind asks for.
            expect(info.ulMinKeySize == 256 && info.ulMaxKeySize == 256,
                   "generic secret generation advertises " + std::to_string(info.ulMinKeySize) +
                       "-" + std::to_string(info.ulMaxKeySize) + " bits, serves 256");
            // no_iv has a null parameter; with_iv points into iv16, which outlives both.
            mech no_iv(CKM_AES_CBC), with_iv(CKM_AES_CBC, &iv16);
            bytes out(64);
            CK_ULONG n = 0;
            run({
                {"AES-CBC without IV, host key", CKR_MECHANISM_PARAM_INVALID,
                 [&] { return p11->C_EncryptInit(s, &no_iv.m, aes); }},
                {"AES-CBC without IV, token cipher", CKR_MECHANISM_PARAM_INVALID,
                 [&] { return p11->C_EncryptInit(s, &no_iv.m, token_aes); }},
                {"AES-CBC decryption without IV, token cipher", CKR_MECHANISM_PARAM_INVALID,
                 [&] { return p11->C_DecryptInit(s, &no_iv.m, token_aes); }},
            });
            // Runs the same sequence with a host AES key and with a generic secret run on the
            // token's cipher. Each pass ends with no encryption active, so the next pass's init
            // succeeds.
            for (const CK_OBJECT_HANDLE key : {aes, token_aes}) {
                const std::string on = key == aes ? " (host)" : " (token cipher)";
                bytes in = pattern(16, 6);
                run({
                    {"AES-CBC with IV" + on, CKR_OK,
                     [&] { return p11->C_EncryptInit(s, &with_iv.m, key); }},
                    {"C_EncryptUpdate of no data, NULL" + on, CKR_OK,
                     [&] {
                         // Zero-length updates must be accepted whether the data pointer is null
                         // or not. After them, one 16-byte block and a final complete the CBC
                         // operation.
                         n = out.size();
                         return p11->C_EncryptUpdate(s, nullptr, 0, out.data(), &n);
                     }},
                    {"C_EncryptUpdate of no data" + on, CKR_OK,
                     [&] {
                         n = out.size();
                         return p11->C_EncryptUpdate(s, in.data(), 0, out.data(), &n);
                     }},
                    {"C_EncryptUpdate of a block" + on, CKR_OK,
                     [&] {
                         n = out.size();
                         return p11->C_EncryptUpdate(s, in.data(), in.size(), out.data(), &n);
                     }},
                    {"C_EncryptFinal" + on, CKR_OK,
                     [&] {
                         n = out.size();
                         return p11->C_EncryptFinal(s, out.data(), &n);
                     }},
                    {"C_EncryptUpdate of a length without data" + on, CKR_ARGUMENTS_BAD,
                     [&] {
                         // Starts its own operation and checks only the update's code. The final
                         // afterwards ends whatever remains, so the next pass's init is not
                         // refused.
                         n = out.size();
                         p11->C_EncryptInit(s, &with_iv.m, key);
                         const CK_RV rv = p11->C_EncryptUpdate(s, nullptr, 4, out.data(), &n);
                         p11->C_EncryptFinal(s, out.data(), &n);
                         return rv;
                     }},
                });
            }
        }

        // ---- Every advertised flag is served, and no other operation kind.
        {
            // An EC pair on the same bytes as the key-pair kind. Together with the RSA pair and
            // fresh symmetric keys it fills family_keys.
            CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
            const bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
            entries pub, priv;
            pub.bytes(CKA_EC_PARAMS, p256).flag(CKA_VERIFY, true);
            priv.flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true).flag(CKA_SIGN, true);
            CK_OBJECT_HANDLE ec_pub = 0, ec_priv = 0;
            module::check(p11->C_GenerateKeyPair(s, &gen, pub.data(), pub.size(), priv.data(),
                                                 priv.size(), &ec_pub, &ec_priv),
                          "EC key pair");
            // Adds every usage flag, plus extractable and not sensitive, so that one key per
            // family can serve every kind its mechanisms advertise.
            auto usable = [](entries e) {
                return e.flag(CKA_ENCRYPT, true)
                    .flag(CKA_DECRYPT, true)
                    .flag(CKA_SIGN, true)
                    .flag(CKA_VERIFY, true)
                    .flag(CKA_WRAP, true)
                    .flag(CKA_UNWRAP, true)
                    .flag(CKA_DERIVE, true)
                    .flag(CKA_EXTRACTABLE, true)
                    .flag(CKA_SENSITIVE, false);
            };
            // Order follows the fields of family_keys. The DES key is 8 bytes; the others reuse
            // k16, k24 and k32.
            const family_keys keys{
                rsa_pub,
                rsa_priv,
                ec_pub,
                ec_priv,
                p.secret(CKK_AES, k16, usable(entries())),
                p.secret(CKK_DES, pattern(8, 7), usable(entries())),
                p.secret(CKK_DES3, k24, usable(entries())),
                p.secret(CKK_RC2, k16, usable(entries())),
                p.secret(CKK_RC4, k16, usable(entries())),
                p.secret(CKK_GENERIC_SECRET, k32, usable(entries())),
            };
            advertised_flags_are_served(p11, slot, s, keys);
        }

        module::check(p11->C_Logout(s), "C_Logout");
        // Checked with expect_rv like the rows, so a failed finalize still reaches the exit
        // status.
        expect_rv(p11->C_Finalize(nullptr), CKR_OK, "C_Finalize");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "codes probe: %s\n", e.what());
        return 1;
    }
    // The exit status says whether any tallied check failed.
    return halvesta::pkcs11::probe::finish();
}
