// PINs, device keys and the security state.
#include <functional>

#include "tests/token/card_fixture.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;

// Formats with SO tries 15 and user tries 3, as get_pin_info later shows. SetUp then clears the
// whole state and selects 3F00/2000/4000, so each test starts with nothing verified.
class pin_test : public card_test {
protected:
    void SetUp() override {
        card_test::SetUp();
        ASSERT_EQ(h.format(so_pin, user_pin, 15, 3), 0x9000);
        clear(0);
        ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    }
    // A nonzero mask clears only those bits of the PIN byte. Mask 0 clears everything, including
    // device-key authentication, as the security-state test shows.
    uint16_t clear(uint8_t mask) {
        return h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = mask}).sw;
    }
    // From the checks below, the reply starts with a 4-byte id, byte 5 holds the tries left, and
    // byte 10 is set when the value must be changed.
    std::vector<uint8_t> info(uint8_t id) {
        return h.send(command_id::get_pin_info, {}, {.p1 = 0, .p2 = id}).data;
    }
};

TEST_F(pin_test, wrong_pins_count_down_to_blocked_and_the_so_unblocks) {
    // The low nibble of 0x63Cx is the tries left, counting down from 3.
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C2);
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C1);
    EXPECT_EQ(h.verify_pin(2, user_pin), 0x9000);  // a right PIN gives the tries back
    EXPECT_EQ(info(2)[5], 3);
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C2);
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C1);
    EXPECT_EQ(h.verify_pin(2, "wrong-pin"), 0x63C0);
    // Once the count reaches 0, even the right PIN gets 0x6983.
    EXPECT_EQ(h.verify_pin(2, user_pin), 0x6983);  // blocked, even with the right PIN
    EXPECT_EQ(security_state(), 0);

    // 0x63CE means the SO's 15 tries dropped to 14.
    EXPECT_EQ(h.unblock_pin(2, "wrong-so", "newuser1"), 0x63CE);  // costs the SO a try
    EXPECT_EQ(h.unblock_pin(1, so_pin, "newso123"), 0x6A86);      // nothing unblocks the SO
    EXPECT_EQ(h.unblock_pin(2, so_pin, "newuser1"), 0x9000);
    // A successful unblock gives the SO back all 15 tries.
    EXPECT_EQ(info(1)[5], 15);
    // The old user PIN is no longer valid, and trying it costs one of the 3 fresh tries.
    EXPECT_EQ(h.verify_pin(2, user_pin), 0x63C2);
    EXPECT_EQ(h.verify_pin(2, "newuser1"), 0x9000);
    EXPECT_EQ(info(2)[10], 1);  // a value set by someone else must be changed
    EXPECT_EQ(h.change_pin(2, "newuser1", "newuser2"), 0x9000);
    EXPECT_EQ(info(2)[10], 0);
    // The value just replaced now counts as wrong.
    EXPECT_EQ(h.change_pin(2, "newuser1", "newuser3"), 0x63C2);
    EXPECT_EQ(h.verify_pin(2, "newuser2"), 0x9000);
}

TEST_F(pin_test, a_challenge_serves_one_proof) {
    const auto challenge = h.challenge(16);
    const auto proof = host::pin_proof(user_pin, challenge);
    EXPECT_EQ(h.send(command_id::verify_pin, proof, {.p2 = 2}).sw, 0x9000);
    // Each challenge serves one proof. Replaying the same proof is refused without spending a try.
    EXPECT_EQ(h.send(command_id::verify_pin, proof, {.p2 = 2}).sw, 0x6985);
    const auto wide = h.challenge(32);
    EXPECT_EQ(h.send(command_id::verify_pin, host::pin_proof(user_pin, wide), {.p2 = 2}).sw,
              0x9000);
    h.challenge(16);
    // A 4-byte proof is refused on length before any comparison, which is why the count in byte 5
    // stays at 3.
    EXPECT_EQ(h.send(command_id::verify_pin, hex("00112233"), {.p2 = 2}).sw, 0x6700);
    EXPECT_EQ(info(2)[5], 3);  // malformed proofs cost no try
    h.challenge(16);
    EXPECT_EQ(h.send(command_id::verify_pin, std::vector<uint8_t>(16), {.p2 = 9}).sw,
              0x63C0 | 0);  // key credential
    // Id 77 does not exist, so the answer is not found instead of a counter.
    EXPECT_EQ(h.send(command_id::verify_pin, std::vector<uint8_t>(16), {.p2 = 77}).sw, 0x6A82);
}

