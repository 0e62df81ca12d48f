/*
 * Thin helpers over the PKCS#11 function list held by `module` and over OpenSSL, shared by the
 * two-application probes. Searches and attribute reads go through `find` and `attribute`, and each
 * closes its operation before returning. `generate` and `create_data` build token objects from
 * templates that point at locals, which live until the call returns. `public_key_of` rebuilds
 * token public keys as OpenSSL keys, and `verifies` checks module signatures against them.
 * `run_other` re-executes the current binary, so one probe acts as several processes sharing the
 * one token.
 */
#pragma once
// What the two-application probes share: a token set up for them, key pairs and a certificate
// made through the module, signatures checked by OpenSSL directly, and other applications run
// as child processes (this program started again with an action).

#include "tests/ossl_keys.h"
#include "tests/pkcs11/p11_client.h"
#include "tests/pkcs11/probe.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvesta::pkcs11::apps {

using client::module;
using client::utf8;
using bytes = std::vector<uint8_t>;

// The PINs `initialise_token` formats the token with: `so_pin` for the security officer and
// `user_pin` as the first user PIN.
inline const std::string so_pin = "so-secret-1";
inline const std::string user_pin = "user-pin-1";

// Forwards to `module::check` so code in this namespace can call `check` unqualified.
inline void check(CK_RV rv, const std::string& what) {
    module::check(rv, what);
}

// ---- Objects

struct attribute_ulong {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
};

