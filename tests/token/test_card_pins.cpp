// PINs, device keys and the security state.
#include "tests/token/card_fixture.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;

class pin_test : public card_test {
protected:
    void SetUp() override {
        card_test::SetUp();
        ASSERT_EQ(h.format(so_pin, user_pin, 15, 3), 0x9000);
        clear(0);
        ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    }
    uint16_t clear(uint8_t mask) { return h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = mask}).sw; }
    std::vector<uint8_t> info(uint8_t id) { return h.send(command_id::get_pin_info, {}, {.p1 = 0, .p2 = id}).data; }
};

TEST_F(pin_test, wrong_pins_count_down_to_blocked_and_the_so_unblocks) {
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C2);
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C1);
    EXPECT_EQ(h.verify_pin(2, user_pin), 0x9000);  // a right PIN gives the tries back
    EXPECT_EQ(info(2)[5], 3);
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C2);
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C1);
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C0);
    EXPECT_EQ(h.verify_pin(2, user_pin), 0x6983);  // blocked, even with the right PIN
    EXPECT_EQ(security_state(), 0);

    EXPECT_EQ(h.unblock_pin(2, "wrong-so", "newuser1"), 0x63CE);  // costs the SO a try
    EXPECT_EQ(h.unblock_pin(1, so_pin, "newso123"), 0x6A86);      // nothing unblocks the SO
    EXPECT_EQ(h.unblock_pin(2, so_pin, "newuser1"), 0x9000);
    EXPECT_EQ(info(1)[5], 15);
    EXPECT_EQ(h.verify_pin(2, user_pin), 0x63C2);
    EXPECT_EQ(h.verify_pin(2, "newuser1"), 0x9000);
    EXPECT_EQ(info(2)[10], 1);  // a value set by someone else must be changed
    EXPECT_EQ(h.change_pin(2, "newuser1", "newuser2"), 0x9000);
    EXPECT_EQ(info(2)[10], 0);
    EXPECT_EQ(h.change_pin(2, "newuser1", "newuser3"), 0x63C2);
    EXPECT_EQ(h.verify_pin(2, "newuser2"), 0x9000);
}

TEST_F(pin_test, a_challenge_serves_one_proof) {
    const auto challenge = h.challenge(16);
    const auto proof = host::pin_proof(user_pin, challenge);
    EXPECT_EQ(h.send(command_id::verify_pin, proof, {.p2 = 2}).sw, 0x9000);
    EXPECT_EQ(h.send(command_id::verify_pin, proof, {.p2 = 2}).sw, 0x6985);
    const auto wide = h.challenge(32);
    EXPECT_EQ(h.send(command_id::verify_pin, host::pin_proof(user_pin, wide), {.p2 = 2}).sw, 0x9000);
    h.challenge(16);
    EXPECT_EQ(h.send(command_id::verify_pin, hex("00112233"), {.p2 = 2}).sw, 0x6700);
    EXPECT_EQ(info(2)[5], 3);  // malformed proofs cost no try
    h.challenge(16);
    EXPECT_EQ(h.send(command_id::verify_pin, std::vector<uint8_t>(16), {.p2 = 9}).sw, 0x63C0 | 0);  // key credential
    EXPECT_EQ(h.send(command_id::verify_pin, std::vector<uint8_t>(16), {.p2 = 77}).sw, 0x6A82);
}

TEST_F(pin_test, unload_pin_needs_the_so_not_the_device_key) {
    ASSERT_EQ(h.external_auth(3), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    EXPECT_EQ(h.send_secure(command_id::unload_pin, bytes_of("setbyso1"), {.p2 = 2}).sw, 0x6982);
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    EXPECT_EQ(h.send_secure(command_id::unload_pin, bytes_of("setbyso1"), {.p2 = 2}).sw, 0x9000);
    EXPECT_EQ(h.send_secure(command_id::unload_pin, {}, {.p2 = 2}).sw, 0x6700);
    EXPECT_EQ(h.send_secure(command_id::unload_pin, std::vector<uint8_t>(33, 'a'), {.p2 = 2}).sw, 0x6A80);
    EXPECT_EQ(h.verify_pin(2, "setbyso1"), 0x9000);
}

TEST_F(pin_test, security_state_follows_verification_and_clear_masks) {
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    ASSERT_EQ(h.external_auth(3), 0x9000);
    auto state = [&] { return h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x08}).data; };
    EXPECT_EQ(state(), hex("00 11 04 00"));
    EXPECT_EQ(clear(0x01), 0x9000);
    EXPECT_EQ(state(), hex("00 10 04 00"));
    EXPECT_EQ(clear(0x10), 0x9000);
    EXPECT_EQ(state(), hex("00 00 04 00"));
    EXPECT_EQ(clear(0x00), 0x9000);
    EXPECT_EQ(state(), hex("00 00 00 00"));
    EXPECT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 1, .p2 = 0}).sw, 0x6A86);
}

TEST_F(pin_test, pin_information_single_and_list) {
    EXPECT_EQ(info(2), hex("00000002 03 03 82 01 FF FF 01"));
    EXPECT_EQ(info(1), hex("00000001 0F 0F 82 10 FF FF 00"));
    EXPECT_EQ(h.send(command_id::get_pin_info, {}, {.p1 = 0, .p2 = 11}).sw, 0x6A82);
    const auto list = h.send(command_id::get_pin_info_list, {}, {.p1 = 8, .p2 = 3});
    ASSERT_EQ(list.sw, 0x9000);
    ASSERT_EQ(list.data.size(), 8u * 11);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(list.data[i * 11 + 3], 3 + i);
        EXPECT_EQ(list.data[i * 11 + 6], 0x84);
    }
    // At the MF, ids 1 to 3 are the device keys.
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    EXPECT_EQ(info(2), hex("00000002 10 10 86 00 FF FF 00"));
}

TEST_F(pin_test, installing_credentials_needs_authority_and_a_free_id) {
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    auto instal = [&](uint8_t id) {
        protocol::byte_builder d;
        d.u8(id).u32be(0x40002000).u8(0x82).u8(5).u8(5).bytes(bytes_of("abcdefgh")).zeros(24);
        d.u8(0xFF).u8(0xFF).u8(0).u8(0x02);
        return h.send_secure(command_id::instal_pin, d.take()).sw;
    };
    EXPECT_EQ(instal(11), 0x6982);
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    EXPECT_EQ(instal(2), 0x6A89);
    EXPECT_EQ(instal(11), 0x9000);
    EXPECT_EQ(h.verify_pin(11, "abcdefgh"), 0x9000);
    EXPECT_EQ(security_state() & 0x02, 0x02);
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    EXPECT_EQ(instal(12), 0x6985);  // not at the MF, where the device keys live
}

TEST_F(pin_test, device_keys_count_wrong_cryptograms_and_change_under_proof) {
    EXPECT_EQ(h.external_auth(1, "00000000000000000000000000000000"), 0x63C9);
    EXPECT_EQ(h.external_auth(1), 0x9000);
    EXPECT_EQ(h.external_auth(4), 0x6A82);
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    auto data = host::key_proof(bytes_of(default_key), h.challenge(32));
    const auto fresh = bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    data.insert(data.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(h.send_secure(command_id::change_pin, data, {.p2 = 3}).sw, 0x9000);
    EXPECT_EQ(h.external_auth(3), 0x63C9);
    EXPECT_EQ(h.external_auth(3, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 0x9000);
}

}  // namespace
}  // namespace halvesta::token::testing