TEST_F(pin_test, unload_pin_needs_the_so_not_the_device_key) {
    ASSERT_EQ(h.external_auth(3), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    // Device key 3 and an open channel are not enough; unload_pin needs the SO.
    EXPECT_EQ(h.send_secure(command_id::unload_pin, bytes_of("setbyso1"), {.p2 = 2}).sw, 0x6982);
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    EXPECT_EQ(h.send_secure(command_id::unload_pin, bytes_of("setbyso1"), {.p2 = 2}).sw, 0x9000);
    EXPECT_EQ(h.send_secure(command_id::unload_pin, {}, {.p2 = 2}).sw, 0x6700);
    // 33 bytes is too long for a PIN value, while an empty value is refused on length.
    EXPECT_EQ(h.send_secure(command_id::unload_pin, std::vector<uint8_t>(33, 'a'), {.p2 = 2}).sw,
              0x6A80);
    EXPECT_EQ(h.verify_pin(2, "setbyso1"), 0x9000);
}

TEST_F(pin_test, security_state_follows_verification_and_clear_masks) {
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    ASSERT_EQ(h.external_auth(3), 0x9000);
    // Byte 1 holds the PIN bits, 0x01 and 0x10 here, and byte 2 shows 0x04 after device key 3.
    auto state = [&] { return h.send(command_id::get_data, {}, {.p1 = 0x01, .p2 = 0x08}).data; };
    EXPECT_EQ(state(), hex("00 11 04 00"));
    EXPECT_EQ(clear(0x01), 0x9000);
    EXPECT_EQ(state(), hex("00 10 04 00"));
    EXPECT_EQ(clear(0x10), 0x9000);
    EXPECT_EQ(state(), hex("00 00 04 00"));
    EXPECT_EQ(clear(0x00), 0x9000);
    EXPECT_EQ(state(), hex("00 00 00 00"));
    // Only p1 = 0 is accepted.
    EXPECT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 1, .p2 = 0}).sw, 0x6A86);
}

TEST_F(pin_test, pin_information_single_and_list) {
    EXPECT_EQ(info(2), hex("00000002 03 03 82 01 FF FF 01"));
    EXPECT_EQ(info(1), hex("00000001 0F 0F 82 10 FF FF 00"));
    EXPECT_EQ(h.send(command_id::get_pin_info, {}, {.p1 = 0, .p2 = 11}).sw, 0x6A82);
    // Asks for 8 entries starting at id 3, each 11 bytes long, so byte 3 of each entry is its id,
    // 3 through 10.
    const auto list = h.send(command_id::get_pin_info_list, {}, {.p1 = 8, .p2 = 3});
    ASSERT_EQ(list.sw, 0x9000);
    ASSERT_EQ(list.data.size(), 8u * 11);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(list.data[i * 11 + 3], 3 + i);
        EXPECT_EQ(list.data[i * 11 + 6], 0x84);
    }
    // At the MF, ids 1 to 3 are the device keys.
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    // At the MF the same id 2 answers as a device key, with type 0x86 and 16 tries.
    EXPECT_EQ(info(2), hex("00000002 10 10 86 00 FF FF 00"));
}

TEST_F(pin_test, installing_credentials_needs_authority_and_a_free_id) {
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    // The request holds the id, a 4-byte algorithm id, type 0x82, two try counts of 5, an 8-byte
    // value zero-padded to 32 bytes, two 0xFF bytes, a zero byte, and last the bits that verifying
    // grants, here 0x02.
    auto instal = [&](uint8_t id) {
        protocol::byte_builder d;
        d.u8(id).u32be(0x40002000).u8(0x82).u8(5).u8(5).bytes(bytes_of("abcdefgh")).zeros(24);
        d.u8(0xFF).u8(0xFF).u8(0).u8(0x02);
        return h.send_secure(command_id::instal_pin, d.take()).sw;
    };
    EXPECT_EQ(instal(11), 0x6982);
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    // Id 2 already belongs to the user PIN, so installing it again answers 0x6A89.
    EXPECT_EQ(instal(2), 0x6A89);
    EXPECT_EQ(instal(11), 0x9000);
    EXPECT_EQ(h.verify_pin(11, "abcdefgh"), 0x9000);
    // Verifying the new PIN sets exactly the bit given in the last request byte.
    EXPECT_EQ(security_state() & 0x02, 0x02);
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    EXPECT_EQ(instal(12), 0x6985);  // not at the MF, where the device keys live
}