// Returns at most 64 matching handles from one C_FindObjects call, and further matches are not
// reported. C_FindObjectsFinal runs before the C_FindObjects result is checked, so the search is
// closed even when that call failed and the session is free for the next C_FindObjectsInit.
inline std::vector<CK_OBJECT_HANDLE> find(module& p11, CK_SESSION_HANDLE h,
                                          std::vector<CK_ATTRIBUTE> tmpl) {
    check(p11->C_FindObjectsInit(h, tmpl.data(), tmpl.size()), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG count = 0;
    const CK_RV rv = p11->C_FindObjects(h, found.data(), found.size(), &count);
    check(p11->C_FindObjectsFinal(h), "C_FindObjectsFinal");
    check(rv, "C_FindObjects");
    // count is how many of the 64 slots the module filled, e.g. 2 when one private and one public
    // key match.
    found.resize(count);
    return found;
}

inline std::vector<CK_OBJECT_HANDLE> find_class(module& p11, CK_SESSION_HANDLE h,
                                                CK_OBJECT_CLASS cls) {
    return find(p11, h, {{CKA_CLASS, &cls, sizeof cls}});
}

inline std::vector<CK_OBJECT_HANDLE> find_labelled(module& p11, CK_SESSION_HANDLE h,
                                                   CK_OBJECT_CLASS cls, const std::string& label) {
    // The label is compared as its bytes with no terminator, so "other-data" does not match
    // "other-data-user".
    return find(p11, h,
                {{CKA_CLASS, &cls, sizeof cls},
                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
}

// Two-call read: the first C_GetAttributeValue, with a null buffer, reports the length, and the
// second fills a buffer of that size. The final resize keeps the length the module reports for the
// filled value, and a zero-length attribute gives an empty vector.
inline bytes attribute(module& p11, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o,
                       CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    check(p11->C_GetAttributeValue(h, o, &a, 1), "C_GetAttributeValue (length)");
    bytes value(a.ulValueLen);
    a.pValue = value.data();
    check(p11->C_GetAttributeValue(h, o, &a, 1), "C_GetAttributeValue");
    value.resize(a.ulValueLen);
    return value;
}

// Handles of one generated pair. `rsa` selects both the signing mechanism (`sign_mechanism`) and
// which attributes `public_key_of` reads.
struct key_pair {
    CK_OBJECT_HANDLE public_key = 0;
    CK_OBJECT_HANDLE private_key = 0;
    bool rsa = true;
};

// A token key pair: RSA-2048 or P-256, labelled `label`.
inline key_pair generate(module& p11, CK_SESSION_HANDLE h, bool rsa, const std::string& label) {
    // `yes`, `bits`, `p256` and `text` are the locals the templates point into, and they stay
    // alive until C_GenerateKeyPair returns.
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // A copy, because CKA_LABEL takes a non-const pointer and `label` is const.
    std::string text = label;
    std::vector<CK_ATTRIBUTE> pub{{CKA_TOKEN, &yes, sizeof yes},
                                  {CKA_VERIFY, &yes, sizeof yes},
                                  {CKA_LABEL, text.data(), text.size()}};
    // RSA gets only a modulus size of 2048 bits, with no CKA_PUBLIC_EXPONENT given; EC gets its
    // curve as CKA_EC_PARAMS.
    if (rsa)
        pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    else
        pub.push_back({CKA_EC_PARAMS, p256, sizeof p256});
    // The private half is a private token object, so the session must be logged in as the user.
    // Its CKA_SIGN pairs with CKA_VERIFY on the public half.
    std::vector<CK_ATTRIBUTE> priv{{CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &yes, sizeof yes},
                                   {CKA_SIGN, &yes, sizeof yes},
                                   {CKA_LABEL, text.data(), text.size()}};
    CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    key_pair pair;
    pair.rsa = rsa;
    check(p11->C_GenerateKeyPair(h, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(),
                                 &pair.public_key, &pair.private_key),
          "C_GenerateKeyPair " + label);
    return pair;
}

// A public token data object (CKA_PRIVATE false) with a fixed value, so a session with no login
// can create it, as the write-data action does.
inline CK_OBJECT_HANDLE create_data(module& p11, CK_SESSION_HANDLE h, const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string text = label;
    std::string value = "written by another application";
    std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &no, sizeof no},
                                   {CKA_LABEL, text.data(), text.size()},
                                   {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE o = 0;
    check(p11->C_CreateObject(h, tmpl.data(), tmpl.size(), &o), "C_CreateObject data " + label);
    return o;
}

// ---- OpenSSL: the reference every signature is checked against

using test::pkey;

// Builds an OpenSSL public key from the modulus and exponent bytes read from the token.
inline pkey rsa_public(const bytes& n, const bytes& e) {
    return test::rsa_public(std::span(n), std::span(e));
}

// A P-256 key from CKA_EC_POINT (the DER OCTET STRING of the point, or the point itself).
inline pkey ec_public(bytes point) {
    // 67 bytes starting with tag 0x04 and length 65 is the DER OCTET STRING wrapper, and dropping
    // those two bytes leaves the 65-byte point. A bare 65-byte point fails the size test and
    // passes through unchanged.
    if (point.size() == 67 && point[0] == 0x04 && point[1] == 65)
        point.erase(point.begin(), point.begin() + 2);
    return test::ec_public("prime256v1", point);
}

inline pkey public_key_of(module& p11, CK_SESSION_HANDLE h, const key_pair& pair) {
    // RSA keys are rebuilt from CKA_MODULUS and CKA_PUBLIC_EXPONENT, EC keys from CKA_EC_POINT.
    if (pair.rsa)
        return rsa_public(attribute(p11, h, pair.public_key, CKA_MODULUS),
                          attribute(p11, h, pair.public_key, CKA_PUBLIC_EXPONENT));
    return ec_public(attribute(p11, h, pair.public_key, CKA_EC_POINT));
}

// Verifies a CKM_SHA256_RSA_PKCS or CKM_ECDSA_SHA256 (r || s) signature over `data`.
inline bool verifies(EVP_PKEY* key, bool rsa, std::span<const uint8_t> data,
                     std::span<const uint8_t> signature) {
    // A missing key, or a signature that cannot be converted (empty `der`), counts as not
    // verifying.
    if (key == nullptr) return false;
    // PKCS#11 ECDSA signatures are the raw r and s halves (64 bytes for P-256), while OpenSSL
    // wants a DER SEQUENCE, so only EC signatures are converted. RSA PKCS#1 signatures are used as
    // they are.
    const bytes der = rsa ? bytes(signature.begin(), signature.end()) : test::ecdsa_der(signature);
    if (der.empty()) return false;
    // One-shot digest-verify: SHA-256 over `data`, then the signature check, matching the
    // hash-and-sign mechanisms below. The context is freed whether or not verification succeeded.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, der.data(), der.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Both mechanisms hash the data with SHA-256 inside the token, which is what `verifies` expects.
inline CK_MECHANISM_TYPE sign_mechanism(bool rsa) {
    return rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA_SHA256;
}

// A self-signed certificate (DER) and its subject name (DER), made by OpenSSL.
struct certificate {
    // `der` is stored as the certificate's CKA_VALUE and later compared with what the token
    // returns; `subject` becomes CKA_SUBJECT.
    bytes der;
    bytes subject;
};

inline certificate make_certificate(const std::string& common_name) {
    certificate out;
    // A fresh P-256 key signs its own certificate, with the same name given as subject and issuer.
    pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    out.der = test::make_certificate(key.get(), common_name, key.get(), common_name, 4242, 365);
    // The certificate is parsed back only to take its encoded subject name. If parsing or encoding
    // fails, `subject` stays empty.
    const unsigned char* p = out.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(out.der.size()));
    if (x != nullptr) {
        unsigned char* subject = nullptr;
        // Given a null output pointer, i2d_X509_NAME allocates the buffer, which OPENSSL_free
        // releases.
        const int subject_length = i2d_X509_NAME(X509_get_subject_name(x), &subject);
        if (subject_length > 0) out.subject.assign(subject, subject + subject_length);
        OPENSSL_free(subject);
        X509_free(x);
    }
    return out;
}

// ---- Other applications

// Runs this program again as another application with `args` and waits for it: its exit
// status (128 + the signal when one ended it).
inline int run_other(const std::vector<std::string>& args) {
    // argv is built before fork, so the child only calls execv and _exit. `args` is copied so its
    // strings give the non-const char* execv wants. For {path, "write-data"}, argv becomes
    // {"/proc/self/exe", path, "write-data", null}, which main sees as argc 3.
    std::vector<char*> argv;
    // On Linux, /proc/self/exe names the running program's own file.
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // -1 means the child never started or was not reaped. Callers treat anything but 0 as a
    // failure.
    if (pid < 0) return -1;
    if (pid == 0) {
        execv(self.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the stdio buffers and exit handlers copied
        // from the parent, and 127 is the status the parent sees.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // E.g. a child ended by signal 11 reports 139.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Formats the token and sets the user PIN (an application of its own: C_InitToken needs no
// session open in its process).
inline void initialise_token(module& p11, CK_SLOT_ID slot) {
    // The security officer's PIN is `so_pin`, and the user PIN set is `user_pin`, so a format
    // always restores the first PINs.
    check(probe::initialise_token(*p11, slot, so_pin, user_pin, "two applications"),
          "initialising the token");
}

}  // namespace halvesta::pkcs11::apps
