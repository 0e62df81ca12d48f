// Framing, classes, statuses, secure messaging and power of the card OS.
#include "protocol/cd_area.h"
#include "tests/token/card_fixture.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;

// One raw APDU in hex, with the status word and answer data length the card must return.
struct framing_case {
    const char* name;  // the test's name: stable across builds, a valid identifier
    const char* apdu;
    uint16_t sw;
    size_t data_size;
};

// gtest finds PrintTo by argument-dependent lookup and uses it to show the case in failure output.
void PrintTo(const framing_case& c, std::ostream* os) {
    *os << c.name << ": " << c.apdu;
}

std::string case_name(const ::testing::TestParamInfo<framing_case>& p) {
    return p.param.name;
}

// Each parameter runs on a fresh fixture, so every APDU meets a factory card with no channel and
// no verified PIN.
class framing : public card_test, public ::testing::WithParamInterface<framing_case> {};

// h.raw sends the bytes exactly as given, so malformed framings reach the card unchanged.
TEST_P(framing, answers_with_the_expected_status_and_length) {
    const auto r = h.raw(GetParam().apdu);
    EXPECT_EQ(r.sw, GetParam().sw) << GetParam().apdu;
    EXPECT_EQ(r.data.size(), GetParam().data_size) << GetParam().apdu;
}

// Among the status words: 0x6700 is wrong length, also used when the answer exceeds Le, for
// example 8 health bytes against Le 4. A short Le of 00 means 256. Extended Le 0x0400 asks for
// 1024 bytes, which is allowed only with P1 = 1; with P1 = 0 the limit is 256.
INSTANTIATE_TEST_SUITE_P(
    card, framing,
    ::testing::Values(
        framing_case{"shorter_than_a_header", "00", 0x6700, 0},
        framing_case{"trailing_byte", "80 05 00 00 08 00", 0x6700, 0},
        framing_case{"unknown_class", "12 A4 00 00", 0x6E00, 0},
        framing_case{"unknown_instruction", "80 F7 00 00", 0x6D00, 0},
        framing_case{"asym_sign_in_iso_class", "00 89 01 00 02 45 00 00", 0x6E00, 0},
        framing_case{"key_agreement_never_protected", "84 11 00 00 05 40 00 10 11 00 00", 0x6E00,
                     0},
        framing_case{"challenge_never_protected", "04 84 00 00 10", 0x6E00, 0},
        framing_case{"protected_without_channel",
                     "04 CA 01 01 10 00000000000000000000000000000000 00", 0x6988, 0},
        framing_case{"protected_in_wrong_class",
                     "84 CA 01 01 10 00000000000000000000000000000000 00", 0x6E00, 0},
        framing_case{"instal_pin_unprotected", "80 31 00 00 01 00", 0x6982, 0},
        framing_case{"change_pin_unprotected", "80 33 00 02 01 00", 0x6982, 0},
        framing_case{"unblock_pin_unprotected", "80 34 00 02 01 00", 0x6982, 0},
        framing_case{"health", "80 05 00 00 08", 0x9000, 8},
        framing_case{"health_longer_than_le", "80 05 00 00 04", 0x6700, 0},
        framing_case{"health_without_le", "80 05 00 00", 0x6700, 0},
        framing_case{"health_bad_p1", "80 05 01 00 08", 0x6A86, 0},
        framing_case{"challenge", "00 84 00 00 10", 0x9000, 16},
        framing_case{"challenge_short_le_00_is_256", "00 84 00 00 00", 0x9000, 256},
        framing_case{"challenge_extended_le_bulk", "00 84 01 00 00 04 00", 0x9000, 1024},
        framing_case{"challenge_over_256_bytes", "00 84 00 00 00 04 00", 0x6700, 0},
        framing_case{"challenge_bad_p1", "00 84 02 00 10", 0x6A86, 0},
        framing_case{"challenge_without_le", "00 84 00 00", 0x6700, 0},
        framing_case{"token_information", "00 CA 01 01 00", 0x9000, 128},
        framing_case{"token_information_longer_than_le", "00 CA 01 01 10", 0x6700, 0},
        framing_case{"formatted_flag", "00 CA 01 09 00", 0x9000, 4},
        framing_case{"memory", "00 CA 01 03 00", 0x9000, 10},
        framing_case{"unknown_tag", "00 CA 01 07 00", 0x6A86, 0},
        framing_case{"put_data_only_label", "00 DA 01 02 01 00", 0x6A86, 0},
        framing_case{"label_needs_verified_pin", "00 DA 01 01 04 41424344", 0x6982, 0},
        framing_case{"select_mf", "00 A4 00 00 02 3F 00 00", 0x9000, 21},
        framing_case{"select_mf_without_le", "00 A4 00 00 02 3F 00", 0x9000,
                     0},  // selected, no answer data
        framing_case{"select_answer_longer_than_le", "00 A4 00 00 02 3F 00 10", 0x6700,
                     0},  // 21 bytes
        framing_case{"select_bad_p1", "00 A4 05 00 02 3F 00 00", 0x6A86, 0},
        framing_case{"cd_switch_needs_so", "F0 40 01 00", 0x6982, 0}),
    case_name);