// Who may install a credential where: the SO of that directory or one above it, with an id
// free along the whole line of directories (above and below); device key 1 alone never, once
// formatting is over.
TEST_F(pin_test, installing_needs_the_directorys_so_and_an_id_free_above_and_below) {
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);                  // root's SO
    ASSERT_EQ(h.create_dir("sub", 0x4F00, 0xFF, 0xFF), 0x9000);  // below "mscp"
    ASSERT_EQ(h.open_channel(), 0x9000);
    // PIN 12 lives in "sub", below the current directory, and the rows below rely on its id being
    // taken.
    ASSERT_EQ(h.instal_pin(12, 0x82, 5, "subpin12", 0, 0x10), 0x9000);  // an SO of "sub"
    struct row {
        const char* name;
        std::function<void()> before;
        std::vector<uint16_t> where;
        uint8_t id;
        uint16_t sw;
    };
    // A no-op for rows that need no change of state before they run.
    const auto nothing = [] {};
    const std::vector<row> rows = {
        {"id of root, from mscp", nothing, {0x3F00, 0x2000, 0x4000}, 2, 0x6A89},
        {"id of a directory below, from root", nothing, {0x3F00, 0x2000}, 12, 0x6A89},
        {"id of a directory below, from mscp", nothing, {0x3F00, 0x2000, 0x4000}, 12, 0x6A89},
        {"free id in mscp", nothing, {0x3F00, 0x2000, 0x4000}, 13, 0x9000},
        {"user only",
         [&] {
             clear(0);
             h.verify_pin(2, user_pin);
         },
         {0x3F00, 0x2000},
         14,
         0x6982},
        {"device key 1 only",
         [&] {
             clear(0);
             h.external_auth(1);
         },
         {0x3F00, 0x2000},
         14,
         0x6982},
        {"device key 1, in a new directory under the MF",
         [&] {
             clear(0);
             h.external_auth(1);
             h.select_path({0x3F00});
             h.create_dir("other", 0x6000, 0xFF, 0xFF);
         },
         {0x3F00, 0x6000},
         1,
         0x6982},
        {"root's SO, in another application directory",
         [&] {
             // The SO is verified again after the previous row cleared the state. Directory 0x6000
             // exists only because the previous row made it.
             h.select_path({0x3F00, 0x2000});
             h.verify_pin(1, so_pin);
         },
         {0x3F00, 0x6000},
         1,
         0x6982},
        {"the SO of a directory below, in root",
         [&] {
             clear(0);
             h.select_path({0x3F00, 0x2000, 0x4000});
             h.open_channel();
             // Only the SO of "sub" is verified here, so root's own SO bit stays cleared.
             h.send(command_id::verify_pin, host::pin_proof("subpin12", h.challenge(16)),
                    {.p2 = 12});
         },
         {0x3F00, 0x2000},
         14,
         0x6982},
    };
    // The rows run in order against one card, so each row sees the state the earlier ones left
    // behind.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.before();
        ASSERT_EQ(h.select_path(r.where), 0x9000);
        // A fresh channel is opened after each select, because instal_pin goes over the secure
        // channel.
        ASSERT_EQ(h.open_channel(), 0x9000);
        EXPECT_EQ(h.instal_pin(r.id, 0x82, 5, "newpin-1", 0, 0x01), r.sw);
    }
}

