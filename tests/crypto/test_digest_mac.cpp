// Digests and MACs against published vectors (FIPS 180 examples, RFC 2202, RFC 4231,
// RFC 4493), and the incremental forms against the one-shot ones.
#include <gtest/gtest.h>

#include <string_view>

#include "crypto/digest.h"
#include "crypto/mac.h"
#include "crypto/secure.h"
#include "tests/protocol/hex.h"

namespace halvesta::crypto {
namespace {

using protocol::test::hex;

// Views the characters as bytes without copying, so the span is only valid while the viewed
// characters live; here they are all literals.
std::span<const uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// 56 bytes plus the digest's length padding do not fit into one 64-byte block, so SHA-256 must
// process a second block.
constexpr std::string_view two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The 112-byte message does the same for SHA-512: 112 bytes plus at least 17 bytes of padding pass
// one 128-byte block.
constexpr std::string_view two_blocks_512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";

TEST(Digest, PublishedVectors) {
    struct row {
        digest_alg alg;
        std::string_view msg;
        const char* md;
    };
    const row rows[] = {
        {digest_alg::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {digest_alg::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {digest_alg::sha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {digest_alg::sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {digest_alg::sha256, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {digest_alg::sha256, two_blocks,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {digest_alg::sha384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca13"
         "4c825a7"},
        {digest_alg::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {digest_alg::sha512, two_blocks_512,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        // RFC 1321 test suite.
        {digest_alg::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {digest_alg::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        // FIPS 180-4 with its own initial hash values (SHA-512/t examples).
        {digest_alg::sha512_224, "abc", "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
        {digest_alg::sha512_256, "abc",
         "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    };
    for (const auto& r : rows) {
        // The algorithm is shown as its enum number, since the row has no name for it.
        SCOPED_TRACE(testing::Message() << static_cast<int>(r.alg) << " '" << r.msg << "'");
        auto one = digest(r.alg, text(r.msg));
        ASSERT_TRUE(one);
        EXPECT_EQ(*one, hex(r.md));
        // The one-shot output length must equal digest_size for the algorithm, which callers use
        // to size buffers.
        EXPECT_EQ(one->size(), digest_size(r.alg));

        // The same bytes fed one at a time.
        auto h = hasher::start(r.alg);
        ASSERT_TRUE(h);
        // Feeds one byte per update; for an empty message the loop never runs, and finish alone
        // must give the empty-message digest.
        for (uint8_t b : text(r.msg)) ASSERT_TRUE(h->update(std::span(&b, 1)));
        auto inc = h->finish();
        ASSERT_TRUE(inc);
        EXPECT_EQ(*inc, hex(r.md));
    }
}

TEST(Digest, SpentHasherAndShortOutputAreRefused) {
    auto h = hasher::start(digest_alg::sha256);
    ASSERT_TRUE(h);
    std::array<uint8_t, 31> short_out{};
    // A 31-byte buffer is one short of SHA-256's 32, and the refusal leaves the hasher unfinished,
    // as the next finish succeeds.
    EXPECT_EQ(h->finish(short_out).err(), error::bad_length);
    std::array<uint8_t, 32> out{};
    EXPECT_TRUE(h->finish(out));
    // Once finished, the hasher refuses both update and a second finish.
    EXPECT_EQ(h->update(text("more")).err(), error::invalid_argument);
    EXPECT_EQ(h->finish(out).err(), error::invalid_argument);
}

TEST(Hmac, PublishedVectors) {
    const auto key1 = std::vector<uint8_t>(20, 0x0b);
    const auto jefe = hex("4a656665");
    // 131 bytes is longer than the hash block, so HMAC must hash the key before using it.
    const auto key6 = std::vector<uint8_t>(131, 0xaa);
    constexpr std::string_view hi = "Hi There";
    constexpr std::string_view want = "what do ya want for nothing?";
    constexpr std::string_view big_key = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct row {
        const char* source;
        digest_alg alg;
        const std::vector<uint8_t>& key;
        std::string_view msg;
        const char* tag;
    };
    const row rows[] = {
        {"RFC 2202 1", digest_alg::sha1, key1, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 2", digest_alg::sha1, jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 2202 2", digest_alg::md5, jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
        {"RFC 4231 1", digest_alg::sha224, key1, hi,
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"RFC 4231 1", digest_alg::sha256, key1, hi,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 1", digest_alg::sha384, key1, hi,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b"
         "2fa9cb6"},
        {"RFC 4231 1", digest_alg::sha512, key1, hi,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"RFC 4231 2", digest_alg::sha256, jefe, want,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 2", digest_alg::sha512, jefe, want,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"RFC 4231 6", digest_alg::sha256, key6, big_key,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.source << " / " << static_cast<int>(r.alg));
        // The one-shot hmac and the incremental mac built from the same key must give the same
        // tag.
        auto tag = hmac(r.alg, r.key, text(r.msg));
        ASSERT_TRUE(tag);
        EXPECT_EQ(*tag, hex(r.tag));

        auto m = mac::hmac(r.alg, r.key);
        ASSERT_TRUE(m);
        const auto msg = text(r.msg);
        // Splits the message in half; "Hi There" goes as 4 and 4 bytes, and an odd length puts the
        // extra byte in the second part.
        ASSERT_TRUE(m->update(msg.first(msg.size() / 2)));
        ASSERT_TRUE(m->update(msg.subspan(msg.size() / 2)));
        auto inc = m->finish();
        ASSERT_TRUE(inc);
        EXPECT_EQ(*inc, hex(r.tag));
    }
}

TEST(Cmac, Rfc4493VectorsInPieces) {
    const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto msg =
        hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    struct row {
        size_t len;
        const char* tag;
    };
    // The lengths are empty, exactly one block, a partial last block, and four whole blocks, which
    // exercise both of CMAC's last-block cases.
    const row rows[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                        {40, "dfa66747de9ae63030ca32611497c827"},
                        {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        auto tag = aes_cmac(key, std::span(msg).first(r.len));
        ASSERT_TRUE(tag);
        // The one-shot tag is copied into a vector so it can be compared with the hex bytes.
        EXPECT_EQ(std::vector<uint8_t>(tag->begin(), tag->end()), hex(r.tag));
        // Pieces that do not fall on block boundaries.
        auto m = mac::aes_cmac(key);
        ASSERT_TRUE(m);
        // Pieces of 7 never line up with 16-byte blocks; 40 bytes go as five 7-byte pieces and
        // then 5 bytes, and the empty row makes no update call.
        for (size_t at = 0; at < r.len; at += 7)
            ASSERT_TRUE(m->update(std::span(msg).subspan(at, std::min<size_t>(7, r.len - at))));
        auto inc = m->finish();
        ASSERT_TRUE(inc);
        EXPECT_EQ(*inc, hex(r.tag));
    }
    // These key lengths are all refused at construction, before any data is fed.
    for (size_t n : {0u, 8u, 15u, 17u, 33u})
        EXPECT_EQ(mac::aes_cmac(std::vector<uint8_t>(n)).err(), error::invalid_argument) << n;
}

TEST(Secure, EqualCtAndWipe) {
    EXPECT_TRUE(equal_ct(hex("0102"), hex("0102")));
    EXPECT_FALSE(equal_ct(hex("0102"), hex("0103")));
    // Inputs of different lengths compare unequal even when one is a prefix of the other, while
    // two empty inputs compare equal.
    EXPECT_FALSE(equal_ct(hex("0102"), hex("010200")));
    EXPECT_TRUE(equal_ct({}, {}));
    struct record {
        uint8_t pin[8];
        uint32_t n;
    } r{{1, 2, 3, 4, 5, 6, 7, 8}, 42};
    // wipe_object clears every byte of the record, both the array and the integer field.
    wipe_object(r);
    EXPECT_EQ(r.n, 0u);
    for (uint8_t b : r.pin) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace halvesta::crypto
