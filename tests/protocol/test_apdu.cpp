/*
 * Tests APDU command encoding and parsing, and response splitting. The encoder is checked against
 * a table of ISO 7816 cases 1 to 4 in short, extended and auto forms. Each row compares
 * `encoded_length`, the buffer and returning `encode_command` overloads, and the expected header,
 * Lc, data and Le bytes, then parses the result back. Table-built commands are matched byte for
 * byte. The parser gets every valid layout, malformed ones, and 500 seeded random commands that
 * must round-trip. Status-word splitting and joining of responses is checked last.
 */
#include <gtest/gtest.h>

#include <random>

#include "protocol/apdu.h"
#include "protocol/commands.h"
#include "tests/protocol/hex.h"

namespace halvesta::protocol {
namespace {

using test::filled;
using test::hex;

// One encoder row: the expected total length or error code, plus the bytes expected between the
// header and the data, and after the data.
struct encode_case {
    const char* what;
    apdu_case kase;
    size_t lc;
    int32_t le;
    int32_t length;              // encoded length or negative framework code
    std::vector<uint8_t> after;  // bytes after the header up to the data (Lc field or Le field)
    std::vector<uint8_t> tail;   // bytes after the data (Le field)
};

TEST(CommandEncode, CasesLcAndLe) {
    // Auto cases stay short while Lc and Le fit one byte, with Le 0 written as 00, and otherwise
    // go extended. For example, Lc 275 gives 00 01 13 after the header, 4 + 3 + 275 = 282 bytes.
    // With Lc 2 and Le 256 the result is 4 + 3 + 2 + 2 = 11 bytes.
    const std::vector<encode_case> cases = {
        {"case 1 header only", apdu_case::case1, 0, 0, 4, {}, {}},
        {"case 1 with data is invalid", apdu_case::case1, 1, 0, encode_invalid, {}, {}},
        {"case 1 with Le is invalid", apdu_case::case1, 0, 5, encode_invalid, {}, {}},
        {"auto 2, Le 0 encodes 00", apdu_case::auto2, 0, 0, 5, {0x00}, {}},
        {"auto 2, Le 8", apdu_case::auto2, 0, 8, 5, {0x08}, {}},
        {"auto 2, Le 255 stays short", apdu_case::auto2, 0, 255, 5, {0xFF}, {}},
        {"auto 2, Le 256 goes extended", apdu_case::auto2, 0, 256, 7, {0x00, 0x01, 0x00}, {}},
        {"auto 2, Le 65536 encodes 00 00", apdu_case::auto2, 0, 65536, 7, {0x00, 0x00, 0x00}, {}},
        {"auto 2 with data is invalid", apdu_case::auto2, 3, 0, encode_invalid, {}, {}},
        {"short 2, Le 256 encodes 00", apdu_case::case2, 0, 256, 5, {0x00}, {}},
        {"short 2, Le 257 is invalid", apdu_case::case2, 0, 257, encode_invalid, {}, {}},
        {"extended 2, Le 0 encodes 00 00", apdu_case::ext2, 0, 0, 7, {0x00, 0x00, 0x00}, {}},
        {"auto 3, Lc 1", apdu_case::auto3, 1, 0, 6, {0x01}, {}},
        {"auto 3, Lc 255 stays short", apdu_case::auto3, 255, 0, 260, {0xFF}, {}},
        {"auto 3, Lc 256 goes extended", apdu_case::auto3, 256, 0, 263, {0x00, 0x01, 0x00}, {}},
        {"auto 3, FormatDevice 275 bytes", apdu_case::auto3, 275, 0, 282, {0x00, 0x01, 0x13}, {}},
        {"auto 3, Lc 65535", apdu_case::auto3, 65535, 0, 65542, {0x00, 0xFF, 0xFF}, {}},
        {"auto 3, Lc 65536 is invalid", apdu_case::auto3, 65536, 0, encode_invalid, {}, {}},
        {"auto 3 without data is invalid", apdu_case::auto3, 0, 0, encode_invalid, {}, {}},
        {"auto 3 with Le is invalid", apdu_case::auto3, 4, 4, encode_invalid, {}, {}},
        {"short 3, Lc 256 is invalid", apdu_case::case3, 256, 0, encode_invalid, {}, {}},
        {"extended 3, Lc 1", apdu_case::ext3, 1, 0, 8, {0x00, 0x00, 0x01}, {}},
        {"auto 4, Le 0", apdu_case::auto4, 5, 0, 11, {0x05}, {0x00}},
        {"auto 4, Lc 255 Le 255 short", apdu_case::auto4, 255, 255, 261, {0xFF}, {0xFF}},
        {"auto 4, Le 256 goes extended",
         apdu_case::auto4,
         2,
         256,
         11,
         {0x00, 0x00, 0x02},
         {0x01, 0x00}},
        {"auto 4, Lc 300 Le 0", apdu_case::auto4, 300, 0, 309, {0x00, 0x01, 0x2C}, {0x00, 0x00}},
        {"auto 4 without data is invalid", apdu_case::auto4, 0, 0, encode_invalid, {}, {}},
        {"extended 4, Le 65537 is invalid", apdu_case::ext4, 1, 65537, encode_invalid, {}, {}},
        {"negative Le is invalid", apdu_case::auto4, 1, -1, encode_invalid, {}, {}},
        {"unknown case", static_cast<apdu_case>(5), 1, 0, encode_invalid, {}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Data bytes count up from 0x10, so each position is distinct; the header 80 42 01 02 is
        // the same for every row.
        command c{tc.kase, 0x80, 0x42, 0x01, 0x02, filled(tc.lc, 0x10), tc.le};
        EXPECT_EQ(encoded_length(c), tc.length);
        // Large enough for the biggest valid row, 65542 bytes, so only invalid rows return an
        // error.
        std::vector<uint8_t> buf(70000, 0xEE);
        const int32_t n = encode_command(c, buf);
        ASSERT_EQ(n, tc.length);
        // An error code from the buffer overload must match an empty result from the returning
        // overload.
        if (n < 0) {
            EXPECT_FALSE(encode_command(c).has_value());
            continue;
        }
        buf.resize(static_cast<size_t>(n));
        EXPECT_EQ(encode_command(c), buf);
        // The header as big-endian 0x80420102, then the length field, the data and any trailing
        // Le.
        const auto expect =
            byte_builder().u32be(0x80420102).bytes(tc.after).bytes(c.data).bytes(tc.tail).take();
        EXPECT_EQ(buf, expect);
        // The card reads back what the host meant.
        auto parsed = parse_command_apdu(buf);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->data, c.data);
    }
}

// A 275-byte auto 3 command needs 282 bytes; one byte short, or an empty span, gives
// `encode_buffer_too_small`.
TEST(CommandEncode, BufferTooSmallAndLengthOnly) {
    command c{apdu_case::auto3, 0x80, 0x02, 0, 0, filled(275), 0};
    std::vector<uint8_t> buf(281);
    EXPECT_EQ(encode_command(c, buf), encode_buffer_too_small);
    buf.resize(282);
    EXPECT_EQ(encode_command(c, buf), 282);
    EXPECT_EQ(encode_command(c, {}), encode_buffer_too_small);
}

// The expected bytes pin each command's CLA, INS and Le. The boolean changes CLA for some commands
// and not others: ClearSecureState gives 84, SymCryptInit stays 80, and InstalPin is 84 even
// without it.
TEST(CommandEncode, TableCommandsEncodeAsTheTokenExpects) {
    struct row {
        const char* what;
        command cmd;
        std::vector<uint8_t> bytes;
    };
    const std::vector<row> rows = {
        {"GetChallenge 255",
         make_command(command_id::get_challenge, false, {}, {.p1 = 0, .le = 255}),
         hex("00 84 00 00 FF")},
        {"GetChallenge 256",
         make_command(command_id::get_challenge, false, {}, {.p1 = 1, .le = 256}),
         hex("00 84 01 00 00 01 00")},
        {"GetHealthStatus", make_command(command_id::get_health_status, false),
         hex("80 05 00 00 08")},
        {"SymEncryptFinal without input", make_command(command_id::sym_encrypt_final, false),
         hex("80 65 00 00 00")},
        {"SymEncryptFinal with input", make_command(command_id::sym_encrypt_final, false, {0xAA}),
         hex("80 65 00 00 01 AA 00")},
        {"SymCryptInit without IV",
         make_command(command_id::sym_crypt_init, true, {}, {.p1 = 2, .p2 = 3}),
         hex("80 63 02 03")},
        {"ClearSecureState protected CLA",
         make_command(command_id::clear_secure_state, true, {}, {.p1 = 1, .p2 = 2}),
         hex("84 35 01 02")},
        {"VerifyPIN plain", make_command(command_id::verify_pin, false, {1, 2}, {.p1 = 0, .p2 = 2}),
         hex("00 20 00 02 02 01 02")},
        {"InstalPin always 84", make_command(command_id::instal_pin, false, {9}),
         hex("84 31 00 00 01 09")},
        {"SecureMessageKAS step 1",
         make_command(command_id::secure_message_kas_begin, true, hex("4000101100")),
         hex("80 11 00 00 05 40 00 10 11 00 00")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(encode_command(r.cmd), r.bytes);
    }
}

// Covers case 1 and both forms of cases 2 to 4. A short Le of 00 means ne 256 and an extended 00
// 00 means 65536, while 01 01 gives 257; re-encoding must give the same bytes, so the extended
// flag is kept.
TEST(CommandParse, AcceptsEveryIsoForm) {
    struct row {
        const char* raw;
        size_t lc;
        uint32_t ne;
        bool extended;
    };
    const std::vector<row> rows = {
        {"80 10 01 02", 0, 0, false},
        {"80 10 01 02 00", 0, 256, false},
        {"80 10 01 02 07", 0, 7, false},
        {"80 10 01 02 02 AA BB", 2, 0, false},
        {"80 10 01 02 02 AA BB 00", 2, 256, false},
        {"80 10 01 02 02 AA BB 10", 2, 16, false},
        {"80 10 01 02 00 00 00", 0, 65536, true},
        {"80 10 01 02 00 01 00", 0, 256, true},
        {"80 10 01 02 00 00 02 AA BB", 2, 0, true},
        {"80 10 01 02 00 00 02 AA BB 00 00", 2, 65536, true},
        {"80 10 01 02 00 00 02 AA BB 01 01", 2, 257, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.raw);
        const auto raw = hex(r.raw);
        auto c = parse_command_apdu(raw);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->cla, 0x80);
        EXPECT_EQ(c->ins, 0x10);
        EXPECT_EQ(c->p1, 0x01);
        EXPECT_EQ(c->p2, 0x02);
        EXPECT_EQ(c->data.size(), r.lc);
        EXPECT_EQ(c->ne, r.ne);
        EXPECT_EQ(c->extended, r.extended);
        EXPECT_EQ(encode_command_apdu(*c), raw);  // re-encodes to the same bytes
    }
}

TEST(CommandParse, RejectsMalformedForms) {
    // Each row breaks one length rule, and the parser must return nothing rather than a partial
    // command.
    const std::vector<const char*> rows = {
        "",
        "80 10 01",
        "80 10 01 02 00 00",                    // 6 bytes: neither short nor extended
        "80 10 01 02 03 AA BB",                 // Lc 3, 2 bytes
        "80 10 01 02 02 AA BB 00 00",           // trailing byte after short Le
        "80 10 01 02 00 00 00 AA",              // extended Lc 0 with data
        "80 10 01 02 00 00 00 00 00",           // extended Lc 0 followed by an extended Le
        "80 10 01 02 00 00 03 AA BB",           // extended Lc 3, 2 bytes
        "80 10 01 02 00 00 02 AA BB 00",        // extended Le needs two bytes
        "80 10 01 02 00 00 02 AA BB 00 00 00",  // trailing byte after extended Le
    };
    for (const char* r : rows) {
        SCOPED_TRACE(r);
        EXPECT_FALSE(parse_command_apdu(hex(r)).has_value());
    }
}

TEST(CommandParse, RandomCommandsRoundTrip) {
    // The fixed seed makes the 500 shapes the same on every run.
    std::mt19937 rng(7);  // deterministic shapes; contents do not matter
    for (int i = 0; i < 500; ++i) {
        command_apdu c;
        c.cla = static_cast<uint8_t>(rng());
        c.ins = static_cast<uint8_t>(rng());
        c.extended = rng() % 2;
        const size_t max_lc = c.extended ? 700 : 255;
        c.data = filled(rng() % (max_lc + 1), static_cast<uint8_t>(rng()));
        const uint32_t max_ne = c.extended ? 65536 : 256;
        // About a third of commands get no Le; the others take 1 to 256 in short form or 1 to
        // 65536 in extended form.
        c.ne = rng() % 3 == 0 ? 0 : 1 + static_cast<uint32_t>(rng() % max_ne);
        // Extended with no data and ne 0 is a form that `encoded_size` rejects (see
        // NotEncodableForms), so ne is raised to 1.
        if (c.extended && c.data.empty() && c.ne == 0) c.ne = 1;
        auto raw = encode_command_apdu(c);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->size(), encoded_size(c));
        // Whole-command equality, including the extended flag, shows the shape survives the round
        // trip.
        EXPECT_EQ(parse_command_apdu(*raw), c);
    }
}

// `encoded_size` returns 0 for forms that cannot be written: short with 256 data bytes or ne 257,
// extended with neither data nor ne, and ne above 65536.
TEST(CommandApdu, NotEncodableForms) {
    EXPECT_EQ(encoded_size(command_apdu{0, 1, 2, 3, filled(256), 0, false}), 0u);
    EXPECT_EQ(encoded_size(command_apdu{0, 1, 2, 3, {}, 257, false}), 0u);
    EXPECT_EQ(encoded_size(command_apdu{0, 1, 2, 3, {}, 0, true}), 0u);
    EXPECT_EQ(encoded_size(command_apdu{0, 1, 2, 3, {}, 65537, true}), 0u);
    EXPECT_FALSE(encode_command_apdu(command_apdu{0, 1, 2, 3, {}, 0, true}).has_value());
}

// `split_response` needs at least two bytes; the last two are the status word and the rest is
// data, so 6982 alone gives empty data.
TEST(Response, SplitAndJoin) {
    EXPECT_FALSE(split_response(hex("90")).has_value());
    EXPECT_FALSE(split_response({}).has_value());
    EXPECT_EQ(split_response(hex("6982")), (response_apdu{{}, 0x6982}));
    EXPECT_EQ(split_response(hex("0102 9000")), (response_apdu{{1, 2}, 0x9000}));
    // `join_response` appends the status word big-endian, so 0x63C2 becomes 63 C2.
    EXPECT_EQ(join_response(hex("0102"), 0x63C2), hex("0102 63C2"));
}

}  // namespace
}  // namespace halvesta::protocol