// Device key 1 may install only between "FormatDevice" and the first PIN verified (or a reset),
// and only in the first application directory it installs in.
TEST_F(pin_test, device_key_1_installs_only_while_the_card_is_being_formatted) {
    ASSERT_EQ(h.external_auth(1), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    // Formatting again reopens the window in which device key 1 alone may install.
    ASSERT_EQ(
        h.send_secure(command_id::format_device, host::format_data("again", "TESTCARD00000002")).sw,
        0x9000);
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    ASSERT_EQ(h.external_auth(1), 0x9000);
    ASSERT_EQ(h.create_dir("root", 0x2000, 0x11, 0x11), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    EXPECT_EQ(h.instal_pin(1, 0x82, 5, so_pin, 0, 0x10), 0x9000);
    EXPECT_EQ(h.instal_pin(2, 0x82, 5, user_pin, 0, 0x01), 0x9000);
    // Type 0x84 is installed with 0 tries and an empty value.
    EXPECT_EQ(h.instal_pin(3, 0x84, 0, "", 0, 0), 0x9000);
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    ASSERT_EQ(h.create_dir("app2", 0x6000, 0xFF, 0xFF), 0x9000);
    // After the application directory 0x2000 got its PINs, a second one under the MF is refused.
    EXPECT_EQ(h.instal_pin(5, 0x82, 5, "app2-pin", 0, 0x10), 0x6982)
        << "a second application directory";
    ASSERT_EQ(h.create_dir("deeper", 0x6100, 0xFF, 0xFF), 0x9000);
    EXPECT_EQ(h.instal_pin(6, 0x82, 5, "deep-pin", 0, 0x01), 0x6982)
        << "not an application directory";
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    // Installing in 0x2000 still works after the refusals.
    EXPECT_EQ(h.instal_pin(4, 0x84, 0, "", 0, 0), 0x9000) << "the first one still";

    // A reset ends formatting; so does the first PIN verified.
    card->reset();
    ASSERT_EQ(h.external_auth(1), 0x9000);
    ASSERT_EQ(h.select_path({0x3F00, 0x6000}), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    // After the reset, device key 1 alone is refused even in 0x6000, where nothing was installed
    // yet.
    EXPECT_EQ(h.instal_pin(7, 0x82, 5, "app2-pin", 0, 0x01), 0x6982);

    ASSERT_EQ(h.external_auth(1), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    ASSERT_EQ(
        h.send_secure(command_id::format_device, host::format_data("again", "TESTCARD00000002")).sw,
        0x9000);
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    ASSERT_EQ(h.external_auth(1), 0x9000);
    ASSERT_EQ(h.create_dir("root", 0x2000, 0x11, 0x11), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    ASSERT_EQ(h.instal_pin(1, 0x82, 5, so_pin, 0, 0x10), 0x9000);
    // Verifying the SO ends formatting, and clearing its bit afterwards does not reopen it.
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    ASSERT_EQ(clear(0x10), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    EXPECT_EQ(h.instal_pin(2, 0x82, 5, user_pin, 0, 0x01), 0x6982);
}

// The bits a PIN grants open objects of its own directory and below only, and card-wide rights
// follow the PINs of the application directory.
TEST_F(pin_test, a_pins_bits_open_only_its_own_directory_and_below) {
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    ASSERT_EQ(h.create_file("priv", 0x0701, 4, 0x11, 0x11, 0x00), 0x9000);
    ASSERT_EQ(h.create_dir("sub", 0x4F00, 0xFF, 0xFF), 0x9000);
    ASSERT_EQ(h.create_file("subpriv", 0x0702, 4, 0x11, 0x11, 0x00), 0x9000);
    ASSERT_EQ(h.create_dir("leaf", 0x4F10, 0xFF, 0xFF), 0x9000);
    ASSERT_EQ(h.create_file("leafpriv", 0x0703, 4, 0x11, 0x11, 0x00), 0x9000);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000, 0x4F00}), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    // The last argument gives PIN 12 both the user bit and the SO bit, 0x11.
    ASSERT_EQ(h.instal_pin(12, 0x82, 5, "subpin12", 0, 0x11), 0x9000);  // user and SO bits
    ASSERT_EQ(clear(0), 0x9000);

    ASSERT_EQ(
        h.send(command_id::verify_pin, host::pin_proof("subpin12", h.challenge(16)), {.p2 = 12}).sw,
        0x9000);
    EXPECT_EQ(security_state(), 0x11);
    EXPECT_EQ(h.read("subpriv", 0, 4).sw, 0x9000);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000, 0x4F00, 0x4F10}), 0x9000);
    EXPECT_EQ(h.read("leafpriv", 0, 4).sw, 0x9000);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    // The same 0x11 bits fail on the file in the directory above PIN 12's.
    EXPECT_EQ(h.read("priv", 0, 4).sw, 0x6982);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    // Card-wide commands follow the application directory's PINs, so bits from PIN 12 do not open
    // them.
    EXPECT_EQ(h.send_secure(command_id::unload_pin, bytes_of("stolen-1"), {.p2 = 2}).sw, 0x6982);
    EXPECT_EQ(h.send(command_id::pub_data, bytes_of("label"), {.p1 = 1, .p2 = 1}).sw, 0x6982);
    EXPECT_EQ(h.send(command_id::enable_disable_cd, {}, {.p1 = 0}).sw, 0x6982);

    // The application directory's user opens the whole tree below it.
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000, 0x4F00, 0x4F10}), 0x9000);
    EXPECT_EQ(h.read("leafpriv", 0, 4).sw, 0x9000);
    EXPECT_EQ(h.send(command_id::pub_data, bytes_of("label"), {.p1 = 1, .p2 = 1}).sw, 0x9000);
}

