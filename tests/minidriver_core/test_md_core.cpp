// The minidriver's own rules that need no token: the accepted-card table and the version
// negotiation, the one mapping of device results, session PINs, and the name lookups of the
// property table and the user ids.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "minidriver/auth.h"
#include "minidriver/card_table.h"
#include "minidriver/properties.h"
#include "minidriver/results.h"
#include "minidriver/session_pin.h"
#include "minidriver/vendor_context.h"

namespace halvesta::minidriver {
namespace {

const std::vector<uint8_t> token_atr{0x3B, 0x9F, 0x11, 0x81, 0x31, 0xFE, 0x9F, 0x00,
                                     0x6A, 0x50, 0x79, 0x6C, 0x63, 0x6F, 0x72, 0x2D,
                                     0x45, 0x00, 0x00, 0x81, 0x90, 0x00, 0x77};

// The rows show that bytes 17, 18 and 22 are not compared, every other byte is, and the length
// must be exactly the 23 bytes of token_atr.
TEST(card_table, atr_pattern_and_mask) {
    struct row {
        const char* what;
        int flip;  // byte to change; -1 none; -2 drop the last byte; -3 add a byte
        atr_match expected;
    };
    const row rows[] = {
        {"the token's ATR", -1, atr_match::accepted},
        {"byte 17 differs", 17, atr_match::accepted},
        {"byte 18 differs", 18, atr_match::accepted},
        {"byte 22 differs", 22, atr_match::accepted},
        {"byte 16 differs", 16, atr_match::unknown_card},
        {"byte 19 differs", 19, atr_match::unknown_card},
        {"byte 0 differs", 0, atr_match::unknown_card},
        {"22 bytes", -2, atr_match::wrong_length},
        {"24 bytes", -3, atr_match::wrong_length},
    };
    for (const auto& c : rows) {
        auto atr = token_atr;
        // XOR with 0xA5 always changes the byte, because 0xA5 is nonzero.
        if (c.flip >= 0) atr[static_cast<size_t>(c.flip)] ^= 0xA5;
        if (c.flip == -2) atr.pop_back();
        if (c.flip == -3) atr.push_back(0);
        EXPECT_EQ(match_atr(atr), c.expected) << c.what;
    }
    // An empty ATR fails on length.
    EXPECT_EQ(match_atr({}), atr_match::wrong_length);
}

TEST(card_table, version_negotiation) {
    struct row {
        DWORD requested, os_major, expected;
    };
    // Requests below 4 get 0. With OS major 6 or higher, requests from 4 to 6 are kept and
    // anything higher is capped at 6, as in {99, 10, 6}. With OS major 5, every row shown gives 4.
    const row rows[] = {{3, 6, 0}, {0, 6, 0},  {4, 6, 4}, {5, 6, 5}, {6, 6, 6},
                        {7, 6, 6}, {99, 10, 6}, {7, 5, 4}, {5, 5, 4}, {4, 5, 4}};
    for (const auto& c : rows)
        EXPECT_EQ(negotiate_version(c.requested, c.os_major), c.expected)
            << c.requested << " on OS " << c.os_major;
}

// The optional failure set changes only how 0x6A82 and 0x6A81 map. Every code that is not listed
// maps to f_internal_error.
TEST(results, one_mapping_of_device_results) {
    struct row {
        uint32_t rc;
        DWORD plain, file, directory;
    };
    constexpr DWORD internal = sc::f_internal_error;
    const row rows[] = {
        {0, sc::success, sc::success, sc::success},
        {0x6982, sc::w_security_violation, sc::w_security_violation, sc::w_security_violation},
        {0x6A82, internal, sc::e_file_not_found, sc::e_dir_not_found},
        {0x6A89, sc::error_file_exists, sc::error_file_exists, sc::error_file_exists},
        {0x6A81, internal, internal, sc::error_dir_not_empty},
        {0x6985, internal, internal, internal},
        {0x6A84, internal, internal, internal},
        {0x63C3, sc::w_wrong_chv, sc::w_wrong_chv, sc::w_wrong_chv},
        {0x6983, sc::w_chv_blocked, sc::w_chv_blocked, sc::w_chv_blocked},
        {0x6D00, internal, internal, internal},
        {1, internal, internal, internal},
        {3, internal, internal, internal},
        {0x8005, internal, internal, internal},
        {0x80100069, internal, internal, internal},  // a removed card
        {0x6B00, internal, internal, internal},
    };
    for (const auto& c : rows) {
        EXPECT_EQ(scard_result(c.rc), c.plain) << std::hex << c.rc;
        EXPECT_EQ(scard_result(c.rc, file_failures), c.file) << std::hex << c.rc;
        EXPECT_EQ(scard_result(c.rc, directory_failures), c.directory) << std::hex << c.rc;
    }
    // With comm_failures, both 0x6A82 and 0x6F00 map to f_comm_error.
    EXPECT_EQ(scard_result(0x6A82, comm_failures), sc::f_comm_error);
    EXPECT_EQ(scard_result(0x6F00, comm_failures), sc::f_comm_error);
}

TEST(results, only_success_verifies_a_pin) {
    struct row {
        uint32_t rc;
        DWORD expected, tries;
    };
    // For 63Cx and 64Cx the low nibble is the tries left: 0x63C2 gives w_wrong_chv with 2 tries,
    // and a nibble of 0 means blocked.
    const row rows[] = {
        {0, sc::success, 0},
        {0x63C2, sc::w_wrong_chv, 2},
        {0x63CF, sc::w_wrong_chv, 15},
        {0x63C0, sc::w_chv_blocked, 0},
        {0x6983, sc::w_chv_blocked, 0},
        {0x64C3, sc::w_wrong_chv, 3},
        {0x64C0, sc::w_chv_blocked, 0},
        {0x6982, sc::w_security_violation, 0},
        {0x6985, sc::f_internal_error, 0},  // no challenge: no PIN fault, and no success
        {1, sc::f_internal_error, 0},
        {2, sc::f_internal_error, 0},
        {0x8005, sc::f_internal_error, 0},
        {0x80100069, sc::f_internal_error, 0},
        {0x9000, sc::f_internal_error, 0},  // the command layer gives 0 for 9000, never this
    };
    for (const auto& c : rows) {
        // `tries` starts at 77 so the test can see that every result, including the ones without a
        // count, writes it, mostly as 0.
        DWORD tries = 77;
        EXPECT_EQ(pin_result(c.rc, &tries), c.expected) << std::hex << c.rc;
        EXPECT_EQ(tries, c.tries) << std::hex << c.rc;
        // A null tries pointer must give the same result.
        EXPECT_EQ(pin_result(c.rc, nullptr), c.expected);
    }
}

TEST(session_pin, lengths_and_round_trip) {
    std::array<uint8_t, session_key_size> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    struct row {
        size_t pin_length, sealed_length;
    };
    // The sealed length is the PIN padded up to the next multiple of 8, with a whole extra block
    // when the length is already a multiple: 4 gives 8, 8 gives 16, 32 gives 40.
    const row rows[] = {{4, 8}, {7, 8}, {8, 16}, {12, 16}, {16, 24}, {32, 40}};
    for (const auto& c : rows) {
        std::vector<uint8_t> pin(c.pin_length);
        for (size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<uint8_t>('0' + i % 10);
        const auto sealed = seal_session_pin(key, pin);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), c.sealed_length) << c.pin_length;
        EXPECT_EQ(open_session_pin(key, *sealed), pin);
        auto other = key;
        other[0] ^= 0x80;
        const auto wrong = open_session_pin(other, *sealed);
        // A changed key must either fail or give back a different PIN.
        EXPECT_TRUE(!wrong || *wrong != pin);
    }
}

TEST(session_pin, bad_lengths_and_padding_are_refused) {
    std::array<uint8_t, session_key_size> key{};
    key.fill(0x42);
    // Empty input and lengths that are not a multiple of 8, such as 7 and 9, are refused.
    EXPECT_FALSE(open_session_pin(key, {}));
    EXPECT_FALSE(open_session_pin(key, std::vector<uint8_t>(7)));
    EXPECT_FALSE(open_session_pin(key, std::vector<uint8_t>(9)));
    // A block whose plain text ends in 0 or in a value over 8 is no padding.
    const std::vector<uint8_t> eight{'1', '2', '3', '4', '5', '6', '7', '8'};
    auto sealed = seal_session_pin(key, eight);
    ASSERT_TRUE(sealed);
    // Cutting to the first 8 bytes drops the padding block that sealing added for an 8-byte PIN.
    sealed->resize(8);  // only the PIN's block: its last byte '8' (0x38) is no padding
    EXPECT_FALSE(open_session_pin(key, *sealed));
}

TEST(names, property_names_compare_exactly) {
    const char16_t* names[] = {u"Free Space", u"Capabilities", u"Key Sizes", u"Read Only Mode",
                               u"Cache Mode", u"Supports Windows x.509 Enrollment",
                               u"Card Identifier", u"Card Serial Number", u"PIN Information",
                               u"PIN List", u"Authenticated State", u"PIN Strength Verify",
                               u"PIN Strength Change", u"PIN Strength Unblock", u"Parent Window",
                               u"PIN Context String", u"Key Import Support", u"Algorithms"};
    // Each name must resolve to a row with that exact name and a get handler.
    for (const char16_t* n : names) {
        const property_row* row = find_property(n);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, std::u16string_view(n));
        EXPECT_NE(row->get, nullptr);
    }
    // Changing the case, adding a space, giving only a prefix, giving an empty name or using a
    // no-break space each make the lookup miss.
    for (const char16_t* n : {u"free space", u"FREE SPACE", u"Free Space ", u" Free Space",
                              u"Free", u"", u"Free\u00A0Space"})
        EXPECT_EQ(find_property(n), nullptr);
    // Rows without a set handler: the entry point refuses the write.
    EXPECT_EQ(find_property(u"Algorithms")->set, nullptr);
    EXPECT_EQ(find_property(u"Key Import Support")->set, nullptr);
    // A null wide string is treated as an empty view.
    EXPECT_EQ(wide_view(nullptr), std::u16string_view{});
}

TEST(names, user_ids_compare_exactly) {
    EXPECT_EQ(role_of_user_id(u"user"), role_user);
    EXPECT_EQ(role_of_user_id(u"admin"), role_admin);
    // Only the exact lowercase "user" and "admin" match.
    for (const char16_t* n : {u"User", u"ADMIN", u"user ", u"", u"everyone", u"users"})
        EXPECT_FALSE(role_of_user_id(n));
    // In the code shown, the user role uses PIN reference 2 and the admin role uses 1.
    EXPECT_EQ(pin_reference(role_user), 2);
    EXPECT_EQ(pin_reference(role_admin), 1);
}

TEST(names, challenge_size_fallback) {
    // The rows show 0 and 12 falling back to 16, while 8 and 32 are kept.
    EXPECT_EQ(effective_challenge_size(0), 16);
    EXPECT_EQ(effective_challenge_size(12), 16);
    EXPECT_EQ(effective_challenge_size(8), 8);
    EXPECT_EQ(effective_challenge_size(32), 32);
}

}  // namespace
}  // namespace halvesta::minidriver
