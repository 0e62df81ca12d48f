// RSA private keys from DER as OpenSSL writes them (PKCS#1 and PKCS#8), and bytes that are not
// one such key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/rsa_private.h"

namespace halvesta::crypto {
namespace {

// "type-specific" gives PKCS#1 and "PrivateKeyInfo" PKCS#8 DER of the whole key pair; any failure
// returns an empty vector, which the test asserts against.
std::vector<uint8_t> encoded(EVP_PKEY* key, const char* structure) {
    OSSL_ENCODER_CTX* e =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
    unsigned char* der = nullptr;
    size_t n = 0;
    std::vector<uint8_t> out;
    if (e != nullptr && OSSL_ENCODER_to_data(e, &der, &n) == 1) out.assign(der, der + n);
    OPENSSL_free(der);
    OSSL_ENCODER_CTX_free(e);
    return out;
}

std::vector<uint8_t> number(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    // Minimal big-endian bytes, so equality also checks that parsed numbers carry no leading zero
    // byte.
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

TEST(RsaPrivate, NumbersOfPkcs1AndPkcs8Keys) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    for (const char* structure : {"type-specific", "PrivateKeyInfo"}) {
        SCOPED_TRACE(structure);
        const auto der = encoded(key, structure);
        ASSERT_FALSE(der.empty());
        auto k = parse_rsa_private_der(der);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->n, number(key, OSSL_PKEY_PARAM_RSA_N));
        // EVP_RSA_gen uses the exponent 65537, bytes 01 00 01.
        EXPECT_EQ(k->e, (std::vector<uint8_t>{0x01, 0x00, 0x01}));
        EXPECT_EQ(k->d, number(key, OSSL_PKEY_PARAM_RSA_D));
        EXPECT_EQ(k->p, number(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
        EXPECT_EQ(k->qinv, number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));

        // A byte more, a byte less, or a changed tag is no key.
        auto longer = der;
        // The DER must be consumed exactly: a trailing byte, a missing last byte or an outer tag
        // changed to 0x31 each makes a bad key.
        longer.push_back(0);
        EXPECT_EQ(parse_rsa_private_der(longer).err(), error::bad_key);
        EXPECT_EQ(parse_rsa_private_der(std::span(der).first(der.size() - 1)).err(),
                  error::bad_key);
        auto tagged = der;
        tagged[0] = 0x31;
        EXPECT_EQ(parse_rsa_private_der(tagged).err(), error::bad_key);
    }
    EVP_PKEY_free(key);
    // Empty input is a bad key as well.
    EXPECT_EQ(parse_rsa_private_der({}).err(), error::bad_key);
}

}  // namespace
}  // namespace halvesta::crypto
