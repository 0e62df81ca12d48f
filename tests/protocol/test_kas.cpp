/*
 * Tests the P-521 key agreement layer against OpenSSL: the fixed-size key block encoding, ECDH
 * between two of our ephemeral keys and with an OpenSSL peer, refusal of invalid points, and the
 * KEK and channel keys derived from the shared secret. Expected derivations come from an OpenSSL
 * SSKDF-SHA-512 oracle with 64 zero bytes of other info. ossl_peer converts between OpenSSL's
 * uncompressed point (a prefix byte, then 66-byte X and Y) and key_block's 68-byte left-padded
 * coordinates, so both sides can compute the same secret. The last two tests pin the byte layouts
 * of the KAS begin and finish messages, including their length limits.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "protocol/algorithms.h"
#include "protocol/commands.h"
#include "protocol/kas.h"
#include "tests/protocol/hex.h"
#include "tests/protocol/openssl_oracle.h"

namespace halvesta::protocol {
namespace {

using test::hex;

// An OpenSSL P-521 key: the peer our side must agree with.
class ossl_peer {
public:
    // EVP_PKEY_Q_keygen makes a fresh P-521 key pair for each peer. The destructor frees it, and
    // copying is deleted so the key is freed exactly once.
    ossl_peer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521")) {}
    ~ossl_peer() { EVP_PKEY_free(key_); }
    ossl_peer(const ossl_peer&) = delete;
    ossl_peer& operator=(const ossl_peer&) = delete;

    // The uncompressed public point is 133 bytes: one prefix byte, 66 bytes of X, then 66 bytes of
    // Y. Each coordinate is copied from index 2 of the 68-byte field, so its two leading bytes
    // stay zero, and the prefix byte is dropped.
    key_block block() const {
        uint8_t pub[133];
        size_t len = 0;
        EXPECT_EQ(
            EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len),
            1);
        // 133 = 1 + 2 * 66 confirms OpenSSL handed back the uncompressed form the copies below
        // assume.
        EXPECT_EQ(len, 133u);
        key_block b;
        std::copy(pub + 1, pub + 67, b.x.begin() + 2);
        std::copy(pub + 67, pub + 133, b.y.begin() + 2);
        return b;
    }

    // Rebuilds an uncompressed point from the peer's block, skipping the two padding bytes of each
    // coordinate. It imports the point as a public-only P-521 key, then runs ECDH with this peer's
    // private key. On success it returns the 66-byte secret. If the import or any derive step
    // fails, it returns an empty vector, so the comparison in the test fails instead of crashing.
    std::vector<uint8_t> derive(const key_block& peer) const {
        uint8_t pub[133];
        // 0x04 is the SEC1 prefix for an uncompressed point.
        pub[0] = 0x04;
        std::copy(peer.x.begin() + 2, peer.x.end(), pub + 1);
        std::copy(peer.y.begin() + 2, peer.y.end(), pub + 67);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-521", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* other = nullptr;
        EVP_PKEY_fromdata_init(fctx);
        EVP_PKEY_fromdata(fctx, &other, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(key_, nullptr);
        // A P-521 ECDH secret is 66 bytes, since 521 bits round up to 66 bytes.
        std::vector<uint8_t> z(66);
        size_t len = z.size();
        if (!other || EVP_PKEY_derive_init(dctx) != 1 ||
            EVP_PKEY_derive_set_peer(dctx, other) != 1 ||
            EVP_PKEY_derive(dctx, z.data(), &len) != 1)
            z.clear();
        // Every OpenSSL object is freed on both the success and the failure path.
        EVP_PKEY_CTX_free(dctx);
        EVP_PKEY_free(other);
        EVP_PKEY_CTX_free(fctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        return z;
    }

private:
    EVP_PKEY* key_;
};

// Copies a span into a vector so gtest can compare it with hex() results and print it.
std::vector<uint8_t> vec(std::span<const uint8_t> s) {
    return {s.begin(), s.end()};
}

// The wire form is 144 bytes: a 4-byte key length, X at bytes 4 to 71, Y at bytes 72 to 139, then
// a 4-byte trailer. The decoder takes exactly 144 bytes, so both 145 and 143 are refused.
TEST(KeyBlock, LayoutAndStrictSize) {
    key_block b;
    b.x.fill(0x11);
    b.y.fill(0x22);
    const auto raw = encode_key_block(b);
    EXPECT_EQ(vec(std::span(raw).first(4)), hex("09020000"));  // 521 little-endian
    EXPECT_EQ(raw[4], 0x11);
    EXPECT_EQ(raw[71], 0x11);
    EXPECT_EQ(raw[72], 0x22);
    EXPECT_EQ(raw[139], 0x22);
    EXPECT_EQ(vec(std::span(raw).last(4)), hex("00000000"));
    // Decoding the encoded bytes must give back the same block.
    EXPECT_EQ(decode_key_block(raw), b);
    std::vector<uint8_t> longer(raw.begin(), raw.end());
    longer.push_back(0);
    EXPECT_FALSE(decode_key_block(longer).has_value());
    EXPECT_FALSE(decode_key_block(std::span(raw).first(143)).has_value());
}

TEST(KeyAgreement, OurTwoSidesAgreeAndPublicPointsAreWellFormed) {
    auto host = ephemeral_key::generate();
    auto card = ephemeral_key::generate();
    ASSERT_TRUE(host && card);
    const key_block& hb = host->public_block();
    EXPECT_EQ(hb.key_bits, 521u);
    EXPECT_EQ(hb.trailer, 0u);
    EXPECT_EQ(hb.x[0], 0);  // 66-byte coordinates, left-padded to 68
    EXPECT_EQ(hb.x[1], 0);
    // Two separate generations must give different public points.
    EXPECT_NE(hb, card->public_block());

    // Each side combines its own private key with the other side's public block. Equal results
    // show that both directions of the agreement meet on one Z.
    auto z1 = host->agree(card->public_block());
    auto z2 = card->agree(hb);
    ASSERT_TRUE(z1 && z2);
    EXPECT_EQ(*z1, *z2);

    // Derivation depends only on Z, so equal secrets must give equal key pairs.
    auto k1 = derive_channel_keys(*z1);
    auto k2 = derive_channel_keys(*z2);
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(*k1, *k2);
    // K = SSKDF-SHA-512(Z, 64 zero bytes); MAC key first half, encryption key second half.
    const auto k = test::ossl_sskdf_sha512(*z1, std::vector<uint8_t>(64), 64);
    EXPECT_EQ(vec(k1->mac), vec(std::span(k).first(32)));
    EXPECT_EQ(vec(k1->enc), vec(std::span(k).last(32)));
}

// Runs three times, each with a new OpenSSL key and a new key of ours. OpenSSL's own ECDH from the
// other side must produce our Z byte for byte.
TEST(KeyAgreement, MatchesOpenSslEcdh) {
    for (int i = 0; i < 3; ++i) {
        ossl_peer peer;
        auto ours = ephemeral_key::generate();
        ASSERT_TRUE(ours);
        auto z = ours->agree(peer.block());
        ASSERT_TRUE(z);
        EXPECT_EQ(vec(*z), peer.derive(ours->public_block()));
    }
}

// Three inputs must all give invalid_point: the own point with the low bit of y's last byte
// flipped, a default-constructed block, and an x of all 0xFF. An x of all 0xFF exceeds the P-521
// field prime of 2^521 - 1.
TEST(KeyAgreement, RejectsPointsNotOnTheCurve) {
    auto ours = ephemeral_key::generate();
    ASSERT_TRUE(ours);
    key_block off = ours->public_block();
    off.y[67] ^= 0x01;
    key_block zero;
    key_block too_big = ours->public_block();
    too_big.x.fill(0xFF);  // beyond the field prime
    for (const auto& b : {off, zero, too_big})
        EXPECT_EQ(ours->agree(b).err(), error::invalid_point);
}

// The KEK length follows the key type: 32 bytes for both AES-256 modes, 24 for triple DES, 16 for
// AES-128. The unlisted type and alg::des still succeed, but with an empty key.
TEST(KeyAgreement, KeyEncryptionKeyLengthFollowsTheKeyType) {
    // A random Z keeps the check from resting on any fixed secret.
    shared_secret z{};
    const auto zv = test::random_vector(z.size());
    std::copy(zv.begin(), zv.end(), z.begin());
    struct row {
        uint32_t type;
        size_t len;
    };
    for (auto r : std::vector<row>{{alg::aes256_cbc, 32},
                                   {alg::aes256_ecb, 32},
                                   {alg::des3_cbc, 24},
                                   {alg::aes128_ecb, 16},
                                   {0x40002030, 0},
                                   {alg::des, 0}}) {
        // Tags each failure with the key type of its row.
        SCOPED_TRACE(r.type);
        auto kek = derive_kek(z, r.type);
        // Even a zero-length row must succeed rather than return an error.
        ASSERT_TRUE(kek);
        EXPECT_EQ(kek->size(), r.len);
        // A non-empty KEK must equal the SSKDF-SHA-512 output of exactly that length.
        if (r.len) {
            EXPECT_EQ(*kek, test::ossl_sskdf_sha512(z, std::vector<uint8_t>(64), r.len));
        }
    }
}

// The begin request is exactly 5 bytes: the 4-byte algorithm id and one more byte. Both the 4-byte
// and the 6-byte forms are refused.
TEST(KasMessages, BeginRequestAndAnswer) {
    EXPECT_EQ(encode_kas_begin({alg::ec521, 0}), hex("40001011 00"));
    EXPECT_EQ(decode_kas_begin(hex("40001011 00")), (kas_begin{alg::ec521, 0}));
    EXPECT_FALSE(decode_kas_begin(hex("40001011")).has_value());
    EXPECT_FALSE(decode_kas_begin(hex("40001011 0000")).has_value());

    // The begin answer is 148 bytes: 4 head bytes followed by the 144-byte key block. At 147 bytes
    // it is refused.
    kas_begin_answer a;
    a.head = {1, 2, 3, 4};
    a.block.x.fill(7);
    auto raw = encode_kas_begin_answer(a);
    ASSERT_EQ(raw.size(), 148u);
    EXPECT_EQ(decode_kas_begin_answer(raw), a);
    raw.push_back(0x55);  // longer answers are accepted; only the first 148 bytes count
    EXPECT_EQ(decode_kas_begin_answer(raw), a);
    raw.resize(147);
    EXPECT_FALSE(decode_kas_begin_answer(raw).has_value());
}

// Without a key type, the finish request has 4 algorithm bytes, 4 hash bytes, 64 bytes of other
// info and the 144-byte block, 216 bytes in all. Removing one byte leaves 63 bytes of other info,
// which the decoder refuses.
TEST(KasMessages, FinishRequestLayouts) {
    kas_finish sm{alg::ec521, alg::sha512, std::nullopt, std::vector<uint8_t>(64), key_block{}};
    sm.block.x.fill(0xAB);
    auto raw = encode_kas_finish(sm);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 216u);
    EXPECT_EQ(vec(std::span(*raw).first(8)), hex("40001011 40000015"));
    EXPECT_EQ(decode_kas_finish(*raw, false), sm);
    auto shorter = *raw;
    shorter.erase(shorter.begin() + 8);  // 63 bytes of other info
    EXPECT_FALSE(decode_kas_finish(shorter, false).has_value());

    // Adding a key type puts four more bytes at offset 8, giving 220 bytes. The bool passed to
    // decode_kas_finish says whether that field is there.
    kas_finish sk = sm;
    sk.key_type = alg::aes256_cbc;
    auto raw2 = encode_kas_finish(sk);
    ASSERT_TRUE(raw2);
    ASSERT_EQ(raw2->size(), 220u);
    EXPECT_EQ(vec(std::span(*raw2).subspan(8, 4)), hex("40002021"));
    EXPECT_EQ(decode_kas_finish(*raw2, true), sk);

    // 512 bytes of other info still round-trips. 513 is refused on encode with invalid_argument,
    // and on decode as well, as is a buffer too short to hold the block.
    sk.other_info.assign(512, 1);
    auto max = encode_kas_finish(sk);
    ASSERT_TRUE(max);
    EXPECT_EQ(decode_kas_finish(*max, true), sk);
    sk.other_info.push_back(1);
    EXPECT_EQ(encode_kas_finish(sk).err(), error::invalid_argument);
    EXPECT_FALSE(decode_kas_finish(std::vector<uint8_t>(12 + 513 + 144), true).has_value());
    EXPECT_FALSE(decode_kas_finish(std::vector<uint8_t>(12 + 143), true).has_value());
}

}  // namespace
}  // namespace halvesta::protocol
