// Private-key operations checked by OpenSSL on the exported public key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "tests/cardcrypto/test_support.h"
#include "token/crypto/random.h"

namespace halvesta::token::crypto {
namespace {

using namespace testing;

constexpr uint32_t all_algorithms[] = {protocol::alg::rsa1024, protocol::alg::rsa2048,
                                       protocol::alg::ec256, protocol::alg::ec521};
// Hash identifiers each key is tested with; the digest size of each comes from
// find_hash_algorithm.
constexpr uint32_t hash_ids[] = {0x40000011, 0x40000012, 0x40000013, 0x40000014, 0x40000015};

// Test input of n random bytes taken from random_bytes.
std::vector<uint8_t> random(size_t n) {
    return std::move(*random_bytes(n));
}

TEST(AsymSign, EveryKeyAndHashVerifiesWithOpenSsl) {
    for (uint32_t alg : all_algorithms) {
        const auto& k = generated_key(alg);
        const auto pub = exported_public(k);
        for (uint32_t h : hash_ids) {
            // Each digest is exactly the hash's size, since a digest one byte off, or an empty
            // one, is refused below.
            const size_t len = find_hash_algorithm(h)->digest_size;
            const auto digest = random(len);
            auto sig = k.sign(h, digest);
            ASSERT_TRUE(sig.ok()) << std::hex << alg << " " << h;
            EXPECT_EQ(sig->size(), k.signature_size());
            EXPECT_TRUE(openssl_verify(pub.evp(), h, digest, *sig)) << std::hex << alg << " " << h;
            // The signature binds the digest and the hash identifier.
            auto other = digest;
            // Changing one bit of the digest must make the same signature fail to verify.
            other[0] ^= 1;
            EXPECT_FALSE(openssl_verify(pub.evp(), h, other, *sig));
            // A digest of another length is refused, not padded or truncated.
            for (size_t wrong : {len - 1, len + 1, size_t{0}})
                EXPECT_EQ(k.sign(h, random(wrong)).err(), error::bad_input_length) << wrong;
        }
        // 0x40000010 and 0x40000016 lie just outside hash_ids, so the accepted identifiers are
        // bounded on both sides.
        for (uint32_t bad : {0x40000010u, 0x40000016u, 0x40001000u, 1u})
            EXPECT_EQ(k.sign(bad, random(32)).err(), error::unsupported_algorithm);
    }
}

TEST(AsymSign, EcdsaIsRAndSAtTheCurveSize) {
    // The signature size is twice the coordinate width: 64 bytes for P-256 and 132 for P-521.
    for (auto [alg, half] : {std::pair{protocol::alg::ec256, size_t{32}},
                             std::pair{protocol::alg::ec521, size_t{66}}}) {
        const auto& k = generated_key(alg);
        const auto pub = exported_public(k);
        // Raw input of any length up to 256 bytes is used as the hash (truncated to the order).
        for (size_t len : {size_t{1}, size_t{20}, size_t{100}, size_t{256}}) {
            const auto data = random(len);
            auto sig = k.sign(sign_scheme_raw, data);
            ASSERT_TRUE(sig.ok()) << len;
            ASSERT_EQ(sig->size(), 2 * half);
            EXPECT_TRUE(openssl_verify(pub.evp(), sign_scheme_raw, data, *sig)) << len;
        }
        // Raw input is limited to 1 to 256 bytes; empty input and 257 bytes both fail with
        // bad_input_length.
        EXPECT_EQ(k.sign(sign_scheme_raw, {}).err(), error::bad_input_length);
        EXPECT_EQ(k.sign(sign_scheme_raw, random(257)).err(), error::bad_input_length);
        // Signatures with short r or s keep their leading zeros: over many signatures the
        // size never changes and each one verifies.
        const auto digest = random(32);
        for (int i = 0; i < 64; ++i) {
            auto sig = k.sign(0x40000013, digest);
            ASSERT_EQ(sig->size(), 2 * half);
            ASSERT_TRUE(openssl_verify(pub.evp(), 0x40000013, digest, *sig));
        }
    }
}

TEST(AsymSign, RsaRawSchemePadsOrTakesAnEncodedBlock) {
    for (uint32_t alg : {protocol::alg::rsa1024, protocol::alg::rsa2048}) {
        const auto& k = generated_key(alg);
        const auto pub = exported_public(k);
        const size_t n = k.info().size_bytes;
        // Type-1 padding of the raw input (e.g. a DigestInfo the host built).
        for (size_t len : {size_t{1}, size_t{35}, n - 11}) {
            const auto data = random(len);
            auto sig = k.sign(sign_scheme_raw, data);
            ASSERT_TRUE(sig.ok()) << len;
            EXPECT_TRUE(openssl_verify(pub.evp(), sign_scheme_raw, data, *sig)) << len;
        }
        // Type-1 padding needs 11 bytes of overhead, so n - 10 is the smallest refused length. n -
        // 1 and n + 1 match neither padded input nor a full block: 118, 127 and 129 bytes for
        // RSA-1024.
        for (size_t len : {size_t{0}, n - 10, n - 1, n + 1})
            EXPECT_EQ(k.sign(sign_scheme_raw, random(len)).err(), error::bad_input_length) << len;
        // A block of the modulus size (e.g. a PSS encoding) gets the raw private operation.
        auto block = random(n);
        // A zero first byte keeps the block below the modulus, whose first byte is nonzero.
        block[0] = 0x00;
        auto sig = k.sign(sign_scheme_raw, block);
        ASSERT_TRUE(sig.ok());
        // The public raw operation on the signature gives back the block unchanged, so no padding
        // was added.
        EXPECT_EQ(rsa_public_encrypt(pub.evp(), RSA_NO_PADDING, *sig), block);
    }
}

TEST(AsymDecrypt, Pkcs1DecryptsOpenSslCiphertext) {
    for (uint32_t alg : {protocol::alg::rsa1024, protocol::alg::rsa2048}) {
        const auto& k = generated_key(alg);
        const auto pub = exported_public(k);
        const size_t n = k.info().size_bytes;
        // Messages from empty up to the type-2 maximum of n - 11 bytes (117 for RSA-1024) must
        // round-trip.
        for (size_t len : {size_t{0}, size_t{1}, size_t{32}, n - 11}) {
            const auto msg = random(len);
            auto plain = k.decrypt(rsa_public_encrypt(pub.evp(), RSA_PKCS1_PADDING, msg));
            ASSERT_TRUE(plain.ok()) << len;
            EXPECT_EQ(*plain, msg);
        }
    }
}

// Blocks with broken type-2 padding, encrypted raw so that only the padding is wrong.
TEST(AsymDecrypt, BadPaddingIsOnePlainError) {
    const auto& k = generated_key(protocol::alg::rsa2048);
    const auto pub = exported_public(k);
    const size_t n = k.info().size_bytes;
    // Builds an n-byte plain block of nonzero 0x5A filler with the chosen first two bytes and,
    // unless zero_at is 0, a zero separator at zero_at.
    auto block = [&](uint8_t b0, uint8_t b1, size_t zero_at) {
        std::vector<uint8_t> b(n, 0x5A);
        b[0] = b0;
        b[1] = b1;
        if (zero_at) b[zero_at] = 0;
        return b;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> plain;
    } cases[] = {
        {"first byte not zero", block(0x01, 0x02, 40)},
        {"type 1", block(0x00, 0x01, 40)},
        {"no separator", block(0x00, 0x02, 0)},
        {"padding shorter than 8 bytes", block(0x00, 0x02, 9)},
    };
    // All four malformed blocks give the same decrypt_failed, so no detail of the padding tells
    // them apart.
    for (const auto& c : cases)
        EXPECT_EQ(k.decrypt(rsa_public_encrypt(pub.evp(), RSA_NO_PADDING, c.plain)).err(),
                  error::decrypt_failed)
            << c.name;
    // A separator at index 10 leaves 8 padding bytes (indices 2 to 9), the fewest accepted; at
    // index 9 only 7 remain.
    EXPECT_TRUE(
        k.decrypt(rsa_public_encrypt(pub.evp(), RSA_NO_PADDING, block(0x00, 0x02, 10))).ok());

    // A tampered ciphertext: c * 2^e decrypts to 2m, whose block starts 00 04 or 00 05.
    const auto good = rsa_public_encrypt(pub.evp(), RSA_PKCS1_PADDING, random(16));
    ossl::bn_ctx_ptr ctx(BN_CTX_new());
    BIGNUM *nb = nullptr, *eb = nullptr;
    EVP_PKEY_get_bn_param(pub.evp(), OSSL_PKEY_PARAM_RSA_N, &nb);
    EVP_PKEY_get_bn_param(pub.evp(), OSSL_PKEY_PARAM_RSA_E, &eb);
    // Multiplying c by 2^e mod N makes the private operation yield 2m mod N.
    ossl::bn_ptr N(nb), E(eb), two(BN_new()), f(BN_new()),
        c(BN_bin2bn(good.data(), static_cast<int>(good.size()), nullptr));
    BN_set_word(two.get(), 2);
    BN_mod_exp(f.get(), two.get(), E.get(), N.get(), ctx.get());
    BN_mod_mul(c.get(), c.get(), f.get(), N.get(), ctx.get());
    // The doubled message starts 00 04 or 00 05, so it fails with the same error as the malformed
    // blocks above.
    EXPECT_EQ(k.decrypt(bn_to_bytes(c.get(), n)).err(), error::decrypt_failed);

    // Length and range come before any private-key work.
    EXPECT_EQ(k.decrypt(std::span(good).first(n - 1)).err(), error::bad_input_length);
    // n bytes of 0xFF exceed any n-byte modulus, and N itself is not below N, so both fail as out
    // of range.
    EXPECT_EQ(k.decrypt(std::vector<uint8_t>(n, 0xFF)).err(), error::input_out_of_range);
    EXPECT_EQ(k.decrypt(bn_to_bytes(N.get(), n)).err(), error::input_out_of_range);
    // An EC key has no decryption and reports wrong_key_type whatever the input.
    EXPECT_EQ(generated_key(protocol::alg::ec256).decrypt(good).err(), error::wrong_key_type);
}

TEST(AsymKeyOperation, RawRsaIsTheInverseOfThePublicOperation) {
    for (uint32_t alg : {protocol::alg::rsa1024, protocol::alg::rsa2048}) {
        const auto& k = generated_key(alg);
        const auto pub = exported_public(k);
        const size_t n = k.info().size_bytes;
        auto x = random(n);
        // Clearing the top bit keeps x below the modulus, whose top bit is set.
        x[0] &= 0x7F;
        auto y = k.raw_private(x);
        ASSERT_TRUE(y.ok());
        ASSERT_EQ(y->size(), n);
        EXPECT_EQ(rsa_public_encrypt(pub.evp(), RSA_NO_PADDING, *y), x);
        // Small values keep the full width.
        std::vector<uint8_t> one(n, 0);
        // 1 raised to any power is 1, so the output must be 1 padded with leading zeros to n
        // bytes.
        one.back() = 1;
        EXPECT_EQ(*k.raw_private(one), one);

        BIGNUM* nb = nullptr;
        EVP_PKEY_get_bn_param(pub.evp(), OSSL_PKEY_PARAM_RSA_N, &nb);
        ossl::bn_ptr N(nb);
        auto modulus = bn_to_bytes(N.get(), n);
        EXPECT_EQ(k.raw_private(modulus).err(), error::input_out_of_range);
        // N is odd, so decrementing its last byte gives N - 1 with no borrow, the largest accepted
        // input.
        modulus.back() -= 1;
        EXPECT_TRUE(k.raw_private(modulus).ok());
        for (size_t len : {size_t{0}, n - 1, n + 1})
            EXPECT_EQ(k.raw_private(random(len)).err(), error::bad_input_length);
    }
    // The EC key refuses raw_private with wrong_key_type.
    EXPECT_EQ(generated_key(protocol::alg::ec521).raw_private(random(132)).err(),
              error::wrong_key_type);
}

}  // namespace
}  // namespace halvesta::token::crypto
