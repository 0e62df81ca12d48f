// The key blob codec: layouts, byte order of the key size, exact lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "protocol/key_blob.h"

namespace halvesta::protocol {
namespace {

// Fills the array with start, start+1, and so on. The counter has the type of start, so values
// wrap after 255. Each field in the samples begins at a different value, which lets the offset
// checks tell the fields apart.
template <class A>
void fill_counting(A& a, uint8_t start) {
    std::iota(a.begin(), a.end(), start);
}

rsa_public_blob sample_rsa_public() {
    rsa_public_blob b;
    b.key_bits = 2048;
    fill_counting(b.modulus, 1);
    b.exponent = {0, 1, 0, 1};
    return b;
}

rsa_private_blob sample_rsa_private() {
    rsa_private_blob b;
    b.key_bits = 1024;
    fill_counting(b.private_exponent, 2);
    fill_counting(b.prime1, 3);
    fill_counting(b.prime2, 4);
    fill_counting(b.exponent1, 5);
    fill_counting(b.exponent2, 6);
    fill_counting(b.coefficient, 7);
    return b;
}

ec_public_blob sample_ec_public() {
    ec_public_blob b;
    b.key_bits = 521;
    fill_counting(b.x, 8);
    fill_counting(b.y, 9);
    return b;
}

ec_private_blob sample_ec_private() {
    ec_private_blob b;
    b.key_bits = 256;
    fill_counting(b.value, 10);
    return b;
}

// Named offsets, checked against hand-placed bytes of each field.
TEST(KeyBlob, FieldsSitAtTheirOffsets) {
    // Wire order stores the key size big-endian: 2048 is 0x00000800, so the first four bytes are
    // 00 00 08 00.
    const auto rsa = encode_rsa_public_blob(sample_rsa_public(), key_size_order::wire);
    EXPECT_EQ((std::vector<uint8_t>{rsa.begin(), rsa.begin() + 4}),
              (std::vector<uint8_t>{0, 0, 8, 0}));
    // The modulus was filled counting from 1, so its first byte is 1 only if the field starts at
    // the named offset.
    EXPECT_EQ(rsa[rsa_public_layout::modulus], 1);
    // The sample exponent is 00 01 00 01, so the byte after the field's start is the first 1 the
    // check can see.
    EXPECT_EQ(rsa[rsa_public_layout::exponent + 1], 1);

    // These expectations assume a little-endian host: in host order 1024 (0x400) is stored as 00
    // 04 00 00.
    const auto pri = encode_rsa_private_blob(sample_rsa_private(), key_size_order::host);
    EXPECT_EQ((std::vector<uint8_t>{pri.begin(), pri.begin() + 4}),
              (std::vector<uint8_t>{0, 4, 0, 0}));
    EXPECT_EQ(pri[rsa_private_layout::private_exponent], 2);
    EXPECT_EQ(pri[rsa_private_layout::prime1], 3);
    EXPECT_EQ(pri[rsa_private_layout::prime2], 4);
    EXPECT_EQ(pri[rsa_private_layout::exponent1], 5);
    EXPECT_EQ(pri[rsa_private_layout::exponent2], 6);
    EXPECT_EQ(pri[rsa_private_layout::coefficient], 7);
    // Every byte from the reserved offset to the end of the encoded array must be zero.
    EXPECT_TRUE(std::all_of(pri.begin() + rsa_private_layout::reserved, pri.end(),
                            [](uint8_t v) { return v == 0; }));

    // 521 is 0x209, so wire order gives 00 00 02 09.
    const auto ecp = encode_ec_public_blob(sample_ec_public(), key_size_order::wire);
    EXPECT_EQ((std::vector<uint8_t>{ecp.begin(), ecp.begin() + 4}),
              (std::vector<uint8_t>{0, 0, 2, 9}));
    EXPECT_EQ(ecp[ec_public_layout::x], 8);
    EXPECT_EQ(ecp[ec_public_layout::y], 9);
    EXPECT_TRUE(std::all_of(ecp.begin() + ec_public_layout::reserved, ecp.end(),
                            [](uint8_t v) { return v == 0; }));

    // 256 is 0x100, stored in host order as 00 01 00 00.
    const auto ecs = encode_ec_private_blob(sample_ec_private(), key_size_order::host);
    EXPECT_EQ((std::vector<uint8_t>{ecs.begin(), ecs.begin() + 4}),
              (std::vector<uint8_t>{0, 1, 0, 0}));
    EXPECT_EQ(ecs[ec_private_layout::value], 10);
}

// Each layout: round trip in both orders, the key size read back in the other order is
// byte-reversed, and every length but the exact one is refused.
template <class Blob, size_t N>
struct codec {
    // N is the exact encoded length. encode returns a fixed-size array, while decode takes any
    // span so the test can hand it other lengths.
    std::array<uint8_t, N> (*encode)(const Blob&, key_size_order);
    result<Blob> (*decode)(std::span<const uint8_t>, key_size_order);
    Blob sample;
};

template <class Blob, size_t N>
void check_codec(const codec<Blob, N>& c) {
    for (auto order : {key_size_order::wire, key_size_order::host}) {
        const auto bytes = c.encode(c.sample, order);
        auto back = c.decode(bytes, order);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, c.sample);

        const auto other =
            order == key_size_order::wire ? key_size_order::host : key_size_order::wire;
        auto swapped = c.decode(bytes, other);
        ASSERT_TRUE(swapped.ok());
        // Reading the size field in the other order reverses its four bytes: 2048 (0x00000800)
        // comes back as 0x00080000.
        EXPECT_EQ(swapped->key_bits, __builtin_bswap32(c.sample.key_bits));

        // One byte too many gives bad_length. Zero bytes, 3 bytes (fewer than the four-byte key
        // size) and N-1 bytes all give too_short.
        std::vector<uint8_t> longer(bytes.begin(), bytes.end());
        longer.push_back(0);
        EXPECT_EQ(c.decode(longer, order).err(), error::bad_length);
        for (size_t len : {size_t{0}, size_t{3}, N - 1})
            EXPECT_EQ(c.decode(std::span(bytes).first(len), order).err(), error::too_short) << len;
    }
}

TEST(KeyBlob, EachLayoutRoundTripsAndRefusesOtherLengths) {
    check_codec(codec<rsa_public_blob, rsa_public_layout::size>{
        encode_rsa_public_blob, decode_rsa_public_blob, sample_rsa_public()});
    check_codec(codec<rsa_private_blob, rsa_private_layout::size>{
        encode_rsa_private_blob, decode_rsa_private_blob, sample_rsa_private()});
    check_codec(codec<ec_public_blob, ec_public_layout::size>{
        encode_ec_public_blob, decode_ec_public_blob, sample_ec_public()});
    check_codec(codec<ec_private_blob, ec_private_layout::size>{
        encode_ec_private_blob, decode_ec_private_blob, sample_ec_private()});
}

TEST(KeyBlob, ExportAnswerFollowsTheAlgorithm) {
    const export_public_answer rsa{alg::rsa1024, 0, 3, sample_rsa_public()};
    const export_public_answer ec{alg::ec521, 7, 9, sample_ec_public()};
    for (const auto& a : {rsa, ec}) {
        const auto bytes = encode_export_public_answer(a, key_size_order::wire);
        // The first byte is 0x40 for both algorithms.
        EXPECT_EQ(bytes[0], 0x40);
        // byte5 of each answer lands at its named offset: 3 for the RSA answer, 9 for the EC one.
        EXPECT_EQ(bytes[export_public_layout::byte5], a.byte5);
        auto back = decode_export_public_answer(bytes, key_size_order::wire);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, a);
        // One byte short or long is not a blob of the algorithm's layout.
        EXPECT_FALSE(decode_export_public_answer(std::span(bytes).first(bytes.size() - 1),
                                                 key_size_order::wire)
                         .ok());
        auto longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(decode_export_public_answer(longer, key_size_order::wire).ok());
    }
    // An RSA blob under an EC algorithm (and the reverse) has the wrong length.
    auto mixed = encode_export_public_answer(rsa, key_size_order::wire);
    // Changing byte 3 makes the decoder expect the other family's layout, which the RSA-sized
    // bytes do not fit. The value 0x05 is refused as invalid_argument instead.
    mixed[3] = 0x10;
    EXPECT_EQ(decode_export_public_answer(mixed, key_size_order::wire).err(), error::bad_length);
    mixed[3] = 0x05;
    EXPECT_EQ(decode_export_public_answer(mixed, key_size_order::wire).err(),
              error::invalid_argument);
    // Five bytes are too few to decode at all.
    EXPECT_EQ(decode_export_public_answer(std::span(mixed).first(5), key_size_order::wire).err(),
              error::too_short);
}

TEST(KeyBlob, RightAlignDropsLeadingZerosAndRefusesOverflow) {
    // The field starts as 9s, so the result shows that a successful call overwrites every byte,
    // including the new leading zero.
    std::array<uint8_t, 4> field{9, 9, 9, 9};
    const std::array<uint8_t, 5> padded{0, 0, 0, 1, 2};
    // Once its leading zeros are dropped, the five-byte value has two significant bytes. They go
    // to the right end of the field, and the bytes before them become zero.
    ASSERT_TRUE(right_align(field, padded));
    EXPECT_EQ(field, (std::array<uint8_t, 4>{0, 0, 1, 2}));
    const std::array<uint8_t, 5> wide{1, 0, 0, 0, 0};
    // Five significant bytes cannot fit in four, so the call fails and the field keeps its
    // previous contents.
    EXPECT_FALSE(right_align(field, wide));
    EXPECT_EQ(field, (std::array<uint8_t, 4>{0, 0, 1, 2}));
    // An all-zero value strips to nothing.
    EXPECT_TRUE(strip_leading_zeros(std::array<uint8_t, 3>{}).empty());
}

}  // namespace
}  // namespace halvesta::protocol