// The card ID file sits under 3F00/2000. Its first 16 bytes must reappear at bytes 96 to 111 of
// the token information. The application directory 4000 does not exist yet, while the formatted
// flag already reads 1.
TEST_F(card_test, factory_token_carries_the_maker_mark_but_no_application) {
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    const auto mark = h.read("cardid", 18, 12);
    ASSERT_EQ(mark.sw, 0x9000);
    EXPECT_EQ(std::string(mark.data.begin(), mark.data.begin() + 7), "quorvex");
    const auto id = h.read("cardid", 0, 16);
    const auto info = h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x01});
    EXPECT_EQ(std::vector<uint8_t>(info.data.begin() + 96, info.data.begin() + 112), id.data);
    EXPECT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x6A82);
    EXPECT_EQ(h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x09}).data, hex("00000001"));
}

// A blank card has no MF, so selecting or creating under it gives 0x6A82. External authentication
// still works with factory keys, and a plain format command succeeds and sets the formatted flag.
TEST_F(card_test, blank_card_has_no_file_system_and_formats_plain) {
    make(true);
    EXPECT_EQ(h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x09}).data, hex("00000000"));
    EXPECT_EQ(h.select_path({0x3F00}), 0x6A82);
    EXPECT_EQ(h.create_dir("root", 0x2000, 0x11, 0x11), 0x6A82);
    EXPECT_EQ(h.external_auth(1), 0x9000);  // factory device keys
    ASSERT_EQ(h.format(), 0x9000);
    EXPECT_EQ(h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x09}).data, hex("00000001"));
}

// On a formatted card, FormatDevice needs both device authentication and secure messaging. Each
// condition alone gives 0x6982. The channel opened before external_auth still serves the final
// command.
TEST_F(card_test, reformatting_needs_device_authentication_and_secure_messaging) {
    const auto data = host::format_data("x", "ID");
    EXPECT_EQ(h.send(command_id::format_device, data).sw, 0x6982);  // formatted: not plain
    ASSERT_EQ(h.open_channel(), 0x9000);
    EXPECT_EQ(h.send_secure(command_id::format_device, data).sw, 0x6982);  // no device auth
    ASSERT_EQ(h.external_auth(1), 0x9000);
    EXPECT_EQ(h.send(command_id::format_device, data).sw, 0x6982);  // authenticated, still plain
    EXPECT_EQ(h.send_secure(command_id::format_device, data).sw, 0x9000);
}

// Each edit is applied to a fresh copy of good. None of the refused commands may leave the card
// formatted, which the last line checks.
TEST_F(card_test, format_device_rejects_malformed_data) {
    make(true);
    auto good = host::format_data("x", "ID");
    struct edit {
        size_t at;
        uint8_t value;
        uint16_t sw;
    };
    const edit edits[] = {
        {0, 'X', 0x6A80},  // magic
        {161, 3, 0x6700},  // MF name length disagrees with the data
        {161, 1, 0x6700},
        {152, 0x00, 0x6A80},  // capacity below the minimum (0x00000000 after the edit below)
        {164, 0x11, 0x6A80},  // credential 1 type not an AES key type
    };
    for (const edit& e : edits) {
        auto d = good;
        d[e.at] = e.value;
        // Also zeroing byte 151 makes the whole capacity field zero, as the comment on that row
        // says.
        if (e.at == 152) d[151] = 0;
        EXPECT_EQ(h.send(command_id::format_device, d).sw, e.sw) << "byte " << e.at;
    }
    good.pop_back();
    EXPECT_EQ(h.send(command_id::format_device, good).sw, 0x6700);
    EXPECT_EQ(h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x09}).data, hex("00000000"));
}

