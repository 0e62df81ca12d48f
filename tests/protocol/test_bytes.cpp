/*
 * Checks the bounded byte reader, the bounded byte writer and the growable builder. It covers big-
 * and little-endian field order, and it checks that a failed read or write sets a sticky error, so
 * every later call fails too, even one that would fit.
 */
#include <gtest/gtest.h>

#include "protocol/bytes.h"

namespace halvesta::protocol {
namespace {

TEST(ByteReader, ReadsBigAndLittleEndianAndReportsDone) {
    // Eleven bytes are read as 1+2+4+4, so done() holds only after the last byte. The
    // little-endian word takes 08 09 0A 0B and reverses them.
    const uint8_t raw[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    byte_reader r(raw);
    EXPECT_EQ(r.get_u8(), 0x01);
    EXPECT_EQ(r.get_u16be(), 0x0203);
    EXPECT_EQ(r.get_u32be(), 0x04050607u);
    EXPECT_EQ(r.get_u32le(), 0x0B0A0908u);
    EXPECT_TRUE(r.done());
}

TEST(ByteReader, OverrunFailsAndLatches) {
    const uint8_t raw[] = {0x01, 0x02, 0x03};
    byte_reader r(raw);
    EXPECT_EQ(r.get_u16be(), 0x0102);
    EXPECT_EQ(r.get_u16be(), 0);  // one byte left: fails, consumes nothing
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.get_u8(), 0);  // latched even though a byte remains
    EXPECT_FALSE(r.done());
    // A fresh reader over three bytes cannot give four, and it returns an empty span rather than a
    // short one.
    EXPECT_TRUE(byte_reader(raw).get_bytes(4).empty());
}

TEST(ByteReader, HugeLengthDoesNotWrap) {
    const uint8_t raw[] = {0x01, 0x02};
    byte_reader r(raw);
    r.get_u8();
    // From position 1, adding SIZE_MAX to the position would wrap past zero, and the request must
    // still be refused.
    EXPECT_TRUE(r.get_bytes(SIZE_MAX).empty());
    EXPECT_FALSE(r.ok());
}

TEST(ByteReader, LeftoverBytesAreNotDone) {
    const uint8_t raw[] = {0x01, 0x02};
    byte_reader r(raw);
    r.get_u8();
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.done());
    EXPECT_EQ(r.get_rest().size(), 1u);
    EXPECT_TRUE(r.done());
}

TEST(ByteWriter, RefusesWritesThatDoNotFitAndWritesNothing) {
    uint8_t buf[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    byte_writer w(buf);
    EXPECT_TRUE(w.put_u32be(0x01020304));
    // Four of the five bytes are used, so two more do not fit. buf[4] keeps its 0xEE marker, which
    // shows nothing was partly written.
    EXPECT_FALSE(w.put_u16be(0x0506));
    EXPECT_EQ(buf[4], 0xEE);
    EXPECT_FALSE(w.put_u8(0x07));  // latched
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.size(), 4u);
}

TEST(ByteBuilder, AppendsFields) {
    const std::vector<uint8_t> expect = {0x40, 0x00, 0x10, 0x11, 0x09, 0x02,
                                         0x00, 0x00, 0xAB, 0xCD, 0,    0};
    const uint8_t ab[] = {0xAB};
    // The twelve expected bytes are 40 00 10 11 (big-endian), 09 02 00 00 (little-endian), AB, CD
    // and two zeros.
    EXPECT_EQ(byte_builder().u32be(0x40001011).u32le(0x209).bytes(ab).u8(0xCD).zeros(2).take(),
              expect);
}

}  // namespace
}  // namespace halvesta::protocol
