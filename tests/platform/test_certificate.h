/*
 * Builds a DER-encoded, self-signed X.509 v3 certificate for tests. A fresh P-256 key signs it
 * with SHA-256, the subject is also the issuer, and it is valid for one day from now. A critical
 * CA basic constraint is added only when `ca` is set.
 */
#pragma once
// Certificates made by the tests with OpenSSL: self-signed, P-256, end-entity or CA.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvesta::testing {

inline std::vector<uint8_t> make_certificate(const std::string& common_name, bool ca) {
    // Shared across calls, so each certificate made in a process gets the next serial number,
    // starting at 1.
    static long serial = 1;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // The version value 2 means X.509 v3, which extensions such as basic constraints need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    if (ca) {
        X509_EXTENSION* e =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    X509_sign(x, key, EVP_sha256());
    // The first call, with a null output, only measures the DER length; the second writes into the
    // vector and moves `p` forward.
    std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(x, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

}  // namespace halvesta::testing
