#pragma once
// OpenSSL called directly as the tests' reference: key holders, public keys rebuilt from their
// numbers or points, and a certificate for a key. Shared by the module's and the minidriver's
// tests.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvesta::test {

struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkey_free>;

// An RSA public key from its modulus and exponent; takes both numbers (either may be null:
// then no key).
inline pkey rsa_public(BIGNUM* n, BIGNUM* e) {
    EVP_PKEY* key = nullptr;
    if (n != nullptr && e != nullptr) {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (EVP_PKEY_fromdata_init(ctx) != 1 ||
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
            key = nullptr;
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
    }
    BN_free(n);
    BN_free(e);
    return pkey(key);
}

// The same from big-endian modulus and exponent bytes.
inline pkey rsa_public(std::span<const uint8_t> n, std::span<const uint8_t> e) {
    return rsa_public(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
                      BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
}

// An EC public key on `group` ("prime256v1", ...) from its uncompressed point.
inline pkey ec_public(const char* group, std::span<const uint8_t> point) {
    std::vector<uint8_t> p(point.begin(), point.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return pkey(key);
}

// An ECDSA signature r || s (two halves of equal length) as its DER SEQUENCE; empty when it
// cannot be encoded.
inline std::vector<uint8_t> ecdsa_der(std::span<const uint8_t> rs) {
    const int half = static_cast<int>(rs.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), half, nullptr),
                   BN_bin2bn(rs.data() + half, half, nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::vector<uint8_t> out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

// A v3 certificate (DER) for `subject_key` with common name `subject`, signed by `issuer_key`
// under the name `issuer` (the same key and name for a self-signed one), valid from now for
// `days`. Empty when OpenSSL fails.
inline std::vector<uint8_t> make_certificate(EVP_PKEY* subject_key, const std::string& subject,
                                             EVP_PKEY* issuer_key, const std::string& issuer,
                                             long serial, long days) {
    std::vector<uint8_t> out;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * days);
    const auto add_cn = [](X509_NAME* name, const std::string& cn) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    };
    add_cn(X509_get_subject_name(x), subject);
    X509_NAME* issuer_name = X509_NAME_new();
    add_cn(issuer_name, issuer);
    X509_set_issuer_name(x, issuer_name);
    X509_NAME_free(issuer_name);
    X509_set_pubkey(x, subject_key);
    if (X509_sign(x, issuer_key, EVP_sha256()) > 0) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(x, &der);
        if (length > 0) out.assign(der, der + length);
        OPENSSL_free(der);
    }
    X509_free(x);
    return out;
}

// A self-signed certificate (DER) over a fresh P-256 key.
inline std::vector<uint8_t> self_signed_certificate(const std::string& common_name, long serial,
                                                    long days) {
    const pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return make_certificate(key.get(), common_name, key.get(), common_name, serial, days);
}

}  // namespace halvesta::test
