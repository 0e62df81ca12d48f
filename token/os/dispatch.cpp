#include "token/os/dispatch.h"

#include <array>

namespace halvesta::token {
namespace {

using enum sm_rule;

// clang-format off
constexpr std::array table{
    command_entry{0x05, 0x80, never,    cmd_get_health_status},
    command_entry{0x11, 0x80, never,    cmd_secure_message_kas},
    command_entry{0x02, 0x80, optional, cmd_format_device},
    command_entry{0x84, 0x00, never,    cmd_get_challenge},
    command_entry{0x82, 0x00, never,    cmd_external_auth},
    command_entry{0x31, 0x80, always,   cmd_instal_pin},
    command_entry{0x20, 0x00, optional, cmd_verify_pin},
    command_entry{0x33, 0x80, always,   cmd_change_pin},
    command_entry{0x34, 0x80, always,   cmd_unblock_pin},
    command_entry{0x35, 0x80, optional, cmd_clear_secure_state},
    command_entry{0x32, 0x80, optional, cmd_get_pin_info},
    command_entry{0xA4, 0x00, optional, cmd_select_file},
    command_entry{0x42, 0x80, optional, cmd_create_file},
    command_entry{0x43, 0x80, optional, cmd_delete_file},
    command_entry{0x44, 0x80, optional, cmd_read_binary},
    command_entry{0x45, 0x80, optional, cmd_update_binary},
    command_entry{0xCA, 0x00, optional, cmd_get_data},
    command_entry{0xDA, 0x00, optional, cmd_pub_data},
    command_entry{0x12, 0x80, optional, cmd_session_key_kas},
    command_entry{0x13, 0x80, optional, cmd_gen_session_key},
    command_entry{0x61, 0x80, optional, cmd_sym_import_session_key},
    command_entry{0x63, 0x80, never,    cmd_sym_crypt_init},
    command_entry{0x64, 0x80, never,    cmd_sym_update},
    command_entry{0x65, 0x80, never,    cmd_sym_final},
    command_entry{0x66, 0x80, never,    cmd_sym_update},
    command_entry{0x67, 0x80, never,    cmd_sym_final},
    command_entry{0x18, 0x80, optional, cmd_save_session},
    command_entry{0x19, 0x80, optional, cmd_load_session},
    command_entry{0x81, 0x80, optional, cmd_asym_gen_keypair},
    command_entry{0x82, 0x80, optional, cmd_asym_import_pub},
    command_entry{0x83, 0x80, optional, cmd_asym_import_pri},
    command_entry{0x84, 0x80, optional, cmd_asym_export_pub},
    command_entry{0x87, 0x80, optional, cmd_asym_en_decrypt},
    command_entry{0x88, 0x80, optional, cmd_asym_key_operation},
    command_entry{0x89, 0x80, optional, cmd_asym_sign},
    command_entry{0x40, 0xF0, never,    cmd_enable_disable_cd},
    command_entry{ins_write_cd, 0x80, optional, cmd_write_cd},
    command_entry{ins_read_cd,  0x80, optional, cmd_read_cd},
};
// clang-format on

}  // namespace

const command_entry* find_command(uint8_t cla, uint8_t ins) noexcept {
    for (const auto& e : table)
        if (e.ins == ins && e.cla == cla) return &e;
    return nullptr;
}

bool ins_known(uint8_t ins) noexcept {
    for (const auto& e : table)
        if (e.ins == ins) return true;
    return false;
}

}  // namespace halvesta::token