// A device key that wrong cryptograms blocked comes back through "UnLoadPIN" at the MF level,
// by the SO of the application directory only; with data it also gets a new value.
TEST_F(pin_test, the_so_unblocks_a_blocked_device_key) {
    // Ten wrong cryptograms use up all 10 tries of device key 3.
    for (int i = 0; i < 10; ++i) h.external_auth(3, "00000000000000000000000000000000");
    ASSERT_EQ(h.external_auth(3), 0x6983);
    // Each unload first selects the MF and opens a fresh channel, since the command only works at
    // the MF.
    const auto unload = [&](std::vector<uint8_t> value) {
        h.select_path({0x3F00});
        h.open_channel();
        return h.send_secure(command_id::unload_pin, std::move(value), {.p2 = 3}).sw;
    };
    EXPECT_EQ(unload({}), 0x6982) << "nobody";
    ASSERT_EQ(h.external_auth(1), 0x9000);
    EXPECT_EQ(unload({}), 0x6982) << "device key 1";
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    EXPECT_EQ(unload({}), 0x6982) << "the user";
    // The failed unloads left the key blocked.
    ASSERT_EQ(h.external_auth(3), 0x6983);

    ASSERT_EQ(h.select_path({0x3F00, 0x2000}), 0x9000);
    ASSERT_EQ(h.verify_pin(1, so_pin), 0x9000);
    // A 9-byte value is refused as bad data, while the 32-byte value below is taken.
    EXPECT_EQ(unload(bytes_of("too-short")), 0x6A80);
    ASSERT_EQ(h.send(command_id::get_pin_info, {}, {.p1 = 0, .p2 = 3}).data[5], 0);
    EXPECT_EQ(unload({}), 0x9000);
    // An empty unload restores all 10 tries and keeps the old value.
    EXPECT_EQ(h.send(command_id::get_pin_info, {}, {.p1 = 0, .p2 = 3}).data[5], 10);
    EXPECT_EQ(h.external_auth(3), 0x9000) << "the value is kept";
    EXPECT_EQ(unload(bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")), 0x9000);
    // After the new value, the default key fails with 9 tries left.
    EXPECT_EQ(h.external_auth(3), 0x63C9);
    EXPECT_EQ(h.external_auth(3, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 0x9000);
    h.select_path({0x3F00});
    EXPECT_EQ(h.unblock_pin(3, so_pin, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 0x6985)
        << "only the SO form";
}

TEST_F(pin_test, device_keys_count_wrong_cryptograms_and_change_under_proof) {
    // One wrong cryptogram leaves 9 tries. The right one then succeeds.
    EXPECT_EQ(h.external_auth(1, "00000000000000000000000000000000"), 0x63C9);
    EXPECT_EQ(h.external_auth(1), 0x9000);
    // There is no device key 4.
    EXPECT_EQ(h.external_auth(4), 0x6A82);
    ASSERT_EQ(h.select_path({0x3F00}), 0x9000);
    ASSERT_EQ(h.open_channel(), 0x9000);
    // A proof over the default key and a 32-byte challenge, followed by the new 32-byte value.
    // After the change, the default key fails.
    auto data = host::key_proof(bytes_of(default_key), h.challenge(32));
    const auto fresh = bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    data.insert(data.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(h.send_secure(command_id::change_pin, data, {.p2 = 3}).sw, 0x9000);
    EXPECT_EQ(h.external_auth(3), 0x63C9);
    EXPECT_EQ(h.external_auth(3, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 0x9000);
}

}  // namespace
}  // namespace halvesta::token::testing
