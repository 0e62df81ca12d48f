/*
 * Tests secure messaging both ways. Commands are protected with AES-256-CBC under a zero IV over
 * padded data, followed by a 16-byte CMAC over header, Lc and ciphertext. Answers carry
 * ciphertext, then its CMAC, then the status word. OpenSSL oracles compute the expected CMACs and
 * ciphertexts independently of the code under test. Table-driven tests cover lengths, the switch
 * from short to extended Lc, each error code, and where the MAC and decryption checks apply.
 * Padding always adds 1 to 16 bytes, each equal to the count.
 */
#include <gtest/gtest.h>

#include "protocol/commands.h"
#include "protocol/crypto.h"
#include "protocol/sm.h"
#include "tests/protocol/hex.h"
#include "tests/protocol/openssl_oracle.h"

namespace halvesta::protocol {
namespace {

using test::filled;
using test::hex;

std::vector<uint8_t> vec(std::span<const uint8_t> s) {
    return {s.begin(), s.end()};
}

// The encryption key bytes are 0x40 to 0x5F and the MAC key bytes 0x80 to 0x9F. Since the two keys
// differ, swapping them would break every MAC and decryption check.
channel_keys test_keys() {
    channel_keys k;
    for (size_t i = 0; i < 32; ++i) {
        k.enc[i] = static_cast<uint8_t>(0x40 + i);
        k.mac[i] = static_cast<uint8_t>(0x80 + i);
    }
    return k;
}

// Answer data: ciphertext, its CMAC (computed by OpenSSL), status word.
std::vector<uint8_t> maced_answer(const channel_keys& k, std::vector<uint8_t> ct,
                                  uint16_t sw = 0x9000) {
    // The MAC covers only the ciphertext. join_response appends the status word after it,
    // unprotected.
    auto mac = test::ossl_cmac(k.mac, ct);
    ct.insert(ct.end(), mac.begin(), mac.end());
    return join_response(ct, sw);
}

// Encodes a protected command for the card.
std::vector<uint8_t> wrapped_bytes(const command& plain, const channel_keys& k) {
    // If wrapping or encoding fails, a test failure is recorded and an empty vector is returned,
    // so the caller can carry on.
    auto w = wrap_command(plain, k);
    EXPECT_TRUE(w);
    return w ? encode_command(*w).value_or(std::vector<uint8_t>{}) : std::vector<uint8_t>{};
}

// Lc is the padded data plus the 16-byte MAC. For example, 1 byte pads to 16, so Lc is 32. 224
// bytes pad to 240, so Lc is 256, which no longer fits one byte and forces the extended form. 223
// bytes pad only to 224, so Lc is 240. 300 bytes pad to 304, so Lc is 320.
TEST(WrapCommand, LayoutMacInputAndForm) {
    const auto k = test_keys();
    struct row {
        const char* what;
        command plain;
        size_t lc;  // Lc of the protected command
        bool extended;
        size_t mac_input;  // bytes of the encoded command the MAC covers
        size_t le_field;   // Le bytes after the MAC field
    };
    const std::vector<row> rows = {
        {"case 1, no data: MAC field only",
         make_command(command_id::clear_secure_state, true, {}, {.p1 = 1}), 16, false, 5, 0},
        {"case 2, no data: MAC field only, Le kept",
         make_command(command_id::get_pin_info, true, {}, {.p2 = 2}), 16, false, 5, 1},
        {"1 byte pads to 16", make_command(command_id::verify_pin, true, {0x31}, {.p2 = 2}), 32,
         false, 21, 0},
        {"16 bytes pad to 32", make_command(command_id::verify_pin, true, filled(16), {.p2 = 2}),
         48, false, 37, 0},
        {"223 bytes stay short", make_command(command_id::pub_data, true, filled(223)), 240, false,
         229, 0},
        {"224 bytes reach Lc 256: extended", make_command(command_id::pub_data, true, filled(224)),
         256, true, 247, 0},
        {"extended with Le", make_command(command_id::select_file_by_name, true, filled(300)), 320,
         true, 311, 2},
        {"FormatDevice 275 bytes", make_command(command_id::format_device, true, filled(275)), 304,
         true, 295, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto w = wrap_command(r.plain, k);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->data.size(), r.lc);
        auto raw = encode_command(*w);
        ASSERT_TRUE(raw);
        // An extended Lc is 3 bytes, 0x00 followed by the 16-bit length in big-endian order. A
        // short Lc is one byte.
        const size_t lc_field = r.extended ? 3 : 1;
        ASSERT_EQ(raw->size(), 4 + lc_field + r.lc + r.le_field);
        // MAC input = 4 header bytes + the Lc field + the ciphertext (Lc - 16). That gives Lc - 11
        // in short form and Lc - 9 in extended form, which also checks each row's own figure.
        EXPECT_EQ(r.mac_input, r.extended ? r.lc - 9 : r.lc - 11);
        if (r.extended)
            EXPECT_EQ(vec(std::span(*raw).subspan(4, 3)),
                      (std::vector<uint8_t>{0, static_cast<uint8_t>(r.lc >> 8),
                                            static_cast<uint8_t>(r.lc)}));
        else
            EXPECT_EQ((*raw)[4], r.lc);
        // MAC = CMAC over the command up to the MAC field; Le is not covered.
        const auto mac = vec(std::span(*raw).subspan(r.mac_input, 16));
        EXPECT_EQ(mac, test::ossl_cmac(k.mac, std::span(*raw).first(r.mac_input)));
        // The ciphertext is the padded data under AES-256-CBC, zero IV.
        const auto ct = std::span(*raw).subspan(4 + lc_field, r.lc - 16);
        // Commands without data carry no ciphertext, only the MAC, so the expected plaintext is
        // empty.
        auto expect_plain = r.plain.data.empty() ? std::vector<uint8_t>{} : pad16(r.plain.data);
        // The false argument makes the oracle decrypt with the encryption key.
        EXPECT_EQ(test::ossl_aes256_cbc(k.enc, ct, false), expect_plain);
    }
}

// A command with no data keeps its header with P1 = 1 and P2 = 2, gets Lc 0x10 (the 16-byte MAC
// alone), and the MAC covers just those five bytes. It has no Le.
TEST(WrapCommand, NoDataMacCoversFiveBytes) {
    const auto k = test_keys();
    auto raw = wrapped_bytes(
        make_command(command_id::clear_secure_state, true, {}, {.p1 = 1, .p2 = 2}), k);
    auto expect = hex("84 35 01 02 10");
    const auto mac = test::ossl_cmac(k.mac, expect);
    expect.insert(expect.end(), mac.begin(), mac.end());
    EXPECT_EQ(raw, expect);
}

TEST(WrapCommand, RefusesWhatCannotBeSent) {
    const auto k = test_keys();
    // Padded data and MAC above an extended Lc (65535): 65520 -> 65536 + 16.
    EXPECT_EQ(wrap_command(make_command(command_id::pub_data, true, filled(65520)), k).err(),
              error::invalid_argument);
    // 65500 bytes pad to 65504, plus 16 gives 65520, which fits in an extended Lc.
    auto fits = wrap_command(make_command(command_id::pub_data, true, filled(65500)), k);
    ASSERT_TRUE(fits);
    command bad = make_command(command_id::pub_data, true, filled(4));
    // An apdu_case value outside the enumeration is refused, and so is a negative Le on a valid
    // case.
    bad.kase = static_cast<apdu_case>(7);
    EXPECT_EQ(wrap_command(bad, k).err(), error::invalid_argument);
    bad.kase = apdu_case::auto3;
    bad.le = -5;
    EXPECT_EQ(wrap_command(bad, k).err(), error::invalid_argument);
}

// A status word alone passes without any MAC, but anything between 1 and 15 bytes before the
// status is too short to hold a MAC. In answers, a last padding byte of 0 removes nothing and
// keeps the data. A count above 16, or pad bytes that differ from the count, give bad_padding.
TEST(UnwrapAnswer, AcceptsAndRefuses) {
    const auto k = test_keys();
    auto ct = [&](std::vector<uint8_t> plain) { return test::ossl_aes256_cbc(k.enc, plain, true); };
    std::vector<uint8_t> bad_pad(16, 0x05);
    bad_pad.back() = 0x04;
    std::vector<uint8_t> zero_pad(16, 0xAA);
    zero_pad.back() = 0x00;
    auto mismatch = maced_answer(k, ct(pad16(hex("0102"))));
    // Byte 3 lies inside the ciphertext, so the MAC computed before the flip no longer matches.
    mismatch[3] ^= 0x80;

    struct row {
        const char* what;
        std::vector<uint8_t> raw;
        std::optional<error> err;
        std::vector<uint8_t> data;
        uint16_t sw;
    };
    const std::vector<row> rows = {
        {"status only passes", hex("6982"), std::nullopt, {}, 0x6982},
        {"one byte", hex("90"), error::too_short, {}, 0},
        {"empty", {}, error::too_short, {}, 0},
        {"MAC only: empty data", maced_answer(k, {}), std::nullopt, {}, 0x9000},
        {"data", maced_answer(k, ct(pad16(hex("0102")))), std::nullopt, hex("0102"), 0x9000},
        {"16 bytes of data", maced_answer(k, ct(pad16(filled(16)))), std::nullopt, filled(16),
         0x9000},
        {"last byte 0 removes nothing", maced_answer(k, ct(zero_pad)), std::nullopt, zero_pad,
         0x9000},
        {"status kept with data", maced_answer(k, ct(pad16(hex("01"))), 0x63C2), std::nullopt,
         hex("01"), 0x63C2},
        {"15 bytes", join_response(filled(15), 0x9000), error::too_short, {}, 0},
        {"MAC mismatch", mismatch, error::bad_mac, {}, 0},
        {"wrong key", maced_answer(test_keys(), ct(pad16(hex("01")))), std::nullopt, hex("01"),
         0x9000},
        {"ciphertext not whole blocks", maced_answer(k, filled(8)), error::bad_length, {}, 0},
        {"bad padding", maced_answer(k, ct(bad_pad)), error::bad_padding, {}, 0},
        {"padding above 16",
         maced_answer(k, ct(std::vector<uint8_t>(16, 0x11))),
         error::bad_padding,
         {},
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto a = unwrap_answer(r.raw, k);
        if (r.err) {
            EXPECT_EQ(a.err(), *r.err);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_EQ(a->data, r.data);
        EXPECT_EQ(a->sw, r.sw);
    }
    // A MAC key differing in a single bit must already refuse the answer.
    channel_keys other = k;
    other.mac[0] ^= 1;
    EXPECT_EQ(unwrap_answer(maced_answer(k, ct(pad16(hex("01")))), other).err(), error::bad_mac);
}

// read_answer never fails. Plain answers are split into data and status word. Protected ones are
// unwrapped. Any failure becomes sw_bad_answer with no data. A protected answer read as plain
// returns its ciphertext and MAC as data.
TEST(ReadAnswer, FrameworkAnswerHandling) {
    const auto k = test_keys();
    // A well-formed protected answer: ciphertext of 0x0102, its MAC, then 0x9000.
    const auto good = *wrap_answer(hex("0102"), 0x9000, k);
    auto tampered = good;
    tampered[0] ^= 1;
    struct row {
        const char* what;
        std::vector<uint8_t> raw;
        bool was_protected;
        response_apdu expect;
    };
    const std::vector<row> rows = {
        {"plain answer", hex("0102 9000"), false, {hex("0102"), 0x9000}},
        {"plain status only", hex("6A82"), false, {{}, 0x6A82}},
        {"plain, one byte", hex("90"), false, {{}, sw_bad_answer}},
        {"protected, one byte", hex("90"), true, {{}, sw_bad_answer}},
        {"protected status only", hex("6982"), true, {{}, 0x6982}},
        {"protected answer", good, true, {hex("0102"), 0x9000}},
        {"protected answer tampered", tampered, true, {{}, sw_bad_answer}},
        {"protected answer read as plain",
         good,
         false,
         {vec(std::span(good).first(good.size() - 2)), 0x9000}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(read_answer(r.raw, r.was_protected, k), r.expect);
    }
}

// Every byte of the header, ciphertext and MAC is covered. Lc is skipped because changing it
// changes how the command is parsed.
TEST(UnwrapCommand, ChecksMacBeforeAnything) {
    const auto k = test_keys();
    const auto good = wrapped_bytes(
        make_command(command_id::verify_pin, true, filled(20), {.p1 = 0, .p2 = 2}), k);
    ASSERT_TRUE(unwrap_command(good, k));
    // Any changed byte but Lc (which changes the form) fails the MAC.
    for (size_t i = 0; i < good.size(); ++i) {
        if (i == 4) continue;
        auto bad = good;
        bad[i] ^= 0x01;
        // Flipping bit 0 of CLA could clear the protected-class bit. Setting cla_sm_bit again
        // keeps the command on the unwrap path, so the failure comes from the MAC.
        if (i == 0) bad[0] |= cla_sm_bit;  // keep it a protected command
        EXPECT_EQ(unwrap_command(bad, k).err(), error::bad_mac) << i;
    }
    // Only the last byte of the MAC key differs.
    channel_keys other = k;
    other.mac[31] ^= 1;
    EXPECT_EQ(unwrap_command(good, other).err(), error::bad_mac);
}

// Parsing errors come first: a truncated or inconsistent APDU, or a CLA without the SM bit, gives
// bad_format. The remaining rows have correct MACs, so they get past the MAC check and reach the
// length and padding checks. Unlike answers, commands refuse a padding count of 0.
TEST(UnwrapCommand, MalformedProtectedCommands) {
    const auto k = test_keys();
    // Computes a valid CMAC over header, Lc and ciphertext, so only the check under test can fail.
    auto with_mac = [&](std::vector<uint8_t> header_lc, std::vector<uint8_t> ct) {
        auto input = header_lc;
        input.insert(input.end(), ct.begin(), ct.end());
        auto mac = test::ossl_cmac(k.mac, input);
        input.insert(input.end(), mac.begin(), mac.end());
        return input;
    };
    auto ct = [&](std::vector<uint8_t> plain) { return test::ossl_aes256_cbc(k.enc, plain, true); };
    std::vector<uint8_t> zero_pad(16, 0xAA);
    zero_pad.back() = 0;
    struct row {
        const char* what;
        std::vector<uint8_t> raw;
        error err;
    };
    const std::vector<row> rows = {
        {"not an APDU", hex("84 20 00"), error::bad_format},
        {"Lc mismatch", hex("84 20 00 02 05 01 02"), error::bad_format},
        {"plain CLA", with_mac(hex("80 20 00 02 20"), ct(pad16(hex("01")))), error::bad_format},
        {"no data", hex("84 20 00 02"), error::too_short},
        {"15 bytes", hex("84 20 00 02 0F 000102030405060708090A0B0C0D0E"), error::too_short},
        {"ciphertext not whole blocks", with_mac(hex("84 20 00 02 18"), filled(8)),
         error::bad_length},
        {"padding byte 0", with_mac(hex("84 20 00 02 20"), ct(zero_pad)), error::bad_padding},
        {"padding bytes differ",
         with_mac(hex("84 20 00 02 20"), ct(hex("AAAAAAAAAAAAAAAAAAAAAAAAAAAA0302"))),
         error::bad_padding},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(unwrap_command(r.raw, k).err(), r.err);
    }
}

// The sizes straddle the padding boundaries (15, 16, 17) and the short-to-extended boundary (223,
// 224). clear_secure_state is tried only without data.
TEST(SecureMessaging, HostAndCardRoundTripBothWays) {
    const auto k = test_keys();
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 200u, 223u, 224u, 300u, 1000u}) {
        for (auto id : {command_id::pub_data, command_id::select_file_by_name,
                        command_id::clear_secure_state}) {
            if (id == command_id::clear_secure_state && n) continue;
            SCOPED_TRACE(testing::Message() << n << " bytes, " << command_spec(id).name);
            const auto plain = make_command(id, true, test::random_vector(n), {.p1 = 4, .p2 = 1});
            const auto raw = wrapped_bytes(plain, k);
            auto c = unwrap_command(raw, k);
            ASSERT_TRUE(c);
            EXPECT_EQ(c->cla, plain.cla);
            EXPECT_EQ(c->ins, plain.ins);
            EXPECT_EQ(c->p1, plain.p1);
            EXPECT_EQ(c->p2, plain.p2);
            EXPECT_EQ(c->data, plain.data);
            // Only case-4 commands keep an Le after unwrapping.
            EXPECT_EQ(c->ne != 0, command_spec(id).kase == apdu_case::auto4);
        }
        const auto data = test::random_vector(n);
        auto answer = wrap_answer(data, 0x9000, k);
        ASSERT_TRUE(answer);
        // No data: the status word alone; else padded ciphertext, MAC and status.
        EXPECT_EQ(answer->size(), n == 0 ? 2 : (n / 16 + 1) * 16 + 16 + 2);
        auto back = unwrap_answer(*answer, k);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->data, data);
        EXPECT_EQ(back->sw, 0x9000);
    }
}

// The trailing Le is outside the MAC, so changing it from 0x00 to 0x10 still unwraps, and ne
// becomes 16.
TEST(SecureMessaging, LeIsNotCoveredByTheMac) {
    const auto k = test_keys();
    auto raw =
        wrapped_bytes(make_command(command_id::select_file_by_name, true, hex("01020304")), k);
    ASSERT_EQ(raw.back(), 0x00);
    raw.back() = 0x10;
    auto c = unwrap_command(raw, k);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ne, 16u);
    EXPECT_EQ(c->data, hex("01020304"));
}

}  // namespace
}  // namespace halvesta::protocol
