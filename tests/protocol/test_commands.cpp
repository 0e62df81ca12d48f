/*
 * Checks the static command table and its lookups, the PIN status-word helpers, the algorithm
 * tables and CRC-16/KERMIT. command_spec indexes the table by command_id, and commands_for returns
 * every form matching a class byte and an instruction. The table must therefore stay in
 * enumeration order, and forms that share an instruction must differ in a fixed P1.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "protocol/algorithms.h"
#include "protocol/commands.h"
#include "protocol/crc16.h"
#include "protocol/sym_keys.h"

namespace halvesta::protocol {
namespace {

TEST(CommandTable, RowsFollowTheEnumerationAndFormsAreDistinct) {
    std::set<std::pair<int, int>> ins_p1;
    for (size_t i = 0; i < command_table.size(); ++i) {
        const auto id = static_cast<command_id>(i);
        EXPECT_EQ(command_spec(id).id, id) << i;
        EXPECT_FALSE(command_spec(id).name.empty());
        // A fixed P1 must not collide with another form's fixed P1 of the same INS.
        const auto& row = command_table[i];
        if (row.p1 != by_caller) {
            // The key packs the plain class above the instruction, so 0x84 and 0x34 give 0x8434.
            // Rows whose P1 the caller supplies are left out, because the table cannot tell them
            // apart.
            EXPECT_TRUE(ins_p1.insert({row.cla_plain << 8 | row.ins, row.p1}).second) << row.name;
        }
    }
    EXPECT_EQ(command_spec(command_id::enable_disable_cd).name, "EnableDisableCD");
}

TEST(CommandTable, ClaPolicy) {
    struct row {
        command_id id;
        uint8_t plain, sm;
        bool always, may;
    };
    const std::vector<row> rows = {
        {command_id::secure_message_kas_begin, 0x80, 0x80, false, false},
        {command_id::secure_message_kas_finish, 0x80, 0x80, false, false},
        {command_id::format_device, 0x80, 0x84, false, true},
        {command_id::verify_pin, 0x00, 0x04, false, true},
        {command_id::instal_pin, 0x84, 0x84, true, true},
        {command_id::change_pin, 0x84, 0x84, true, true},
        {command_id::unblock_pin, 0x84, 0x84, true, true},
        {command_id::unload_pin, 0x84, 0x84, true, true},
        {command_id::get_challenge, 0x00, 0x00, false, false},
        {command_id::sym_encrypt_update, 0x80, 0x80, false, false},
        {command_id::enable_disable_cd, 0xF0, 0xF0, false, false},
    };
    for (const auto& r : rows) {
        const auto& info = command_spec(r.id);
        SCOPED_TRACE(info.name);
        // cla(true) is the class under secure messaging. verify_pin goes from 00 to 04 and
        // format_device from 80 to 84. Rows that are never protected keep one class, and
        // always-protected rows use 84 both ways.
        EXPECT_EQ(info.cla(false), r.plain);
        EXPECT_EQ(info.cla(true), r.sm);
        EXPECT_EQ(info.always_protected(), r.always);
        EXPECT_EQ(info.may_be_protected(), r.may);
    }
}

TEST(CommandTable, FormsSharingAnInstruction) {
    auto pin = commands_for(0x84, 0x34);
    ASSERT_EQ(pin.size(), 2u);
    EXPECT_EQ(pin[0]->id, command_id::unblock_pin);
    EXPECT_EQ(pin[1]->id, command_id::unload_pin);
    // The PIN forms are listed only under class 84, so the plain class 80 finds nothing.
    EXPECT_TRUE(commands_for(0x80, 0x34).empty());  // always protected
    // Class 04 is the protected form of class 00, and three forms share INS A4 under it.
    EXPECT_EQ(commands_for(0x04, 0xA4).size(), 3u);
    // INS 84 is GetChallenge under CLA 00 and AsymExportPub under CLA 80/84.
    ASSERT_EQ(commands_for(0x00, 0x84).size(), 1u);
    EXPECT_EQ(commands_for(0x00, 0x84)[0]->id, command_id::get_challenge);
    ASSERT_EQ(commands_for(0x84, 0x84).size(), 1u);
    EXPECT_EQ(commands_for(0x84, 0x84)[0]->id, command_id::asym_export_pub);
    EXPECT_TRUE(commands_for(0x80, 0xEE).empty());
}

TEST(StatusWords, PinTries) {
    // The low nibble of 0x63Cx carries the tries left: 3 gives 0x63C3, and 0x63CA gives 10. 0x64C2
    // counts as a PIN counter word but not as a wrong-PIN answer.
    EXPECT_EQ(sw::wrong_pin(3), 0x63C3);
    EXPECT_TRUE(sw::is_wrong_pin(0x63C0));
    EXPECT_FALSE(sw::is_wrong_pin(0x6300));
    EXPECT_FALSE(sw::is_wrong_pin(0x64C2));
    EXPECT_TRUE(sw::is_pin_counter(0x64C2));
    EXPECT_EQ(sw::tries_left(0x63CA), 10u);
}

TEST(Algorithms, SymmetricKeyLengths) {
    const std::vector<std::pair<uint32_t, size_t>> rows = {
        {alg::aes128_ecb, 16},
        {alg::aes128_cbc, 16},
        {alg::aes192_ecb, 24},
        {alg::aes192_cbc, 24},
        {alg::aes256_ecb, 32},
        {alg::aes256_cbc, 32},
        {alg::des3_2key_ecb, 16},
        {alg::des3_2key_cbc, 16},
        {alg::des3_ecb, 24},
        {alg::des3_cbc, 24},
        {alg::des, 0},
        {alg::sha512, 0},
        {0x00002020, 0},
        {0x40002022, 0},
        {0, 0},
    };
    // Identifiers outside the symmetric table give length 0. These include single DES, a digest, a
    // value without the 0x4000 high part, an unlisted AES-range value and zero.
    for (auto [id, len] : rows) EXPECT_EQ(sym_key_length(id), len) << std::hex << id;
    EXPECT_EQ(find_sym_key(alg::des3_2key_cbc)->block_bytes, 8);
    EXPECT_EQ(find_sym_key(alg::des3_2key_cbc)->flag, 0u);
    EXPECT_EQ(find_digest(alg::sha384)->size, 48);
    EXPECT_EQ(find_digest(alg::sha512_256)->size, 32);
    EXPECT_EQ(find_asym(alg::ec521)->bits, 521);
    EXPECT_EQ(find_asym(0x40001002), nullptr);
}

TEST(Crc16Kermit, CheckValueAndFileIds) {
    const std::vector<std::pair<std::string_view, uint16_t>> rows = {
        {"123456789", 0x2189},  {"contInfo", 0x32A6}, {"keyObjects", 0xD09A},
        {"ObjFileIdx", 0xF87E}, {"", 0x0000},
    };
    for (auto [text, crc] : rows) {
        EXPECT_EQ(crc16_kermit(text), crc) << text;
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        // The string overload and the byte-span overload must agree. Empty input gives 0x0000, and
        // "123456789" gives the standard CRC-16/KERMIT check value.
        EXPECT_EQ(crc16_kermit(std::span<const uint8_t>(p, text.size())), crc) << text;
    }
    // The static_assert proves that file_id_of runs at compile time and yields the CRC of its
    // text.
    static_assert(file_id_of("contInfo") == 0x32A6);
}

}  // namespace
}  // namespace halvesta::protocol