// One bad MAC gives 0x6988 and closes the channel, so later protected commands fail until
// open_channel runs again.
TEST_F(card_test, protected_commands_round_trip_and_a_bad_mac_ends_the_channel) {
    ASSERT_EQ(h.open_channel(), 0x9000);
    const auto info = h.send_secure(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x01});
    EXPECT_EQ(info.sw, 0x9000);
    EXPECT_EQ(info.data.size(), 128u);
    EXPECT_EQ(h.send_secure(command_id::select_file_by_path, hex("3F00 2000")).sw, 0x9000);

    auto c = protocol::make_command(command_id::get_data, true, {}, {.p1 = 0x01, .p2 = 0x01});
    auto raw = h.wrap(c);
    raw[raw.size() - 2] ^= 0x01;  // last MAC byte (Le follows)
    EXPECT_EQ(h.raw(raw).sw, 0x6988);
    // The channel is gone: even a well-formed protected command is refused now.
    EXPECT_EQ(h.send_secure(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x01}).sw, 0x6988);
    ASSERT_EQ(h.open_channel(), 0x9000);
    EXPECT_EQ(h.send_secure(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x01}).sw, 0x9000);
}

// Known and kept: the MAC of a protected command has no counter, so the same bytes are taken
// again for as long as their channel lasts. A new channel ends that: the old bytes fail.
TEST_F(card_test, a_protected_command_replays_within_its_channel_and_not_beyond) {
    // The same wrapped bytes are accepted twice, with identical answers. Once a new channel is
    // open, they give 0x6988.
    format_and_login_so();
    ASSERT_EQ(h.open_channel(), 0x9000);
    const auto raw =
        h.wrap(protocol::make_command(command_id::get_data, true, {}, {.p1 = 0x01, .p2 = 0x01}));
    const auto first = h.raw(raw);
    ASSERT_EQ(first.sw, 0x9000);
    EXPECT_EQ(h.raw(raw).sw, 0x9000);
    EXPECT_EQ(h.raw(raw).data, first.data);
    ASSERT_EQ(h.open_channel(), 0x9000);
    EXPECT_EQ(h.raw(raw).sw, 0x6988);
}

// The same checks run after power_off in round 0 and after reset in round 1. security_state reads
// the second byte of get_data 01 08, or 0xEE when the answer is shorter. Its value of 0 shows the
// verified PINs are gone. The PIN proof built on the earlier challenge is refused because that
// challenge no longer exists.
TEST_F(card_test, power_off_and_reset_clear_the_volatile_state) {
    format_and_login_so();
    ASSERT_EQ(security_state(), 0x10);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
        ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
        ASSERT_EQ(h.open_channel(), 0x9000);
        const auto challenge = h.challenge(16);
        if (round == 0)
            card->power_off();
        else
            card->reset();
        // The next APDU powers the card on afresh.
        EXPECT_EQ(security_state(), 0);
        EXPECT_EQ(
            h.send(command_id::verify_pin, host::pin_proof(user_pin, challenge), {.p2 = 2}).sw,
            0x6985);
        EXPECT_EQ(h.send_secure(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x01}).sw, 0x6988);
        EXPECT_EQ(h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x06}).data,
                  hex("2000"));  // MF again
    }
    EXPECT_TRUE(card->powered());
    EXPECT_EQ(card->atr(),
              hex("3B 9F 11 81 31 FE 9F 00 6A 50 79 6C 63 6F 72 2D 45 00 00 81 90 00 77"));
}

