// Answer handling: every parser's lengths and result codes, status words, transport failures.
#include <gtest/gtest.h>

#include "tests/vexaapi/fake_device.h"
#include "tests/vexaapi/test_support.h"
#include "vexaapi/answers.h"
#include "vexaapi/devmgr.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/keypairmgr.h"
#include "vexaapi/pinmgr.h"
#include "vexaapi/sessionkeymgr.h"

namespace halvesta::vexaapi::test {
namespace {

// Each call builds a fresh device holding exactly one queued answer and runs one GetHealthStatus
// through a new manager, so a row's result depends on that single answer alone; a second exchange
// would only get the device's 6F 00.
uint32_t health_with(const std::vector<uint8_t>& raw, std::array<uint8_t, 8>& out) {
    fake_device d;
    d.then(raw);
    return vexaapi_devmgr(d).get_health_status(out);
}

// The answer must carry exactly eight data bytes before its status: seven, nine and none all give
// result 3.
TEST(vexaapi_answers, HealthStatusNeedsExactlyEightBytes) {
    std::array<uint8_t, 8> out{};
    const struct {
        size_t data;
        uint32_t result;
    } rows[] = {{7, 3}, {9, 3}, {0, 3}, {8, 0}};
    // with_sw appends 9000 by default, so these rows differ only in how many 0x42 bytes come
    // before it.
    for (const auto& row : rows)
        EXPECT_EQ(health_with(with_sw(repeat(row.data, 0x42)), out), row.result)
            << row.data << " bytes";
    // out is shared by every row; the last row is the only success, so out ends holding the eight
    // 0x42 bytes it answered.
    EXPECT_EQ(out, (std::array<uint8_t, 8>{0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42}));
}

// A two-byte status other than 9000 becomes the result as it stands, and 61xx is not followed by a
// fetch; anything that cannot be a token status (fewer than two bytes, 0000, 0003, 8005) is
// reported as 0x8005, so it never reads as success or as a local result code.
TEST(vexaapi_answers, StatusWordsAndTransportFailures) {
    std::array<uint8_t, 8> out{};
    const struct {
        const char* what;
        std::vector<uint8_t> raw;
        uint32_t result;
    } rows[] = {
        {"token status passes unchanged", hex("6A 82"), 0x6A82},
        {"63Cx passes unchanged", hex("63 C2"), 0x63C2},
        {"61xx is not fetched", hex("61 08"), 0x6108},
        {"one byte is no status word", hex("90"), 0x8005},
        {"empty answer", {}, 0x8005},
        {"00 00 is no status word (never success)", hex("00 00"), 0x8005},
        {"00 03 is no status word (never a local code)", with_sw(repeat(8, 1), 0x0003), 0x8005},
        {"80 05 is no status word", hex("80 05"), 0x8005},
    };
    // The 0003 row carries eight good data bytes, so its status word alone is what makes it fail.
    for (const auto& row : rows) EXPECT_EQ(health_with(row.raw, out), row.result) << row.what;

    // fail_next keys the failure to the current count of sent commands, and exchange records each
    // command before failing, so on this one reused device each fail_next hits exactly the call
    // after it.
    fake_device d;
    d.fail_next(1);
    EXPECT_EQ(vexaapi_devmgr(d).get_health_status(out), 1u) << "not transmitted";
    d.fail_next(2);
    EXPECT_EQ(vexaapi_devmgr(d).get_health_status(out), 2u) << "no usable answer";
    // 0xFFFFFFFF collapses to 1 like a failed transmit, while the PC/SC code 0x80100069 below is
    // returned unchanged.
    d.fail_next(0xFFFFFFFF);
    EXPECT_EQ(vexaapi_devmgr(d).get_health_status(out), 1u) << "any other device failure";
    d.fail_next(0x80100069);
    EXPECT_EQ(vexaapi_devmgr(d).get_health_status(out), 0x80100069u) << "a PC/SC code is passed on";
}

TEST(vexaapi_answers, ReadBinaryTooLargeForTheCallerCopiesNothing) {
    // Three managers share one device, so the queued answers are consumed in order: 13 bytes for a
    // 12-byte request and buffer, then exactly 12, then only 5.
    fake_device d;
    d.then(with_sw(repeat(13, 0xEE)))
        .then(with_sw(repeat(12, 0xAB)))
        .then(with_sw(repeat(5, 0xCD)));
    std::array<uint8_t, 12> out{};
    size_t length = 99;
    // An over-long answer gives result 3 and leaves both out and length untouched, which is why 99
    // survives.
    EXPECT_EQ(vexaapi_filemgr(d).read("cardid", 18, 12, out, length), 3u);
    EXPECT_EQ(out, (std::array<uint8_t, 12>{}));
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(vexaapi_filemgr(d).read("cardid", 18, 12, out, length), 0u);
    EXPECT_EQ(length, 12u);
    // A shorter answer is accepted, and length reports the 5 bytes actually returned.
    EXPECT_EQ(vexaapi_filemgr(d).read("cardid", 18, 12, out, length), 0u)
        << "fewer bytes than asked";
    EXPECT_EQ(length, 5u);
}

// GetChallenge takes neither 15 nor 17 bytes for a 16-byte request; both fail with 3 without
// touching out, and only the third, exact answer fills it.
TEST(vexaapi_answers, GetChallengeMustBringEveryByteAskedFor) {
    fake_device d;
    d.then(with_sw(repeat(15, 1))).then(with_sw(repeat(17, 1))).then(with_sw(repeat(16, 7)));
    std::array<uint8_t, 16> out{};
    EXPECT_EQ(vexaapi_pinmgr(d).get_challenge(0, out), 3u);
    EXPECT_EQ(vexaapi_pinmgr(d).get_challenge(0, out), 3u);
    EXPECT_EQ(out, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(vexaapi_pinmgr(d).get_challenge(0, out), 0u);
    EXPECT_EQ(out[15], 7);
}

// Unlike the parsers that return 3, a symmetric answer of 32 bytes for a 16-byte buffer gives
// result 1; the next call, answered with exactly 16 bytes, succeeds.
TEST(vexaapi_answers, SymmetricOutputTooLargeGivesOne) {
    fake_device d;
    d.then(with_sw(repeat(32, 1))).then(with_sw(repeat(16, 2)));
    std::array<uint8_t, 16> out{};
    size_t length = 0;
    EXPECT_EQ(vexaapi_sessionkeymgr(d).sym_encrypt_update(repeat(32, 0), out, length), 1u);
    EXPECT_EQ(vexaapi_sessionkeymgr(d).sym_decrypt_final({}, out, length), 0u);
    EXPECT_EQ(length, 16u);
}

TEST(vexaapi_answers, KeyBlockAnswerNeeds148Bytes) {
    std::array<uint8_t, 4> head{};
    std::array<uint8_t, key_block_bytes> block{};
    // A 4-byte head, then 143 bytes of 0x55 and one 0x66: 148 bytes, so block[0] is 0x55 and
    // block[143], the last, is 0x66.
    auto answer = cat({hex("01 02 03 04"), repeat(143, 0x55), hex("66")});
    // One byte short, 147, gives result 3.
    EXPECT_EQ(parse_key_block({0x9000, std::span(answer).first(147)}, head, block), 3u);
    EXPECT_EQ(parse_key_block({0x9000, answer}, head, block), 0u);
    EXPECT_EQ(head, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(block[0], 0x55);
    EXPECT_EQ(block[143], 0x66);
    answer.push_back(0x77);  // bytes beyond 148 are ignored
    EXPECT_EQ(parse_key_block({0x9000, answer}, head, block), 0u);
    // block[143] still holds 0x66, so the extra 0x77 did not shift into the block.
    EXPECT_EQ(block[143], 0x66);
}

TEST(vexaapi_answers, PinInformationAndItsListForm) {
    // The 11-byte record reads as id 00 00 00 02 big-endian, counter 0F, tries 09, the four bytes
    // 01 02 03 04 and must-change 01; the first ten bytes alone give 3.
    const auto record = hex("00 00 00 02 0F 09 01 02 03 04 01");
    vexaapi_pin_info info;
    EXPECT_EQ(parse_pin_info({0x9000, std::span(record).first(10)}, info), 3u);
    ASSERT_EQ(parse_pin_info({0x9000, record}, info), 0u);
    EXPECT_EQ(info.id, 2u);
    EXPECT_EQ(info.counter, 0x0F);
    EXPECT_EQ(info.tries, 9);
    EXPECT_EQ(info.bytes6_9, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(info.must_change, 1);

    // The list form is consecutive 11-byte records; count goes in as the capacity and comes back
    // as the number parsed.
    const auto two = cat({record, hex("00 00 00 03 0A 00 00 00 00 00 00")});
    std::array<uint32_t, 2> ids{};
    std::array<uint8_t, 2> counters{};
    uint32_t count = 2;
    ASSERT_EQ(parse_pin_info_list({0x9000, two}, ids, counters, count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids, (std::array<uint32_t, 2>{2, 3}));
    EXPECT_EQ(counters, (std::array<uint8_t, 2>{0x0F, 0x0A}));
    count = 2;
    // 16 bytes hold one record and 5 bytes of the next, and the partial record fails the whole
    // list rather than being dropped.
    EXPECT_EQ(parse_pin_info_list({0x9000, std::span(two).first(16)}, ids, counters, count), 3u)
        << "partial record";
    // Two records into a one-entry ids span also fail with 3.
    EXPECT_EQ(parse_pin_info_list({0x9000, two}, std::span(ids).first(1), counters, count), 3u)
        << "more than asked";
    // An empty answer is a valid empty list and sets count to 0.
    EXPECT_EQ(parse_pin_info_list({0x9000, {}}, ids, counters, count), 0u);
    EXPECT_EQ(count, 0u);
}

// Each record is a kind byte, a 16-byte zero-padded name, a 2-byte fid and kind-specific bytes: a
// directory is 21 bytes, a binary file 27 with its structure byte at offset 23, structure 0x10
// needs 28, and a 0x30 key file 36; every malformed case gives 4, not 3.
TEST(vexaapi_answers, FileInformationByKindAndStructure) {
    const auto name = cat({ascii("cardid"), repeat(10, 0)});
    const auto dir = cat({hex("00"), ascii("root"), repeat(12, 0), hex("20 00 11 10")});
    const auto binary = cat({hex("01"), name, hex("20 01 AA BB 00 20 00 FF 10 00")});
    const auto data_file = cat({binary, hex("00")});
    // Key file offsets: fid 00 31 at 17, structure 0x30 at 23, 00 00 04 00 at 24 read big-endian
    // as 0x400, 00 03 at 28 as 3, then 01 to 06 from 30, so raw[32] is 03.
    const auto key_file = cat({hex("01"), repeat(16, 0),
                               hex("00 31 AA BB 00 00 30 00 00 04 00 00 03 01 02 03 04 05 06")});
    const struct {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t result;
    } rows[] = {
        {"directory of 21 bytes", dir, 0},
        {"directory of 20 bytes", {dir.begin(), dir.end() - 1}, 4},
        {"binary file of 27 bytes", binary, 0},
        {"binary file of 26 bytes", {binary.begin(), binary.end() - 1}, 4},
        {"file without its structure byte", {binary.begin(), binary.begin() + 23}, 4},
        {"structure 0x10 needs 28",
         [&] {
             auto v = binary;
             // Structure 0x10 on the 27-byte binary record is one byte short.
             v[23] = 0x10;
             return v;
         }(),
         4},
        {"structure 0x10 of 28",
         [&] {
             auto v = data_file;
             // The same structure on the 28-byte record is accepted.
             v[23] = 0x10;
             return v;
         }(),
         0},
        {"key file of 36 bytes", key_file, 0},
        {"key file of 35 bytes", {key_file.begin(), key_file.end() - 1}, 4},
        {"unknown structure",
         [&] {
             auto v = key_file;
             // 0x40 is a structure the parser does not accept, at any length.
             v[23] = 0x40;
             return v;
         }(),
         4},
        {"empty answer", {}, 4},
    };
    for (const auto& row : rows) {
        vexaapi_file_info info;
        EXPECT_EQ(parse_file_info({0x9000, row.data}, info), row.result) << row.what;
    }
    vexaapi_file_info info;
    // Directory fid 20 00 sits at 17 followed by 11 10, so raw[20] is 0x10; the zero padding ends
    // the name string after root.
    ASSERT_EQ(parse_file_info({0x9000, dir}, info), 0u);
    EXPECT_TRUE(info.is_directory());
    EXPECT_STREQ(info.name.data(), "root");
    EXPECT_EQ(info.fid, 0x2000);
    EXPECT_EQ(info.raw[20], 0x10);
    ASSERT_EQ(parse_file_info({0x9000, binary}, info), 0u);
    // size comes from 00 20 at offsets 21 and 22, and raw keeps the trailing FF and 10 at 24 and
    // 25.
    EXPECT_EQ(info.size, 0x20);
    EXPECT_EQ(info.fid, 0x2001);
    EXPECT_EQ(info.raw[24], 0xFF);
    EXPECT_EQ(info.raw[25], 0x10);
    ASSERT_EQ(parse_file_info({0x9000, key_file}, info), 0u);
    EXPECT_EQ(info.structure, 0x30);
    EXPECT_EQ(info.key_value32, 0x400u);
    EXPECT_EQ(info.key_value16, 3u);
    EXPECT_EQ(info.raw[32], 0x03);
    EXPECT_EQ(info.raw_length, 36u);
    // A name filling all 16 bytes has no NUL in the record, yet name still reads as exactly 16
    // characters, so the field has room for a terminator beyond them.
    const auto full_name = cat({hex("00"), repeat(16, 'n'), hex("20 00 11 10")});
    ASSERT_EQ(parse_file_info({0x9000, full_name}, info), 0u);
    EXPECT_EQ(std::string(info.name.data()), std::string(16, 'n'));
    // A non-9000 status is returned as the result even though the data would parse.
    EXPECT_EQ(parse_file_info({0x6A82, dir}, info), 0x6A82u);
}

TEST(vexaapi_answers, PublicKeyExportTurnsTheKeySizeToHostOrder) {
    // The answer is algorithm 40 00 10 00, bytes 07 and 08, the key size 00 00 04 00 (1024)
    // big-endian and 260 key bytes; blob receives size plus key, 264 bytes, with the size
    // rewritten low byte first as 00 04 00 00.
    const auto answer = cat({hex("40 00 10 00 07 08 00 00 04 00"), repeat(260, 0x11)});
    uint32_t alg = 0;
    uint8_t b4 = 0, b5 = 0;
    std::vector<uint8_t> blob(264);
    size_t length = 0;
    ASSERT_EQ(parse_public_key({0x9000, answer}, alg, b4, b5, blob, length), 0u);
    EXPECT_EQ(alg, 0x40001000u);
    EXPECT_EQ(b4, 7);
    EXPECT_EQ(b5, 8);
    EXPECT_EQ(length, 264u);
    EXPECT_EQ(to_hex({blob.begin(), blob.begin() + 4}), to_hex(hex("00 04 00 00")));
    std::vector<uint8_t> small(263);
    // A buffer one byte short of 264 gives 3.
    EXPECT_EQ(parse_public_key({0x9000, answer}, alg, b4, b5, small, length), 3u);
    EXPECT_EQ(parse_public_key({0x9000, std::span(answer).first(5)}, alg, b4, b5, blob, length),
              3u);
    // Nine bytes end one byte before the 4-byte key size is complete; five stop earlier still.
    EXPECT_EQ(parse_public_key({0x9000, std::span(answer).first(9)}, alg, b4, b5, blob, length), 3u)
        << "no key size";
}

TEST(vexaapi_answers, ResultWithHeaderGivesTheCallerTheResultOnly) {
    fake_device d;
    // sign's answer is a 4-byte big-endian header, here 00 00 01 00 = 0x100, then 256 result
    // bytes; the header goes to its own argument and only the 256 bytes reach out.
    d.then(with_sw(cat({hex("00 00 01 00"), repeat(256, 0x5C)})))
        .then(with_sw(hex("00 00 01")))
        .then(with_sw(cat({hex("00 00 00 00"), repeat(257, 1)})));
    std::vector<uint8_t> out(256);
    size_t length = 0;
    uint32_t header = 0;
    ASSERT_EQ(vexaapi_keypairmgr(d).sign(0x31, 0, repeat(32, 1), header, out, length), 0u);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(header, 0x100u);
    EXPECT_EQ(out[255], 0x5C);
    // Three bytes cannot even hold the 4-byte header.
    EXPECT_EQ(vexaapi_keypairmgr(d).asym_crypt(0x31, repeat(128, 1), header, out, length), 3u)
        << "short answer";
    // 4 + 257 bytes leave a 257-byte result for a 256-byte buffer, which gives 3 here, not the 1
    // of the symmetric path.
    EXPECT_EQ(vexaapi_keypairmgr(d).asym_key_operation(0x31, repeat(128, 1), header, out, length),
              3u)
        << "result larger than the buffer";
}

}  // namespace
}  // namespace halvesta::vexaapi::test
