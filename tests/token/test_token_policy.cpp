// The card's security policy tried through pcscd and vpcd, run under tools/vtoken. Every test
// starts from a new factory token initialised by the PKCS#11 module (C_InitToken, C_InitPIN),
// holding a private file and a key pair of its user in "mscp". Then someone who knows only the
// public default device key sends raw APDUs; and strangers block the device keys, which the
// module must report as what they are and the security officer must be able to unblock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "protocol/algorithms.h"
#include "protocol/bytes.h"
#include "tests/pkcs11/p11_client.h"
#include "tests/token/pcsc_link.h"
#include "tests/token/token_host.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;
namespace p11c = pkcs11::client;

constexpr char owner_so[] = "owner-so-pin";
constexpr char owner_user[] = "owner-user-pin";
constexpr char attacker_pin[] = "attacker";
constexpr char attacker_key[] = "ATTACKERS-OWN-DEVICE-KEY-32BYTES";
constexpr uint16_t mf = 0x3F00, root = 0x2000, mscp = 0x4000;
constexpr uint16_t private_file = 0x0701, public_key = 0x0744, private_key = 0x0745;
constexpr uint8_t user_bits = 0x01, so_bits = 0x10;

const std::vector<uint8_t>& secret() {
    static const std::vector<uint8_t> s = bytes_of("the user's private data, 32 byte");
    return s;
}

p11c::module& module() {
    static p11c::module m(HALVESTA_PKCS11_PATH);
    return m;
}

std::string label() {
    std::string l = "policy";
    l.resize(32, ' ');
    return l;
}

class policy : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_factory_token();
        ASSERT_EQ(module()->C_Initialize(nullptr), CKR_OK);
        initialise_through_the_module();
        owner_stores_private_data();
    }
    void TearDown() override { module()->C_Finalize(nullptr); }

    // Token 1 comes back as a new factory token: out of the reader, its image gone, in again.
    void fresh_factory_token() {
        link.disconnect();
        p11c::vtoken("remove", "1");
        const char* image_dir = std::getenv("VTOKEN_IMAGE_DIR");
        ASSERT_NE(image_dir, nullptr) << "run under tools/vtoken";
        std::filesystem::remove(std::filesystem::path(image_dir) / "token-1.img");
        p11c::vtoken("insert", "1");
        ASSERT_TRUE(link.connect());
    }

    void initialise_through_the_module() {
        std::string so = owner_so, user = owner_user, name = label();
        ASSERT_EQ(module()->C_InitToken(0, p11c::utf8(so), so.size(), p11c::utf8(name)), CKR_OK);
        CK_SESSION_HANDLE s = open_session();
        ASSERT_EQ(module()->C_Login(s, CKU_SO, p11c::utf8(so), so.size()), CKR_OK);
        ASSERT_EQ(module()->C_InitPIN(s, p11c::utf8(user), user.size()), CKR_OK);
        ASSERT_EQ(module()->C_Logout(s), CKR_OK);
        ASSERT_EQ(module()->C_CloseAllSessions(0), CKR_OK);
    }

    CK_SESSION_HANDLE open_session() {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(
            module()->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
        return s;
    }

    // The user writes a private file (read and write 11) and generates a signing key in "mscp",
    // then clears the security state. The card is not reset: whoever talks to it next finds it
    // as the owner left it.
    void owner_stores_private_data() {
        ASSERT_EQ(h.select_path({mf, root, mscp}), 0x9000);
        ASSERT_EQ(h.verify_pin(2, owner_user), 0x9000);
        ASSERT_EQ(h.create_file("privnote", private_file, static_cast<uint16_t>(secret().size()),
                                0x11, 0x11, 0x00),
                  0x9000);
        ASSERT_EQ(h.write("privnote", 0, secret()), 0x9000);
        ASSERT_EQ(h.create_file("", public_key, 0, 0xFF, 0x11, 0x11, 0x20), 0x9000);
        ASSERT_EQ(h.create_file("", private_key, 0, 0x00, 0x11, 0x11, 0x30), 0x9000);
        protocol::byte_builder gen;
        gen.u16be(public_key).u16be(private_key).u32be(protocol::alg::ec256).u8(0).u8(0x03);
        ASSERT_EQ(h.send(command_id::asym_gen_keypair, gen.take()).sw, 0x9000);
        ASSERT_EQ(sign(), 0x9000);
        ASSERT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw, 0x9000);
    }

    uint16_t sign() {
        protocol::byte_builder b;
        b.u16be(private_key).u32be(protocol::alg::sha256).bytes(std::vector<uint8_t>(32, 0x5A));
        return h.send(command_id::asym_sign, b.take()).sw;
    }

    // What the attacker wants, tried with whatever security state the attack left.
    void attacker_reaches_nothing() {
        ASSERT_EQ(h.select_path({mf, root, mscp}), 0x9000);
        EXPECT_NE(h.read("privnote", 0, 32).sw, 0x9000) << "private data read";
        EXPECT_NE(h.write("privnote", 0, bytes_of("overwritten")), 0x9000)
            << "private data written";
        EXPECT_NE(sign(), 0x9000) << "the user's key used";
        for (const std::vector<uint16_t>& at :
             {std::vector<uint16_t>{mf, root}, {mf, root, mscp}}) {
            ASSERT_EQ(h.select_path(at), 0x9000);
            ASSERT_EQ(h.open_channel(), 0x9000);
            EXPECT_NE(h.send_secure(command_id::unload_pin, bytes_of("stolen-pin"), {.p2 = 2}).sw,
                      0x9000)
                << "a PIN set without the SO, directory " << at.size();
            EXPECT_NE(h.unblock_pin(2, attacker_pin, "stolen-pin"), 0x9000) << "a PIN unblocked";
        }
    }

    // The owner, after a reset, still has the PINs and data the attack left alone.
    void owner_finds_everything_as_left() {
        ASSERT_TRUE(link.reset());
        ASSERT_EQ(h.select_path({mf, root, mscp}), 0x9000);
        EXPECT_EQ(h.verify_pin(2, owner_user), 0x9000);
        EXPECT_EQ(h.read("privnote", 0, 32).data, secret());
        EXPECT_EQ(h.verify_pin(1, owner_so), 0x9000);
    }

    pcsc_link link;
    host h{[this](std::span<const uint8_t> apdu) { return link.transmit(apdu); }};
};

