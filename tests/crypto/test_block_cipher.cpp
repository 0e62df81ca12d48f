// DES, triple-DES, RC2 and RC4 against published vectors (FIPS 81, SP 800-67, RFC 2268,
// RFC 6229), AES through the same interface, and piecewise runs against whole ones.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include "crypto/block_cipher.h"
#include "tests/protocol/hex.h"

namespace halvesta::crypto {
namespace {

using protocol::test::hex;

// One published vector. An empty iv is used for ECB, and rc2_bits 0 asks for the default effective
// key bits; long hex values are split into blocks by spaces.
struct block_row {
    const char* source;
    block_alg alg;
    chaining mode;
    const char* key;
    const char* iv;
    size_t rc2_bits;
    const char* plain;
    const char* cipher;
};

// clang-format off
const block_row block_vectors[] = {
    {"FIPS 81 ECB", block_alg::des, chaining::ecb, "0123456789abcdef", "", 0,
     "4e6f772069732074", "3fa40e8a984d4815"},
    {"FIPS 81 CBC", block_alg::des, chaining::cbc, "0123456789abcdef", "1234567890abcdef", 0,
     "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
    {"SP 800-67 example", block_alg::des3, chaining::ecb,
     "0123456789abcdef 23456789abcdef01 456789abcdef0123", "", 0,
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
    {"RFC 2268 1", block_alg::rc2, chaining::ecb, "0000000000000000", "", 63,
     "0000000000000000", "ebb773f993278eff"},
    {"RFC 2268 2", block_alg::rc2, chaining::ecb, "ffffffffffffffff", "", 64,
     "ffffffffffffffff", "278b27e42e2f0d49"},
    {"RFC 2268 3", block_alg::rc2, chaining::ecb, "3000000000000000", "", 64,
     "1000000000000001", "30649edf9be7d2c2"},
    {"RFC 2268 4", block_alg::rc2, chaining::ecb, "88", "", 64,
     "0000000000000000", "61a8a244adacccf0"},
    {"RFC 2268 6", block_alg::rc2, chaining::ecb, "88bca90e90875a7f0f79c384627bafb2", "", 64,
     "0000000000000000", "1a807d272bbe5db1"},
    {"RFC 2268 7", block_alg::rc2, chaining::ecb, "88bca90e90875a7f0f79c384627bafb2", "", 128,
     "0000000000000000", "2269552ab0f85ca6"},
    {"RFC 2268 8", block_alg::rc2, chaining::ecb,
     "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", "", 129,
     "0000000000000000", "5b78d3a43dfff1f1"},
    {"SP 800-38A F.2.5", block_alg::aes, chaining::cbc,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", 0,
     "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"},
};
// clang-format on

result<block_cipher> start(const block_row& r, direction dir) {
    // A zero rc2_bits becomes rc2_max_effective_bits, so every non-RC2 row passes that value too.
    return block_cipher::start(r.alg, r.mode, dir, hex(r.key), hex(r.iv),
                               r.rc2_bits ? r.rc2_bits : rc2_max_effective_bits);
}

// Encrypts each vector in one call, then decrypts it one block at a time with a fresh cipher, so
// both the one-shot and the piecewise paths are checked against the same answer.
TEST(BlockCipher, PublishedVectorsWholeAndBlockByBlock) {
    for (const auto& r : block_vectors) {
        SCOPED_TRACE(r.source);
        const auto plain = hex(r.plain);
        const auto cipher = hex(r.cipher);
        auto enc = start(r, direction::encrypt);
        ASSERT_TRUE(enc);
        // The output is sized to the input, since no padding is added and every vector is a whole
        // number of blocks.
        std::vector<uint8_t> out(plain.size());
        ASSERT_TRUE(enc->process(plain, out));
        EXPECT_EQ(out, cipher);

        // Block by block, in place: the chaining value carries over between calls.
        auto dec = start(r, direction::decrypt);
        ASSERT_TRUE(dec);
        std::vector<uint8_t> back = cipher;
        // Stepping by block_size keeps each subspan inside the buffer, because every vector holds
        // whole blocks; for the FIPS 81 CBC row the 24 bytes go in three calls at offsets 0, 8 and
        // 16.
        const size_t b = dec->block_size();
        for (size_t i = 0; i < back.size(); i += b)
            ASSERT_TRUE(dec->process(std::span(back).subspan(i, b), std::span(back).subspan(i, b)));
        EXPECT_EQ(back, plain);
    }
}

// Each row is a valid start except for one thing, and each must fail with invalid_argument rather
// than produce a cipher.
TEST(BlockCipher, RefusesWrongKeysIvsAndPartialBlocks) {
    // The keys are filled with the byte 1 and the IVs with zeros; only their lengths matter here.
    const std::vector<uint8_t> k8(8, 1), k16(16, 1), k24(24, 1), k20(20, 1), k129(129, 1);
    const std::vector<uint8_t> iv8(8), iv16(16);
    struct row {
        const char* what;
        block_alg alg;
        chaining mode;
        const std::vector<uint8_t>& key;
        const std::vector<uint8_t>& iv;
        size_t rc2_bits;
    };
    // The RC2 rows at 0 and 1025 effective bits use an acceptable 16-byte key, so only the bit
    // count can be the cause of refusal.
    const row rows[] = {
        {"DES 16-byte key", block_alg::des, chaining::ecb, k16, {}, 1024},
        {"3DES 16-byte key", block_alg::des3, chaining::ecb, k16, {}, 1024},
        {"AES 20-byte key", block_alg::aes, chaining::ecb, k20, {}, 1024},
        {"RC2 129-byte key", block_alg::rc2, chaining::ecb, k129, {}, 1024},
        {"RC2 0 effective bits", block_alg::rc2, chaining::ecb, k16, {}, 0},
        {"RC2 1025 effective bits", block_alg::rc2, chaining::ecb, k16, {}, 1025},
        {"AES CBC with an 8-byte IV", block_alg::aes, chaining::cbc, k16, iv8, 1024},
        {"DES CBC without IV", block_alg::des, chaining::cbc, k8, {}, 1024},
        {"DES ECB with an IV", block_alg::des, chaining::ecb, k8, iv8, 1024},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(
            block_cipher::start(r.alg, r.mode, direction::encrypt, r.key, r.iv, r.rc2_bits).err(),
            error::invalid_argument);
    }
    // Called without an effective-bits argument, so the default parameter is used; a 24-byte key
    // with an 8-byte IV is a valid triple-DES CBC start.
    auto c = block_cipher::start(block_alg::des3, chaining::cbc, direction::encrypt, k24, iv8);
    ASSERT_TRUE(c);
    std::vector<uint8_t> out(16);
    // Five bytes are not a whole 8-byte block, so the input is refused as bad_length.
    EXPECT_EQ(c->process(std::vector<uint8_t>(5), out).err(), error::bad_length);
    // Sixteen bytes of input cannot fit into eight bytes of output.
    EXPECT_EQ(c->process(std::vector<uint8_t>(16), std::span(out).first(8)).err(),
              error::bad_length);
}

TEST(Rc4, PublishedVectorsAndPieces) {
    // RFC 6229: the keystream of key 0102030405 at offset 0; the classic "Key"/"Plaintext".
    auto c = rc4_cipher::start(hex("0102030405"));
    ASSERT_TRUE(c);
    std::vector<uint8_t> ks(16);
    // Encrypting zeros returns the bare keystream, because RC4 XORs the keystream into its input.
    ASSERT_TRUE(c->process(std::vector<uint8_t>(16), ks));
    EXPECT_EQ(ks, hex("b2396305f03dc027ccc3524a0a1118a8"));

    const std::string text = "Plaintext";
    const std::vector<uint8_t> plain(text.begin(), text.end());
    auto whole = rc4_cipher::start(hex("4b6579"));
    ASSERT_TRUE(whole);
    std::vector<uint8_t> out(plain.size());
    ASSERT_TRUE(whole->process(plain, out));
    EXPECT_EQ(out, hex("bbf316e8d940af0ad3"));

    // Odd pieces give the same stream.
    auto pieces = rc4_cipher::start(hex("4b6579"));
    ASSERT_TRUE(pieces);
    std::vector<uint8_t> out2(plain.size());
    // The 9-byte message goes in as 4 bytes and then 5, so the keystream position must carry over
    // between calls.
    ASSERT_TRUE(pieces->process(std::span(plain).first(4), std::span(out2).first(4)));
    ASSERT_TRUE(pieces->process(std::span(plain).subspan(4), std::span(out2).subspan(4)));
    EXPECT_EQ(out2, out);

    // These bounds show that key lengths from 1 to 256 bytes are accepted: an empty key and a
    // 257-byte key are refused, while 256 bytes start.
    EXPECT_EQ(rc4_cipher::start({}).err(), error::invalid_argument);
    EXPECT_EQ(rc4_cipher::start(std::vector<uint8_t>(257, 1)).err(), error::invalid_argument);
    EXPECT_TRUE(rc4_cipher::start(std::vector<uint8_t>(256, 1)));
}

// DES starts through block_cipher, yet the default library context (nullptr) still has no legacy
// provider and cannot fetch DES-ECB, so the cipher must be obtained without loading legacy into
// that context.
TEST(BlockCipher, LegacyProviderStaysOutOfTheApplicationsContext) {
    auto c = block_cipher::start(block_alg::des, chaining::ecb, direction::encrypt,
                                 hex("0123456789abcdef"), {});
    ASSERT_TRUE(c);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EXPECT_EQ(des, nullptr);
    // EVP_CIPHER_free accepts the null that the failed fetch is expected to return.
    EVP_CIPHER_free(des);
    // The failed fetch leaves entries on OpenSSL's per-thread error queue; clearing them keeps
    // later tests from seeing errors they did not cause.
    ERR_clear_error();
}

}  // namespace
}  // namespace halvesta::crypto
