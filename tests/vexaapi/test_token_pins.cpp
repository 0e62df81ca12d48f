// Against the token: PINs proven, changed, blocked and unblocked both ways, with the tries the
// token reports; the user PIN set without the old one.
#include "tests/vexaapi/token_fixture.h"

namespace halvesta::vexaapi::test {
namespace {

using vexaapi_token_pins = token_test;

// Turns both PINs from text into bytes and passes the tries pointer on to vexaapi_change_pin_text.
uint32_t change(device_base* dev, uint8_t id, std::string_view from, std::string_view to,
                uint32_t* tries) {
    const auto a = bytes_of(from);
    const auto b = bytes_of(to);
    return vexaapi_change_pin_text(dev, id, a.data(), static_cast<uint32_t>(a.size()), b.data(),
                                   static_cast<uint32_t>(b.size()), tries);
}

vexaapi_pin_info info_of(device_base* dev, uint8_t id) {
    vexaapi_pin_info info;
    EXPECT_EQ(vexaapi_get_pin_info(dev, id, &info), 0u);
    return info;
}

TEST_F(vexaapi_token_pins, VerifyAndChangeWithTheRightTries) {
    // 99 is a marker value: a successful verify must leave tries unchanged.
    uint32_t tries = 99;
    EXPECT_EQ(verify(2, user_pin, &tries), 0u);
    EXPECT_EQ(tries, 99u);
    // For a wrong PIN the low nibble of the status equals the tries left. Here 0x63C9 means 9,
    // that is user_tries minus 1.
    EXPECT_EQ(verify(2, "00000000", &tries), 0x63C9u);
    EXPECT_EQ(tries, 9u);
    EXPECT_EQ(info_of(dev, 2).tries, 9);
    EXPECT_EQ(verify(2, user_pin, &tries), 0u);
    // A right proof puts the count back to user_tries.
    EXPECT_EQ(info_of(dev, 2).tries, user_tries) << "a right proof gives the try back";
    // must_change comes from the 1 that format() passes when it installs PIN 2.
    EXPECT_EQ(info_of(dev, 2).must_change, 1);

    // A wrong old PIN in a change also costs a try. The secure messaging flag is back at 0
    // afterwards.
    EXPECT_EQ(change(dev, 2, "11111111", "24682468", &tries), 0x63C9u);
    EXPECT_EQ(tries, 9u);
    EXPECT_EQ(device::vexaapi_secure_messaging(), 0);
    ASSERT_EQ(change(dev, 2, user_pin, "24682468", &tries), 0u);
    EXPECT_EQ(info_of(dev, 2).must_change, 0);
    EXPECT_EQ(verify(2, "24682468"), 0u);
    EXPECT_EQ(verify(2, user_pin), 0x63C9u);

    // Protected verification when the flag is set.
    ASSERT_EQ(vexaapi_open_secure_channel(dev), 0u);
    {
        const device::secure_messaging_scope sm;
        EXPECT_EQ(verify(2, "24682468"), 0u);
    }

    // count goes in as the capacity of both arrays and comes back as 2, with ids 1 and 2.
    uint32_t count = 2;
    std::array<uint32_t, 2> ids{};
    std::array<uint8_t, 2> counters{};
    ASSERT_EQ(vexaapi_list_pin_info(dev, 1, &count, ids.data(), counters.data()), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids, (std::array<uint32_t, 2>{1, 2}));
}

TEST_F(vexaapi_token_pins, BlockedUserPinUnblockedWithTheSoPin) {
    uint32_t tries = 0;
    // left runs from 9 down to 1, and each wrong verify returns 0x63C0 plus left.
    for (unsigned left = user_tries - 1; left > 0; --left) {
        ASSERT_EQ(verify(2, "00000000", &tries), 0x63C0u + left);
        EXPECT_EQ(tries, left);
    }
    // The tenth wrong try returns 0x63C0. After that, even the right PIN gets 0x6983 and zero
    // tries.
    EXPECT_EQ(verify(2, "00000000", &tries), 0x63C0u);
    EXPECT_EQ(verify(2, user_pin, &tries), 0x6983u) << "blocked: even the right PIN fails";
    EXPECT_EQ(tries, 0u);

    const auto so = bytes_of(so_pin);
    const auto bad = bytes_of("99999999");
    const auto fresh = bytes_of("13571357");
    // A wrong SO PIN costs an SO try: 0x63C0 + 14 = 0x63CE.
    EXPECT_EQ(vexaapi_unblock_pin_with_so(dev, bad.data(), 8, fresh.data(), 8, &tries),
              0x63C0u + so_tries - 1);
    EXPECT_EQ(tries, so_tries - 1u);
    // The unblock sets the new PIN and restores the full user_tries, and the secure messaging flag
    // ends at 0.
    ASSERT_EQ(vexaapi_unblock_pin_with_so(dev, so.data(), 8, fresh.data(), 8, &tries), 0u);
    EXPECT_EQ(device::vexaapi_secure_messaging(), 0);
    EXPECT_EQ(verify(2, "13571357", &tries), 0u);
    EXPECT_EQ(info_of(dev, 2).tries, user_tries);
}

TEST_F(vexaapi_token_pins, UnblockWithACodeAnsweringTheTokensChallenge) {
    // user_tries wrong proofs are enough to block the user PIN.
    for (unsigned i = 0; i < user_tries; ++i) verify(2, "00000000");
    ASSERT_EQ(verify(2, user_pin), 0x6983u);

    // A remote party that knows the SO PIN answers the challenge shown to the user.
    std::array<uint8_t, 16> challenge{};
    ASSERT_EQ(vexaapi_get_challenge(dev, 16, challenge.data()), 0u);
    const auto so = bytes_of(so_pin);
    // prove_pin makes the 16-byte code from the SO PIN and the challenge. The unblock leaves value
    // untouched at 99.
    const auto code = prove_pin(so, challenge).value();
    const auto fresh = bytes_of("11223344");
    uint32_t value = 99;
    ASSERT_EQ(vexaapi_unblock_pin_with_code(dev, code.data(), 16, fresh.data(), 8, &value), 0u);
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(verify(2, "11223344"), 0u);

    // A stale code no longer answers: the challenge was used.
    EXPECT_NE(vexaapi_unblock_pin_with_code(dev, code.data(), 16, fresh.data(), 8, &value), 0u);
}

TEST_F(vexaapi_token_pins, UserPinSetWithoutTheOldOneNeedsTheSo) {
    const auto fresh = bytes_of("55556666");
    // This works because format() leaves the SO verified. The PIN it sets is marked as needing a
    // change.
    ASSERT_EQ(vexaapi_set_user_pin(dev, fresh.data(), 8), 0u);
    EXPECT_EQ(device::vexaapi_secure_messaging(), 0);
    EXPECT_EQ(verify(2, "55556666"), 0u);
    EXPECT_EQ(info_of(dev, 2).must_change, 1);

    // After the clear, nobody is verified and the same call returns 0x6982.
    ASSERT_EQ(vexaapi_clear_secure_state(dev, 0, 0), 0u);
    EXPECT_EQ(vexaapi_set_user_pin(dev, fresh.data(), 8), 0x6982u)
        << "device key alone is not enough";
    // A wrong SO PIN now reports so_tries - 1 = 14.
    EXPECT_EQ(verify(1, "wrong so"), 0x63C0u + so_tries - 1);
}

}  // namespace
}  // namespace halvesta::vexaapi::test