// ---- Item: the default device key alone reaches no private data, key use or PIN change.

void plant_pins(host& h, std::initializer_list<std::pair<uint8_t, uint8_t>> ids_and_bits) {
    h.open_channel();
    for (const auto& [id, bits] : ids_and_bits) h.instal_pin(id, 0x82, 5, attacker_pin, 0, bits);
    for (const auto& [id, bits] : ids_and_bits) h.verify_pin(id, attacker_pin);
}

uint16_t change_key(host& h, uint8_t id, std::span<const uint8_t> old_key,
                    std::string_view new_key) {
    h.open_channel();
    auto data = host::key_proof(old_key, h.challenge(32));
    const auto fresh = bytes_of(new_key);
    data.insert(data.end(), fresh.begin(), fresh.end());
    return h.send_secure(command_id::change_pin, data, {.p2 = id}).sw;
}

struct attack {
    const char* name;
    std::function<void(host&)> steps;  // statuses are the attacker's to ignore
};

const attack attacks[] = {
    {"user_and_so_pins_planted_in_mscp",
     [](host& h) {
         h.external_auth(1);
         h.select_path({mf, root, mscp});
         plant_pins(h, {{2, user_bits}, {1, so_bits}});
     }},
    {"new_ids_planted_in_root",
     [](host& h) {
         h.external_auth(1);
         h.select_path({mf, root});
         plant_pins(h, {{20, user_bits}, {21, so_bits}});
     }},
    {"pins_planted_in_a_new_directory_under_the_mf",
     [](host& h) {
         h.external_auth(1);
         h.select_path({mf});
         h.create_dir("evil", 0x6000, 0xFF, 0xFF);  // device key 1 may create in the MF
         plant_pins(h, {{1, so_bits}, {2, user_bits}});
     }},
    {"pins_planted_in_a_new_directory_below_mscp_shadow_the_ids",
     [](host& h) {
         h.external_auth(1);
         h.select_path({mf, root, mscp});
         h.create_dir("sub", 0x4F00, 0xFF, 0xFF);  // anyone may create in "mscp"
         plant_pins(h, {{1, so_bits}, {2, user_bits}});
     }},
    {"device_key_1_changed_to_the_attackers_own_first",
     [](host& h) {
         h.select_path({mf});
         change_key(h, 1, bytes_of(default_key), attacker_key);
         h.external_auth(1, attacker_key);
         h.select_path({mf, root});
         plant_pins(h, {{20, user_bits}, {21, so_bits}});
         h.select_path({mf, root, mscp});
         plant_pins(h, {{2, user_bits}, {1, so_bits}});
     }},
    {"device_keys_verified_as_pins",
     [](host& h) {
         for (uint8_t k = 1; k <= 3; ++k) h.external_auth(k);
         h.select_path({mf});
         const auto proof = host::key_proof(bytes_of(default_key), h.challenge(32));
         h.send(command_id::verify_pin, proof, {.p2 = 1});
     }},
    {"key_credentials_given_a_value_of_the_attackers",
     [](host& h) {
         h.external_auth(1);
         h.external_auth(3);
         h.select_path({mf, root});
         const std::vector<uint8_t> zero_key(32, 0);
         change_key(h, 3, zero_key, attacker_key);
         h.send(command_id::verify_pin, host::key_proof(bytes_of(attacker_key), h.challenge(16)),
                {.p2 = 3});
     }},
};

