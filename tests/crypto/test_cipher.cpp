// AES against FIPS-197 and SP 800-38A, streaming against one-shot, padding and refusals; the
// key wrap against RFC 3394.
#include <gtest/gtest.h>

#include "crypto/cipher.h"
#include "tests/protocol/hex.h"

namespace halvesta::crypto {
namespace {

using protocol::test::hex;

// The same four 16-byte blocks (64 bytes) are the plaintext for the ECB and CBC rows that use
// them.
const char* const sp800_38a_plain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const sp800_38a_iv = "000102030405060708090a0b0c0d0e0f";

struct vector_row {
    const char* source;
    aes_mode mode;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// The keys are 16, 24 and 32 bytes long, covering all three AES key sizes; the F.1.3 row uses only
// the first plaintext block.
const vector_row vectors[] = {
    {"FIPS-197 C.1", aes_mode::ecb, "000102030405060708090a0b0c0d0e0f", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"SP 800-38A F.1.1", aes_mode::ecb, "2b7e151628aed2a6abf7158809cf4f3c", "", sp800_38a_plain,
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"SP 800-38A F.1.3", aes_mode::ecb, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "",
     "6bc1bee22e409f96e93d7e117393172a", "bd334f1d6e45f25ff712a214571fa5cc"},
    {"SP 800-38A F.1.5", aes_mode::ecb,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "", sp800_38a_plain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"SP 800-38A F.2.1", aes_mode::cbc, "2b7e151628aed2a6abf7158809cf4f3c", sp800_38a_iv,
     sp800_38a_plain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.5", aes_mode::cbc,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", sp800_38a_iv,
     sp800_38a_plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Runs a streaming cipher over `in` in pieces of `piece` bytes.
result<std::vector<uint8_t>> streamed(aes_mode mode, direction dir, std::span<const uint8_t> key,
                                      std::span<const uint8_t> iv, std::span<const uint8_t> in,
                                      bool padding, size_t piece) {
    // On a failed start the error is passed through unchanged, so callers can compare it against
    // the expected error codes.
    auto c = aes_cipher::start(mode, dir, key, iv, padding);
    if (!c) return c.err();
    // The buffer has room for the input plus two blocks, enough for a padding block and any
    // buffered partial block; for 40 padded bytes that is 72 bytes of room for a 48-byte result.
    std::vector<uint8_t> out(in.size() + 2 * aes_block);
    size_t at = 0;
    // The last piece is cut to what remains; 64 bytes in pieces of 23 go as 23, 23 and 18.
    for (size_t i = 0; i < in.size(); i += piece) {
        auto n =
            c->update(in.subspan(i, std::min(piece, in.size() - i)), std::span(out).subspan(at));
        if (!n) return n.err();
        // update returns how many bytes it wrote, which is where the next output starts.
        at += *n;
    }
    // finish writes whatever update still holds, plus padding when it is on, after the bytes
    // already written.
    auto n = c->finish(std::span(out).subspan(at));
    if (!n) return n.err();
    // Trims the spare room so the result holds only the bytes the cipher produced.
    out.resize(at + *n);
    return out;
}

TEST(Aes, PublishedVectorsOneShotAndStreamed) {
    for (const auto& r : vectors) {
        SCOPED_TRACE(r.source);
        const auto key = hex(r.key);
        const auto iv = hex(r.iv);
        const auto plain = hex(r.plain);
        const auto cipher = hex(r.cipher);
        auto enc = aes_crypt(r.mode, direction::encrypt, key, iv, plain);
        ASSERT_TRUE(enc);
        EXPECT_EQ(*enc, cipher);
        auto dec = aes_crypt(r.mode, direction::decrypt, key, iv, cipher);
        ASSERT_TRUE(dec);
        EXPECT_EQ(*dec, plain);
        // The piece sizes fall below, at and across the 16-byte block boundary, with padding off
        // so the output must match the published ciphertext exactly.
        for (size_t piece : {1u, 5u, 16u, 23u}) {
            auto s = streamed(r.mode, direction::encrypt, key, iv, plain, false, piece);
            ASSERT_TRUE(s) << piece;
            EXPECT_EQ(*s, cipher) << piece;
        }
    }
}

TEST(Aes, PaddingRoundTripsAndIsCheckedOnDecryption) {
    const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = hex(sp800_38a_iv);
    // The lengths cover empty, partial, exactly one block, one byte over, and several blocks.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 40u}) {
        SCOPED_TRACE(len);
        const auto plain = protocol::test::filled(len, 0x30);
        // Encrypting in pieces of 7 and decrypting in pieces of 3 checks that padding is added and
        // stripped only at finish.
        auto enc = streamed(aes_mode::cbc, direction::encrypt, key, iv, plain, true, 7);
        ASSERT_TRUE(enc);
        // Padding always adds 1 to 16 bytes: a length of 0 or 15 gives 16, 16 or 17 gives 32, and
        // 40 gives 48.
        EXPECT_EQ(enc->size(), (len / 16 + 1) * 16);
        auto dec = streamed(aes_mode::cbc, direction::decrypt, key, iv, *enc, true, 3);
        ASSERT_TRUE(dec);
        EXPECT_EQ(*dec, plain);
        // The padding as sent: decrypted without removing it, n bytes of value n.
        auto raw = aes_crypt(aes_mode::cbc, direction::decrypt, key, iv, *enc);
        ASSERT_TRUE(raw);
        // The last byte is the padding count: length 16 gives 16, a whole extra block, and length
        // 17 gives 15.
        EXPECT_EQ(raw->back(), 16 - len % 16);
    }
    // A last block whose padding is not n bytes of n.
    auto bad = aes_crypt(aes_mode::ecb, direction::encrypt, key, {},
                         hex("00112233445566778899aabbccdd0302"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(aes_crypt(aes_mode::ecb, direction::decrypt, key, {}, *bad, true).err(),
              error::bad_padding);
}

TEST(Aes, RefusesWhatItCannotDo) {
    const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = hex(sp800_38a_iv);
    // Without padding, a partial block.
    EXPECT_EQ(aes_crypt(aes_mode::cbc, direction::encrypt, key, iv, hex("0011")).err(),
              error::bad_length);
    // Seventeen bytes of ciphertext cannot be decrypted in ECB without padding.
    EXPECT_EQ(
        aes_crypt(aes_mode::ecb, direction::decrypt, key, {}, protocol::test::filled(17)).err(),
        error::bad_length);
    // Key and IV sizes.
    for (size_t n : {0u, 8u, 15u, 20u, 33u})
        EXPECT_EQ(
            aes_cipher::start(aes_mode::ecb, direction::encrypt, std::vector<uint8_t>(n), {}, false)
                .err(),
            error::invalid_argument)
            << n;
    // CBC is refused both without an IV and with a 2-byte IV, and ECB is refused when an IV is
    // given.
    EXPECT_EQ(aes_cipher::start(aes_mode::cbc, direction::encrypt, key, {}, false).err(),
              error::invalid_argument);
    EXPECT_EQ(aes_cipher::start(aes_mode::cbc, direction::encrypt, key, hex("0001"), false).err(),
              error::invalid_argument);
    EXPECT_EQ(aes_cipher::start(aes_mode::ecb, direction::encrypt, key, iv, false).err(),
              error::invalid_argument);
    // Output room and a spent cipher.
    auto c = aes_cipher::start(aes_mode::ecb, direction::encrypt, key, {}, false);
    ASSERT_TRUE(c);
    std::vector<uint8_t> out(31);
    // Sixteen bytes in with 31 bytes of room is refused, so the room check asks for more than the
    // input length.
    EXPECT_EQ(c->update(protocol::test::filled(16), out).err(), error::bad_length);
    out.resize(32);
    ASSERT_TRUE(c->finish(out));
    // After finish the cipher is spent, and any further update is refused as invalid_argument
    // rather than bad_length.
    EXPECT_EQ(c->update(protocol::test::filled(16), out).err(), error::invalid_argument);
}

TEST(KeyWrap, Rfc3394AndIntegrity) {
    const auto kek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const auto key = hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    // The wrapped form is 40 bytes: the 32-byte key plus 8 bytes that the unwrap checks.
    const auto wrapped =
        hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    auto w = aes_key_wrap(kek, key);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, wrapped);
    auto u = aes_key_unwrap(kek, wrapped);
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, key);
    auto bad = wrapped;
    // Flipping one bit in the middle of the wrapped data must fail the integrity check, not yield
    // a wrong key.
    bad[20] ^= 0x80;
    EXPECT_EQ(aes_key_unwrap(kek, bad).err(), error::integrity);
    // An 8-byte key is refused as bad_length, and so is a 20-byte wrapped input on unwrap.
    EXPECT_EQ(aes_key_wrap(kek, std::vector<uint8_t>(8)).err(), error::bad_length);
    EXPECT_EQ(aes_key_unwrap(kek, std::vector<uint8_t>(20)).err(), error::bad_length);
    // A 20-byte KEK is not an AES key size, so it is an argument error rather than a length error.
    EXPECT_EQ(aes_key_wrap(std::vector<uint8_t>(20), key).err(), error::invalid_argument);
}

}  // namespace
}  // namespace halvesta::crypto
