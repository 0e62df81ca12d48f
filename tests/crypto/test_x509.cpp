// X.509: the fields read out of a certificate built here with known values, and everything that
// is not exactly one certificate refused.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <string>
#include <utility>

#include "crypto/ossl.h"
#include "crypto/x509.h"
#include "tests/protocol/hex.h"

namespace halvesta::crypto {
namespace {

using protocol::test::hex;
using namespace std::chrono;

// Encodes an OpenSSL object with the given i2d function, which allocates the DER when handed a
// null pointer; the buffer is freed here and a negative length gives an empty vector.
template <class T, int (*Encode)(T*, unsigned char**)>
std::vector<uint8_t> der_of(T* v) {
    unsigned char* der = nullptr;
    const int len = Encode(v, &der);
    std::vector<uint8_t> out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    return out;
}

// These wrappers give each i2d function the exact non-const signature the template parameter asks
// for.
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
    // The CN that certificate() puts into the subject, kept to compare with the parsed common
    // name.
    std::string common_name = "Halvesta test";
};

// A self-signed P-256 certificate whose subject has these attributes in this order.
std::vector<uint8_t> certificate_with_subject(
    const std::vector<std::pair<const char*, const char*>>& subject) {
    ossl::pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ossl::x509_ptr x(X509_new());
    // Version value 2 is X.509 v3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "210705000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "310705000000Z");
    // Location -1 appends each attribute at the end and length -1 takes the C string's length, so
    // the order in `subject` is the order in the name.
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    // Issuer equals subject and the key signs its own certificate.
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), key.get(), EVP_sha256());
    return der_of<X509, cert_der>(x.get());
}

// A P-256 certificate with serial 0x00C0FFEE42 (a leading zero keeps it positive), signed by
// another key: UTCTime start, GeneralizedTime end.
const built& certificate() {
    // The static is built on the first call and shared by every test after it.
    static const built b = [] {
        ossl::pkey_ptr subject_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ossl::pkey_ptr issuer_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ossl::x509_ptr x(X509_new());
        X509_set_version(x.get(), 2);
        BIGNUM* raw = nullptr;
        // C0FFEE42 has its top bit set, so DER adds a leading zero byte to keep the INTEGER
        // positive: five content bytes.
        BN_hex2bn(&raw, "C0FFEE42");
        ossl::bn_ptr serial(raw);
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
        // The 12-character string becomes UTCTime and the 15-character one GeneralizedTime, so the
        // parser is tested on both forms.
        ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "240229120000Z");
        ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "20610101000000Z");
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Halvesta test"), -1, -1,
                                   0);
        X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Halvesta test CA"), -1,
                                   -1, 0);
        X509_set_pubkey(x.get(), subject_key.get());
        // A second key and a different issuer name make subject and issuer differ.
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
    // serial holds the whole DER INTEGER with tag and length; serial_content holds only its five
    // content bytes.
    EXPECT_EQ(info->serial, hex("020500C0FFEE42"));
    EXPECT_EQ(info->serial_content, hex("00C0FFEE42"));
    EXPECT_EQ(info->common_name, std::vector<uint8_t>(c.common_name.begin(), c.common_name.end()));
    EXPECT_EQ(info->not_before, sys_days(2024y / February / 29) + 12h);
    EXPECT_EQ(info->not_after, sys_days(2061y / January / 1));
    // The SPKI comes back as the DER OpenSSL wrote, and certificate_key turns it into a key on the
    // right curve.
    EXPECT_EQ(info->public_key_info, c.spki);
    auto key = certificate_key(*info);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ec_curve(), curve::p256);
}

// The common name is the first commonName attribute wherever it stands, else the first
// attribute of the subject.
TEST(Certificate, CommonName) {
    const std::vector<std::pair<std::vector<std::pair<const char*, const char*>>, std::string>>
        cases = {
            {{{"CN", "alone"}}, "alone"},
            {{{"O", "Org"}, {"OU", "Unit"}, {"CN", "third"}, {"CN", "fourth"}}, "third"},
            {{{"O", "Org only"}, {"C", "DE"}}, "Org only"},
            {{}, ""},
        };
    // The first CN wins even behind other attributes and ahead of a second CN; without any CN the
    // first attribute is taken, and an empty subject gives an empty name.
    for (const auto& [subject, expected] : cases) {
        auto info = parse_certificate(certificate_with_subject(subject));
        ASSERT_TRUE(info) << expected;
        EXPECT_EQ(std::string(info->common_name.begin(), info->common_name.end()), expected);
        // certificate_with_subject sets serial 7, a single content byte.
        EXPECT_EQ(info->serial_content, hex("07"));
    }
}

TEST(Certificate, RefusesAnythingElse) {
    const auto& c = certificate();
    auto trailing = c.der;
    trailing.push_back(0x00);
    auto bad_tag = c.der;
    bad_tag[0] = 0x31;
    // Well-formed DER of another structure, an SPKI or a name, is refused just like truncated,
    // padded or mistagged bytes: each is not_certificate.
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
    // The case name is streamed so a failure shows which input got through.
    for (const auto& [name, bytes] : cases)
        EXPECT_EQ(parse_certificate(bytes).err(), error::not_certificate) << name;
}

}  // namespace
}  // namespace halvesta::crypto
