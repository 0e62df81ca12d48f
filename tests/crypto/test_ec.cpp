// ECDH against RFC 5903's known answers on the three curves, generated pairs against each
// other, and the peer points that must be refused.
#include <gtest/gtest.h>

#include "crypto/ec.h"
#include "tests/protocol/hex.h"

namespace halvesta::crypto {
namespace {

using protocol::test::hex;

// Sizes the secret to the curve's coordinate and returns an empty vector on failure, so a failed
// derive shows as a mismatch against the expected bytes.
std::vector<uint8_t> derived(const ecdh_key& ours, std::span<const uint8_t> peer) {
    std::vector<uint8_t> z(coordinate_size(ours.on_curve()));
    if (!ours.derive(peer, z)) return {};
    return z;
}

TEST(Ecdh, Rfc5903KnownAnswers) {
    struct row {
        curve c;
        const char* i;
        const char* r;
        const char* z;
    };
    // i and r are each side's private scalar, and z is the shared secret both must reach.
    const row rows[] = {
        {curve::p256, "C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433",
         "C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53",
         "D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE"},
        {curve::p384,
         "099F3C7034D4A2C699884D73A375A67F7624EF7C6B3C0F160647B67414DCE655E35B538041E649EE3FAEF8967"
         "83AB194",
         "41CB0779B4BDB85D47846725FBEC3C9430FAB46CC8DC5060855CC9BDA0AA2942E0308312916B8ED2960E4BD55"
         "A7448FC",
         "11187331C279962D93D604243FD592CB9D0A926F422E47187521287E7156C5C4D603135569B9E9D09CF5D4A27"
         "0F59746"},
        {curve::p521,
         "0037ADE9319A89F4DABDB3EF411AACCCA5123C61ACAB57B5393DCE47608172A095AA85A30FE1C2952C6771D93"
         "7BA9777F5957B26"
         "39BAB072462F68C27A57382D4A52",
         "0145BA99A847AF43793FDD0E872E7CDFA16BE30FDC780F97BCCC3F078380201E9C677D600B343757A3BDBF2A3"
         "163E4C2F869CCA7"
         "458AA4A4EFFC311F5CB151685EB9",
         "01144C7D79AE6956BC8EDB8E7C787C4521CB086FA64407F97894E5E6B2D79B04D1427E73CA4BAA240A3478685"
         "9810C06B3C715A3"
         "A8CC3151F2BEE417996D19F3DDEA"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(curve_name(r.c));
        auto i = ecdh_key::from_private(r.c, hex(r.i));
        auto rr = ecdh_key::from_private(r.c, hex(r.r));
        ASSERT_TRUE(i);
        ASSERT_TRUE(rr);
        // The public point is in uncompressed form, one form byte and then both coordinates; for
        // P-256 that is 1 plus 2 times 32, which is 65 bytes.
        EXPECT_EQ(i->public_point().size(), 1 + 2 * coordinate_size(r.c));
        EXPECT_EQ(derived(*i, rr->public_point()), hex(r.z));
        // Deriving in both directions must give the same secret, matching the known answer.
        EXPECT_EQ(derived(*rr, i->public_point()), hex(r.z));
    }
}

TEST(Ecdh, GeneratedPairsAgree) {
    for (curve c : {curve::p256, curve::p384, curve::p521}) {
        SCOPED_TRACE(curve_name(c));
        auto a = ecdh_key::generate(c);
        auto b = ecdh_key::generate(c);
        ASSERT_TRUE(a);
        ASSERT_TRUE(b);
        // Two generated keys must differ, or the generator is not producing fresh scalars.
        EXPECT_NE(std::vector<uint8_t>(a->public_point().begin(), a->public_point().end()),
                  std::vector<uint8_t>(b->public_point().begin(), b->public_point().end()));
        const auto z = derived(*a, b->public_point());
        ASSERT_EQ(z.size(), coordinate_size(c));
        EXPECT_EQ(z, derived(*b, a->public_point()));
    }
}

TEST(Ecdh, RefusesPeerPointsOffTheCurve) {
    auto key = ecdh_key::generate(curve::p521);
    auto peer = ecdh_key::generate(curve::p521);
    ASSERT_TRUE(key);
    ASSERT_TRUE(peer);
    const std::vector<uint8_t> good(peer->public_point().begin(), peer->public_point().end());
    // A P-521 coordinate is 66 bytes, so the secret buffer is sized to that.
    std::vector<uint8_t> z(66);
    ASSERT_TRUE(key->derive(good, z));

    auto off_curve = good;
    off_curve.back() ^= 0x01;  // Y + 1: not on the curve
    // X = p (all 521 bits set): a coordinate not below the prime.
    auto x_is_p = good;
    x_is_p[1] = 0x01;
    // X sits in bytes 1 to 66; a top byte of 0x01 followed by 65 bytes of 0xFF sets exactly 521
    // bits, 1 plus 65 times 8.
    std::fill(x_is_p.begin() + 2, x_is_p.begin() + 67, 0xFF);
    auto wrong_form = good;
    // The first byte is the point form, and 0x05 is not a form the code accepts.
    wrong_form[0] = 0x05;
    // Each entry must be refused as bad_key, including a well-formed 65-byte P-256 point, whose
    // length does not fit P-521.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> refused = {
        {"Y changed", off_curve},
        {"X is the prime", x_is_p},
        {"unknown point form", wrong_form},
        {"infinity", {0x00}},
        {"empty", {}},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"a P-256 point", std::vector<uint8_t>(65, 0x04)},
    };
    for (const auto& [name, point] : refused)
        EXPECT_EQ(key->derive(point, z).err(), error::bad_key) << name;
    std::vector<uint8_t> short_z(65);
    // The good point with a 65-byte buffer isolates the length check: the buffer is one byte short
    // of the 66-byte secret.
    EXPECT_EQ(key->derive(good, short_z).err(), error::bad_length);
}

TEST(Ecdh, RefusesScalarsOutsideTheGroup) {
    // A zero scalar is refused, and so is a scalar equal to the group order.
    EXPECT_EQ(ecdh_key::from_private(curve::p256, hex("00")).err(), error::bad_key);
    // The order of P-256.
    EXPECT_EQ(
        ecdh_key::from_private(
            curve::p256, hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"))
            .err(),
        error::bad_key);
    // Thirty-three bytes is longer than a P-256 scalar, so the error is bad_length rather than
    // bad_key.
    EXPECT_EQ(ecdh_key::from_private(curve::p256, std::vector<uint8_t>(33, 1)).err(),
              error::bad_length);
}

TEST(Curves, ByTheirDerParameters) {
    // Each argument is DER-encoded: an OBJECT IDENTIFIER tag 06, a length byte, and then the
    // content bytes.
    EXPECT_EQ(curve_of_params(hex("06082A8648CE3D030107")), curve::p256);
    EXPECT_EQ(curve_of_params(hex("06052B81040022")), curve::p384);
    EXPECT_EQ(curve_of_params(hex("06052B81040023")), curve::p521);
    EXPECT_EQ(curve_of_params(hex("06052B8104000A")), std::nullopt);  // secp256k1
    // The length byte says 8 but only 7 content bytes follow, so the encoding is incomplete and no
    // curve is matched.
    EXPECT_EQ(curve_of_params(hex("06082A8648CE3D0301")), std::nullopt);
    EXPECT_EQ(curve_of_params({}), std::nullopt);
}

}  // namespace
}  // namespace halvesta::crypto
