/*
 * Checks the protocol's cryptographic helpers: AES-CMAC, single-step SHA-512 key derivation, RFC
 * 3394 AES key wrap, unpadded AES-256-CBC and 16-byte padding. Each is tested against published
 * vectors and against an OpenSSL-based oracle fed random inputs. Every helper returns either a
 * value or an error code. The tests check both the shapes that are accepted and the exact error
 * chosen for each shape that is refused.
 */
#include <gtest/gtest.h>

#include "protocol/crypto.h"
#include "tests/protocol/hex.h"
#include "tests/protocol/openssl_oracle.h"

namespace halvesta::protocol {
namespace {

using test::hex;
using test::random_vector;

// Copies a fixed 16-byte tag into a vector so it can be compared with hex() output.
std::vector<uint8_t> vec(const mac16& m) {
    return {m.begin(), m.end()};
}

// Four 16-byte blocks shared by every CMAC vector; each row uses only the first msg_len bytes.
const char* const nist_msg =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

TEST(AesCmac, PublishedVectors) {
    struct row {
        const char* key;
        size_t msg_len;
        const char* tag;
    };
    // RFC 4493 (AES-128) and SP 800-38B examples (AES-256).
    const std::vector<row> rows = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 0, "bb1d6929e95937287fa37d129b756746"},
        {"2b7e151628aed2a6abf7158809cf4f3c", 16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {"2b7e151628aed2a6abf7158809cf4f3c", 40, "dfa66747de9ae63030ca32611497c827"},
        {"2b7e151628aed2a6abf7158809cf4f3c", 64, "51f0bebf7e3b9d92fc49741779363cfe"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 0,
         "028962f61b7bf89efc6b551f4667d983"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 16,
         "28a7023f452e8f82bd4bf28d8c37c35c"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 40,
         "aaf3d8f1de5640c232f5b169b9c911e6"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 64,
         "e1992190549f6ed5696a2c056c315410"},
    };
    // Lengths 0, 16, 40 and 64 cover an empty message, one complete block, a partial last block
    // (40 = 2 blocks + 8) and four complete blocks. These are the cases where CMAC picks between
    // its two subkeys.
    const auto msg = hex(nist_msg);
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.key << " / " << r.msg_len);
        auto tag = aes_cmac(hex(r.key), std::span(msg).first(r.msg_len));
        ASSERT_TRUE(tag);
        EXPECT_EQ(vec(*tag), hex(r.tag));
    }
}

TEST(AesCmac, MatchesOpenSslOnRandomInputs) {
    for (size_t key_len : {16u, 24u, 32u}) {
        // Lengths 0 to 70 hit every remainder mod 16 across up to five blocks, with a fresh random
        // key for each case.
        for (size_t len = 0; len <= 70; ++len) {
            const auto key = random_vector(key_len);
            const auto msg = random_vector(len);
            auto tag = aes_cmac(key, msg);
            ASSERT_TRUE(tag);
            EXPECT_EQ(vec(*tag), test::ossl_cmac(key, msg)) << key_len << "/" << len;
        }
    }
}

TEST(AesCmac, RejectsBadKeySizes) {
    // Only 16-, 24- and 32-byte AES keys are accepted. The message is empty, so the key alone
    // decides.
    for (size_t n : {0u, 15u, 20u, 33u})
        EXPECT_EQ(aes_cmac(std::vector<uint8_t>(n), {}).err(), error::invalid_argument);
}

TEST(EqualCt, ComparesContentAndLength) {
    // Inputs of different lengths compare unequal instead of comparing a prefix, and two empty
    // inputs are equal.
    EXPECT_TRUE(equal_ct(hex("0102"), hex("0102")));
    EXPECT_FALSE(equal_ct(hex("0102"), hex("0103")));
    EXPECT_FALSE(equal_ct(hex("0102"), hex("01")));
    EXPECT_TRUE(equal_ct({}, {}));
}