// The CD area takes whole sectors, at most 31 a command, from the user PIN only (the SO alone
// is refused), inside the area only: a command that reaches past the end writes nothing.
TEST_F(card_test, cd_area_takes_whole_sectors_from_the_user_pin_inside_the_area) {
    // This card is built with a 64-sector CD area, which get_data 01 0A reports as 0x00000040.
    card = open_card({"", false, 64}, nullptr);
    ASSERT_NE(card, nullptr);
    // A sector is 2048 bytes. The fill i * 7 + seed makes data with different seeds tell apart.
    auto sectors = [](uint32_t count, uint8_t seed) {
        std::vector<uint8_t> out(count * 2048);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
        return out;
    };
    auto write = [&](uint32_t first, std::span<const uint8_t> bytes) {
        return h.send(command_id::write_cd, protocol::cd_write_request{first, bytes}.encode()).sw;
    };
    auto read = [&](uint32_t first, uint16_t count, uint32_t le = 0) {
        return h.send(command_id::read_cd, protocol::cd_read_request{first, count}.encode(),
                      {.le = static_cast<int32_t>(le)});
    };
    const auto two = sectors(2, 1);
    EXPECT_EQ(write(2, two), 0x6982) << "nobody verified";
    format_and_login_so();
    EXPECT_EQ(write(2, two), 0x6982) << "the SO alone";
    EXPECT_EQ(h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x0A}).data, hex("00000040"));
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    ASSERT_EQ(write(2, two), 0x9000);
    // This reads sectors 1 to 3, 6144 bytes. With Le 2048 the same read gives 0x6700.
    auto back = read(1, 3);
    ASSERT_EQ(back.sw, 0x9000);
    std::vector<uint8_t> want(3 * 2048, 0);  // sector 1 was never written: zeros
    std::copy(two.begin(), two.end(), want.begin() + 2048);
    EXPECT_EQ(back.data, want);
    EXPECT_EQ(read(1, 3, 2048).sw, 0x6700) << "more than Le";

    const auto most = sectors(31, 9);
    // 33 + 31 = 64, so this write ends exactly at the last sector, 63.
    EXPECT_EQ(write(33, most), 0x9000) << "31 sectors up to the last one";
    EXPECT_EQ(read(33, 31).data, most);
    // Sectors 40 to 63 are saved here, so the later read can prove the refused writes changed
    // nothing.
    const auto before = read(40, 24).data;
    struct refused {
        const char* what;
        std::vector<uint8_t> data;
        uint16_t sw;
    };
    // Puts an encoded sector number in front of an arbitrary payload, so byte counts that are not
    // whole sectors can be sent.
    auto with_first = [](uint32_t first, std::vector<uint8_t> bytes, size_t extra = 0) {
        bytes.resize(bytes.size() + extra, 0x77);
        auto d = protocol::cd_write_request{first, {}}.encode();
        d.insert(d.end(), bytes.begin(), bytes.end());
        return d;
    };
    // Payloads that are not whole sectors, or too short to hold a sector number, give 0x6700.
    // Ranges reaching past sector 63 give 0x6B00. For example, first 63 with 2 sectors would need
    // sector 64. Even first 0xFFFFFFFF is refused.
    const refused cases[] = {
        {"31 sectors and a part", with_first(0, sectors(31, 3), 1000), 0x6700},
        {"a part sector", with_first(40, std::vector<uint8_t>(2047, 1)), 0x6700},
        {"no sector", with_first(40, {}), 0x6700},
        {"no sector number", {1, 2}, 0x6700},
        {"past the end", with_first(63, sectors(2, 5)), 0x6B00},
        {"beyond the end", with_first(64, sectors(1, 5)), 0x6B00},
        {"far beyond", with_first(0xFFFFFFFF, sectors(1, 5)), 0x6B00},
    };
    for (const refused& r : cases)
        EXPECT_EQ(h.send(command_id::write_cd, r.data).sw, r.sw) << r.what;
    EXPECT_EQ(read(40, 24).data, before) << "nothing of a refused command was written";
    // A read of sectors 63 and 64 runs past the end. A read of 32 sectors exceeds the 31 allowed
    // per command.
    EXPECT_EQ(read(63, 2).sw, 0x6B00);
    EXPECT_EQ(read(0, 32).sw, 0x6700);

    // Re-formatting keeps the CD content. enable_disable_cd with P1 0 makes get_data 01 04 read
    // zeros, and P1 2 is refused with 0x6A86.
    format_and_login_so();
    EXPECT_EQ(h.send(command_id::enable_disable_cd, {}, {.p1 = 0}).sw, 0x9000);
    EXPECT_EQ(h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x04}).data, hex("00000000"));
    EXPECT_EQ(h.send(command_id::enable_disable_cd, {}, {.p1 = 2}).sw, 0x6A86);
    EXPECT_EQ(read(33, 1).data, std::vector<uint8_t>(most.begin(), most.begin() + 2048))
        << "formatting leaves the CD area as it was";
}

}  // namespace
}  // namespace halvesta::token::testing
