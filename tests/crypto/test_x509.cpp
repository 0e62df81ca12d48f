// X.509: the fields read out of a certificate built here with known values, and everything that
// is not exactly one certificate refused.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "tests/protocol/hex.h"

namespace halvesta::crypto {
namespace {

using protocol::test::hex;
using namespace std::chrono;

template <class T, int (*Encode)(T*, unsigned char**)>
std::vector<uint8_t> der_of(T* v) {
    unsigned char* der = nullptr;
    const int len = Encode(v, &der);
    std::vector<uint8_t> out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    return out;
}

int cert_der(X509* x, unsigned char** out) {
    return i2d_X509(x, out);
}
int name_der(X509_NAME* n, unsigned char** out) {
    return i2d_X509_NAME(n, out);
}
int pubkey_der(EVP_PKEY* k, unsigned char** out) {
    return i2d_PUBKEY(k, out);
}

struct built {
    std::vector<uint8_t> der;
    std::vector<uint8_t> subject;
    std::vector<uint8_t> issuer;
    std::vector<uint8_t> spki;
};

// A P-256 certificate with serial 0x00C0FFEE42 (a leading zero keeps it positive), signed by
// another key: UTCTime start, GeneralizedTime end.
const built& certificate() {
    static const built b = [] {
        ossl::pkey_ptr subject_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ossl::pkey_ptr issuer_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ossl::x509_ptr x(X509_new());
        X509_set_version(x.get(), 2);
        BIGNUM* raw = nullptr;
        BN_hex2bn(&raw, "C0FFEE42");
        ossl::bn_ptr serial(raw);
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
        ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "240229120000Z");
        ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "20610101000000Z");
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Halvesta test"), -1, -1,
                                   0);
        X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Halvesta test CA"), -1,
                                   -1, 0);
        X509_set_pubkey(x.get(), subject_key.get());
        X509_sign(x.get(), issuer_key.get(), EVP_sha256());
        return built{der_of<X509, cert_der>(x.get()),
                     der_of<X509_NAME, name_der>(X509_get_subject_name(x.get())),
                     der_of<X509_NAME, name_der>(X509_get_issuer_name(x.get())),
                     der_of<EVP_PKEY, pubkey_der>(subject_key.get())};
    }();
    return b;
}

TEST(Certificate, FieldsAsBuilt) {
    const auto& c = certificate();
    auto info = parse_certificate(c.der);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->subject, c.subject);
    EXPECT_EQ(info->issuer, c.issuer);
    EXPECT_NE(info->subject, info->issuer);
    EXPECT_EQ(info->serial, hex("020500C0FFEE42"));
    EXPECT_EQ(info->not_before, sys_days(2024y / February / 29) + 12h);
    EXPECT_EQ(info->not_after, sys_days(2061y / January / 1));
    EXPECT_EQ(info->public_key_info, c.spki);
    auto key = certificate_key(*info);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ec_curve(), curve::p256);
}

TEST(Certificate, RefusesAnythingElse) {
    const auto& c = certificate();
    auto trailing = c.der;
    trailing.push_back(0x00);
    auto bad_tag = c.der;
    bad_tag[0] = 0x31;
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"one byte", {0x30}},
        {"truncated", std::vector<uint8_t>(c.der.begin(), c.der.end() - 1)},
        {"trailing byte", trailing},
        {"a SET instead of a SEQUENCE", bad_tag},
        {"a public key", c.spki},
        {"a name", c.subject},
        {"text", std::vector<uint8_t>{'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N'}},
        {"an empty SEQUENCE", {0x30, 0x00}},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_EQ(parse_certificate(bytes).err(), error::not_certificate) << name;
}

}  // namespace
}  // namespace halvesta::crypto