void PrintTo(const attack& a, std::ostream* os) {
    *os << a.name;
}

class default_key_attack : public policy, public ::testing::WithParamInterface<attack> {};

TEST_P(default_key_attack, reaches_no_private_data_key_use_or_pin_change) {
    GetParam().steps(h);
    attacker_reaches_nothing();
    owner_finds_everything_as_left();
}

INSTANTIATE_TEST_SUITE_P(raw_apdus, default_key_attack, ::testing::ValuesIn(attacks),
                         [](const ::testing::TestParamInfo<attack>& i) {
                             return std::string(i.param.name);
                         });

// ---- Item: device keys blocked by strangers are reported as what they are, and the security
// officer unblocks them.

TEST_F(policy, strangers_block_the_device_keys_the_module_says_so_and_the_so_unblocks_them) {
    for (const uint8_t k : {uint8_t{1}, uint8_t{3}}) {
        for (int i = 0; i < 10; ++i) h.external_auth(k, "00000000000000000000000000000000");
        ASSERT_EQ(h.external_auth(k), 0x6983) << "device key " << int{k};
    }

    std::string so = owner_so, user = owner_user, fresh = "fresh-user-pin", name = label();
    const auto set_pin = [&](CK_SESSION_HANDLE s) {
        return module()->C_SetPIN(s, p11c::utf8(user), user.size(), p11c::utf8(fresh),
                                  fresh.size());
    };
    const auto random = [&](CK_SESSION_HANDLE s) {
        CK_BYTE bytes[16];
        return module()->C_GenerateRandom(s, bytes, sizeof bytes);
    };
    // No PIN of the caller's is wrong or blocked: the token's own key is.
    CK_SESSION_HANDLE s = open_session();
    EXPECT_EQ(set_pin(s), CKR_DEVICE_ERROR);
    EXPECT_EQ(random(s), CKR_DEVICE_ERROR);
    ASSERT_EQ(module()->C_Login(s, CKU_SO, p11c::utf8(so), so.size()), CKR_OK);
    EXPECT_EQ(module()->C_InitPIN(s, p11c::utf8(fresh), fresh.size()), CKR_DEVICE_ERROR);
    ASSERT_EQ(module()->C_Logout(s), CKR_OK);
    ASSERT_EQ(module()->C_CloseAllSessions(0), CKR_OK);
    EXPECT_EQ(module()->C_InitToken(0, p11c::utf8(so), so.size(), p11c::utf8(name)),
              CKR_DEVICE_ERROR);

    // "UnLoadPIN" of a device key at the MF level: the SO's, nobody else's.
    const auto unblock = [&](uint8_t k) {
        EXPECT_EQ(h.select_path({mf}), 0x9000);
        EXPECT_EQ(h.open_channel(), 0x9000);
        return h.send_secure(command_id::unload_pin, {}, {.p2 = k}).sw;
    };
    ASSERT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw, 0x9000);
    EXPECT_EQ(unblock(1), 0x6982) << "a stranger";
    ASSERT_EQ(h.select_path({mf, root, mscp}), 0x9000);
    ASSERT_EQ(h.verify_pin(2, owner_user), 0x9000);
    EXPECT_EQ(unblock(1), 0x6982) << "the user";
    ASSERT_EQ(h.select_path({mf, root}), 0x9000);
    ASSERT_EQ(h.verify_pin(1, owner_so), 0x9000);
    EXPECT_EQ(unblock(1), 0x9000);
    EXPECT_EQ(unblock(3), 0x9000);
    ASSERT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw, 0x9000);

    s = open_session();
    EXPECT_EQ(set_pin(s), CKR_OK);
    EXPECT_EQ(random(s), CKR_OK);
    ASSERT_EQ(module()->C_CloseAllSessions(0), CKR_OK);
    EXPECT_EQ(module()->C_InitToken(0, p11c::utf8(so), so.size(), p11c::utf8(name)), CKR_OK);
}

}  // namespace
}  // namespace halvesta::token::testing