TEST(Sskdf, MatchesOpenSslSskdf) {
    // The channel derivation (66-byte Z, 64 zero bytes, 64 bytes) and other shapes: one and
    // several counter blocks, cut in the middle of a block, empty output.
    struct row {
        size_t z, info, out;
    };
    // Each counter block is one 64-byte SHA-512 digest. So 129 bytes need three blocks and keep
    // one byte of the third, 200 bytes need four and keep 8 bytes of the last, and 65 bytes need
    // two.
    for (const auto& r : std::vector<row>{{66, 64, 64},
                                          {66, 64, 32},
                                          {66, 64, 16},
                                          {66, 64, 24},
                                          {66, 64, 200},
                                          {32, 0, 64},
                                          {66, 64, 129},
                                          {1, 512, 65}}) {
        SCOPED_TRACE(testing::Message() << r.z << "/" << r.info << "/" << r.out);
        const auto z = random_vector(r.z);
        const auto info = random_vector(r.info);
        auto ours = sskdf_sha512(z, info, r.out);
        ASSERT_TRUE(ours);
        EXPECT_EQ(*ours, test::ossl_sskdf_sha512(z, info, r.out));
    }
    // A requested length of 0 succeeds with an empty vector instead of failing.
    auto empty = sskdf_sha512(random_vector(66), {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(KeyWrap, Rfc3394Vectors) {
    struct row {
        const char* section;
        const char* kek;
        const char* key;
        const char* wrapped;
    };
    const char* k128 = "000102030405060708090A0B0C0D0E0F";
    const char* k192 = "000102030405060708090A0B0C0D0E0F1011121314151617";
    const char* k256 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    const char* d128 = "00112233445566778899AABBCCDDEEFF";
    const char* d192 = "00112233445566778899AABBCCDDEEFF0001020304050607";
    const char* d256 = "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F";
    const std::vector<row> rows = {
        {"4.1", k128, d128, "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {"4.2", k192, d128, "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {"4.3", k256, d128, "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"4.4", k192, d192, "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
        {"4.5", k256, d192, "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"4.6", k256, d256,
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.section);
        // Each vector is checked in both directions, so wrap and unwrap are each held to RFC 3394
        // on their own.
        auto w = aes_key_wrap(hex(r.kek), hex(r.key));
        ASSERT_TRUE(w);
        EXPECT_EQ(*w, hex(r.wrapped));
        auto u = aes_key_unwrap(hex(r.kek), hex(r.wrapped));
        ASSERT_TRUE(u);
        EXPECT_EQ(*u, hex(r.key));
    }
}

TEST(KeyWrap, InputSizes) {
    const auto kek = random_vector(32);
    struct row {
        size_t key_len;
        bool ok;
    };
    // A 24-byte triple-DES key wraps to 32 bytes; 20 bytes (not a multiple of 8) and 8 bytes
    // (a single block, which RFC 3394 does not define) are refused.
    for (auto r : std::vector<row>{
             {0, false}, {8, false}, {16, true}, {20, false}, {24, true}, {904, true}}) {
        SCOPED_TRACE(r.key_len);
        auto w = aes_key_wrap(kek, random_vector(r.key_len));
        ASSERT_EQ(w.ok(), r.ok);
        if (r.ok) {
            // Wrapping adds one 8-byte integrity block, so 24 bytes become 32 and 904 become 912.
            EXPECT_EQ(w->size(), r.key_len + 8);
        }
    }
    // The key-encryption key must be an AES size, so 0, 8, 20, 31 and 33 bytes are refused as
    // invalid arguments.
    for (size_t n : {0u, 8u, 20u, 31u, 33u})
        EXPECT_EQ(aes_key_wrap(std::vector<uint8_t>(n), random_vector(16)).err(),
                  error::invalid_argument)
            << n;
    // 16 wrapped bytes would unwrap to a single block, and 28 bytes is not a multiple of 8. Both
    // are refused before any integrity check.
    EXPECT_EQ(aes_key_unwrap(kek, random_vector(16)).err(), error::invalid_argument);
    EXPECT_EQ(aes_key_unwrap(kek, random_vector(28)).err(), error::invalid_argument);
}

TEST(KeyWrap, UnwrapDetectsTamperingAndWrongKek) {
    const auto kek = random_vector(32);
    const auto key = random_vector(32);
    auto w = aes_key_wrap(kek, key);
    ASSERT_TRUE(w);
    // Flipping the low bit of each byte in turn, whether in the integrity block or a key block,
    // must make unwrap report an integrity error.
    for (size_t i = 0; i < w->size(); ++i) {
        auto bad = *w;
        bad[i] ^= 0x01;
        EXPECT_EQ(aes_key_unwrap(kek, bad).err(), error::integrity) << i;
    }
    // A wrong key-encryption key of valid size gives the same integrity error instead of returning
    // other bytes.
    EXPECT_EQ(aes_key_unwrap(random_vector(32), *w).err(), error::integrity);
}

TEST(KeyWrap, MatchesOpenSslBothWays) {
    for (size_t kek_len : {16u, 24u, 32u}) {
        for (size_t n : {16u, 24u, 32u, 72u, 904u}) {
            SCOPED_TRACE(testing::Message() << kek_len << "/" << n);
            const auto kek = random_vector(kek_len);
            const auto key = random_vector(n);
            auto ours = aes_key_wrap(kek, key);
            ASSERT_TRUE(ours);
            EXPECT_EQ(*ours, test::ossl_key_wrap(kek, key, true));
            // Unwrapping the oracle's output checks agreement in the other direction.
            auto back = aes_key_unwrap(kek, test::ossl_key_wrap(kek, key, true));
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, key);
        }
    }
}

TEST(AesCbc, MatchesOpenSslAndRejectsPartialBlocks) {
    std::array<uint8_t, 32> key{};
    const auto kv = random_vector(32);
    std::copy(kv.begin(), kv.end(), key.begin());
    // Only whole 16-byte blocks are accepted, including none; the 15- and 17-byte inputs below
    // fail with bad_length.
    for (size_t n : {0u, 16u, 48u, 1024u}) {
        const auto pt = random_vector(n);
        auto ct = aes256_cbc_encrypt(key, pt);
        ASSERT_TRUE(ct);
        EXPECT_EQ(*ct, test::ossl_aes256_cbc(key, pt, true));
        auto back = aes256_cbc_decrypt(key, *ct);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, pt);
    }
    EXPECT_EQ(aes256_cbc_encrypt(key, random_vector(15)).err(), error::bad_length);
    EXPECT_EQ(aes256_cbc_decrypt(key, random_vector(17)).err(), error::bad_length);
}

TEST(Padding, PadAndUnpad) {
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 32u}) {
        const auto data = random_vector(n);
        const auto padded = pad16(data);
        // pad16 always adds 1 to 16 bytes, each equal to the count. Inputs of 0 or 16 bytes gain a
        // whole block, and 17 bytes gain 15.
        const size_t pad = 16 - n % 16;
        ASSERT_EQ(padded.size(), n + pad);
        EXPECT_EQ(padded.back(), pad);
        // Correctly padded data round-trips under both rules.
        for (auto rule : {unpad_rule::strict, unpad_rule::answer}) {
            auto back = unpad16(padded, rule);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, data);
        }
    }
    struct row {
        std::vector<uint8_t> in;
        bool strict_ok, answer_ok;
        size_t answer_len;
    };
    auto block = [](uint8_t last, uint8_t fill) {
        std::vector<uint8_t> b(16, fill);
        b.back() = last;
        return b;
    };
    // Strict unpadding needs a non-empty whole-block input whose last byte n is 1 to 16 and whose
    // last n bytes all equal n. The answer rule also takes an empty input, and it takes a last
    // byte of 0, which removes nothing.
    const std::vector<row> rows = {
        {{}, false, true, 0},                  // empty plaintext: empty answer
        {block(0x00, 0xAA), false, true, 16},  // last byte 0 removes nothing (answers only)
        {block(0x11, 0x11), false, false, 0},  // above 16
        {block(0x03, 0x02), false, false, 0},  // pad bytes differ
        {block(0x10, 0x10), true, true, 0},    // full block of padding
        {std::vector<uint8_t>(15, 1), false, false, 0},  // partial block
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(unpad16(rows[i].in, unpad_rule::strict).ok(), rows[i].strict_ok);
        auto a = unpad16(rows[i].in, unpad_rule::answer);
        ASSERT_EQ(a.ok(), rows[i].answer_ok);
        if (a) {
            EXPECT_EQ(a->size(), rows[i].answer_len);
        }
    }
}

}  // namespace
}  // namespace halvesta::protocol
