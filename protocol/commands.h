// The token's command set as data, shared by the host command builders and the card OS:
// names, CLA (plain and with secure messaging), INS, P1, P2, APDU case and Le.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/apdu.h"

namespace halvesta::protocol {

enum class command_id : uint8_t {
    get_health_status,
    secure_message_kas_begin,   // P1 00: token key block
    secure_message_kas_finish,  // P1 01: host key block
    format_device,
    get_challenge,
    external_auth,
    instal_pin,
    verify_pin,
    change_pin,
    unblock_pin,
    unload_pin,
    clear_secure_state,
    get_pin_info,
    get_pin_info_list,
    select_file_by_id,
    select_file_by_name,
    select_file_by_path,
    create_file,
    delete_file_by_id,
    delete_file_by_name,
    read_binary,
    update_binary,
    get_data,
    pub_data,
    session_key_kas_begin,
    session_key_kas_finish,
    gen_session_key,
    sym_import_session_key,
    sym_crypt_init,
    sym_encrypt_update,
    sym_encrypt_final,
    sym_decrypt_update,
    sym_decrypt_final,
    save_session,
    load_session,
    asym_gen_keypair,
    asym_import_pub,
    asym_import_pri,
    asym_export_pub,
    asym_en_decrypt,
    asym_key_operation,
    asym_sign,
    enable_disable_cd,
    write_cd,  // the token's own: the CD area, in 2048-byte sectors
    read_cd,
};

// P1, P2 or Le supplied by the caller rather than fixed by the table.
inline constexpr int32_t by_caller = -1;

// Secure-messaging bit of CLA.
inline constexpr uint8_t cla_sm_bit = 0x04;

struct command_info {
    command_id id;
    std::string_view name;
    uint8_t cla_plain;  // CLA without secure messaging
    uint8_t cla_sm;     // CLA with the secure-messaging flag set (equal to cla_plain when fixed)
    uint8_t ins;
    int32_t p1;              // byte value or by_caller
    int32_t p2;              // byte value or by_caller
    apdu_case kase;          // case when the command carries data (or always)
    apdu_case kase_no_data;  // case when the optional data is absent
    int32_t le;              // Le (0 = answer length unknown) or by_caller; cases 2 and 4 only

    // Always protected: the plain CLA already has the secure-messaging bit.
    constexpr bool always_protected() const { return (cla_plain & cla_sm_bit) != 0; }
    // May be protected when the secure-messaging flag is set.
    constexpr bool may_be_protected() const { return (cla_sm & cla_sm_bit) != 0; }
    constexpr uint8_t cla(bool sm_flag) const { return sm_flag ? cla_sm : cla_plain; }
};

namespace table_detail {
using enum apdu_case;

// clang-format off
inline constexpr std::array command_table{
    //           id                                       name                   plain sm    INS   P1         P2         case   no data  Le
    command_info{command_id::get_health_status,          "GetHealthStatus",     0x80, 0x80, 0x05, 0x00,      0x00,      auto2, auto2,   8},
    command_info{command_id::secure_message_kas_begin,   "SecureMessageKAS",    0x80, 0x80, 0x11, 0x00,      0x00,      auto4, auto4,   0},
    command_info{command_id::secure_message_kas_finish,  "SecureMessageKAS",    0x80, 0x80, 0x11, 0x01,      0x00,      auto4, auto4,   0},
    command_info{command_id::format_device,              "FormatDevice",        0x80, 0x84, 0x02, 0x00,      0x00,      auto3, auto3,   0},
    command_info{command_id::get_challenge,              "GetChallenge",        0x00, 0x00, 0x84, by_caller, 0x00,      auto2, auto2,   by_caller},
    command_info{command_id::external_auth,              "ExternalAuth",        0x00, 0x00, 0x82, 0x00,      by_caller, auto3, auto3,   0},
    command_info{command_id::instal_pin,                 "InstalPin",           0x84, 0x84, 0x31, by_caller, 0x00,      auto3, auto3,   0},
    command_info{command_id::verify_pin,                 "VerifyPIN",           0x00, 0x04, 0x20, by_caller, by_caller, auto3, auto3,   0},
    command_info{command_id::change_pin,                 "ChangePIN",           0x84, 0x84, 0x33, by_caller, by_caller, auto3, auto3,   0},
    command_info{command_id::unblock_pin,                "UnblockPIN",          0x84, 0x84, 0x34, by_caller, by_caller, auto3, auto3,   0},
    command_info{command_id::unload_pin,                 "UnLoadPIN",           0x84, 0x84, 0x34, 0x02,      by_caller, auto3, auto3,   0},
    command_info{command_id::clear_secure_state,         "ClearSecureState",    0x80, 0x84, 0x35, by_caller, by_caller, case1, case1,   0},
    command_info{command_id::get_pin_info,               "GetPINInfo",          0x80, 0x84, 0x32, 0x00,      by_caller, auto2, auto2,   0},
    command_info{command_id::get_pin_info_list,          "GetPINInfo",          0x80, 0x84, 0x32, by_caller, by_caller, auto2, auto2,   0},
    command_info{command_id::select_file_by_id,          "SelectFile",          0x00, 0x04, 0xA4, 0x00,      0x00,      auto4, auto4,   0},
    command_info{command_id::select_file_by_name,        "SelectFile",          0x00, 0x04, 0xA4, 0x04,      0x01,      auto4, auto4,   0},
    command_info{command_id::select_file_by_path,        "SelectFile",          0x00, 0x04, 0xA4, 0x08,      0x00,      auto4, auto4,   0},
    command_info{command_id::create_file,                "CreateFile",          0x80, 0x84, 0x42, 0x00,      0x00,      auto3, auto3,   0},
    command_info{command_id::delete_file_by_id,          "DeleteFile",          0x80, 0x84, 0x43, 0x02,      0x00,      auto3, auto3,   0},
    command_info{command_id::delete_file_by_name,        "DeleteFile",          0x80, 0x84, 0x43, 0x03,      by_caller, auto3, auto3,   0},
    command_info{command_id::read_binary,                "ReadBinary",          0x80, 0x84, 0x44, 0x40,      0x00,      auto4, auto4,   by_caller},
    command_info{command_id::update_binary,              "UpdateBinary",        0x80, 0x84, 0x45, 0x40,      0x00,      auto3, auto3,   0},
    command_info{command_id::get_data,                   "GetData",             0x00, 0x04, 0xCA, by_caller, by_caller, auto2, auto2,   0},
    command_info{command_id::pub_data,                   "PubData",             0x00, 0x04, 0xDA, by_caller, by_caller, auto3, auto3,   0},
    command_info{command_id::session_key_kas_begin,      "SessionKeyKAS",       0x80, 0x84, 0x12, 0x00,      0x00,      auto4, auto4,   0},
    command_info{command_id::session_key_kas_finish,     "SessionKeyKAS",       0x80, 0x84, 0x12, 0x01,      by_caller, auto4, auto4,   0},
    command_info{command_id::gen_session_key,            "GenSessionKey",       0x80, 0x84, 0x13, 0x00,      by_caller, auto3, auto3,   0},
    command_info{command_id::sym_import_session_key,     "SymImportSessionKey", 0x80, 0x84, 0x61, by_caller, by_caller, auto3, auto3,   0},
    command_info{command_id::sym_crypt_init,             "SymCryptInit",        0x80, 0x80, 0x63, by_caller, by_caller, auto3, case1,   0},
    command_info{command_id::sym_encrypt_update,         "SymEncryptUpdate",    0x80, 0x80, 0x64, 0x00,      0x00,      auto4, auto4,   0},
    command_info{command_id::sym_encrypt_final,          "SymEncryptFinal",     0x80, 0x80, 0x65, 0x00,      0x00,      auto4, auto2,   0},
    command_info{command_id::sym_decrypt_update,         "SymDecryptUpdate",    0x80, 0x80, 0x66, 0x00,      0x00,      auto4, auto4,   0},
    command_info{command_id::sym_decrypt_final,          "SymDecryptFinal",     0x80, 0x80, 0x67, 0x00,      0x00,      auto4, auto2,   0},
    command_info{command_id::save_session,               "SaveSession",         0x80, 0x84, 0x18, by_caller, by_caller, case1, case1,   0},
    command_info{command_id::load_session,               "LoadSession",         0x80, 0x84, 0x19, by_caller, by_caller, case1, case1,   0},
    command_info{command_id::asym_gen_keypair,           "AsymGenKeypair",      0x80, 0x84, 0x81, 0x00,      0x00,      auto4, auto4,   0},
    command_info{command_id::asym_import_pub,            "AsymImportPub",       0x80, 0x84, 0x82, 0x01,      0x00,      auto3, auto3,   0},
    command_info{command_id::asym_import_pri,            "AsymImportPri",       0x80, 0x84, 0x83, 0x00,      by_caller, auto3, auto3,   0},
    command_info{command_id::asym_export_pub,            "AsymExportPub",       0x80, 0x84, 0x84, 0x01,      0x00,      auto4, auto4,   0},
    command_info{command_id::asym_en_decrypt,            "AsymEnDecrypt",       0x80, 0x84, 0x87, 0x00,      0x00,      auto4, auto4,   0},
    command_info{command_id::asym_key_operation,         "AsymKeyOperation",    0x80, 0x84, 0x88, 0x00,      0x00,      auto4, auto4,   0},
    command_info{command_id::asym_sign,                  "AsymSign",            0x80, 0x84, 0x89, 0x01,      0x00,      auto4, auto4,   0},
    command_info{command_id::enable_disable_cd,          "EnableDisableCD",     0xF0, 0xF0, 0x40, by_caller, 0x00,      case1, case1,   0},
    command_info{command_id::write_cd,                   "WriteCDSectors",      0x80, 0x84, 0x48, 0x00,      0x00,      auto3, auto3,   0},
    command_info{command_id::read_cd,                    "ReadCDSectors",       0x80, 0x84, 0x49, 0x00,      0x00,      auto4, auto4,   0},
};
// clang-format on
}  // namespace table_detail

using table_detail::command_table;

// Row i describes command_id i: command_spec() indexes the table, and the card builds its
// dispatch from it.
static_assert([] {
    for (size_t i = 0; i < command_table.size(); ++i)
        if (static_cast<size_t>(command_table[i].id) != i) return false;
    return true;
}());

// The table row of a command.
constexpr const command_info& command_spec(command_id id) noexcept {
    return command_table[static_cast<size_t>(id)];
}

// Values a builder supplies: P1/P2/Le override the table (needed where it says by_caller).
struct command_args {
    std::optional<uint8_t> p1 = std::nullopt;
    std::optional<uint8_t> p2 = std::nullopt;
    std::optional<int32_t> le = std::nullopt;
};

// Fills a command object from the table: CLA for the secure-messaging flag, INS, P1, P2, the
// case for data present or absent, and Le. by_caller values not given become 0.
command make_command(command_id id, bool sm_flag, std::vector<uint8_t> data = {},
                     const command_args& args = {});

// Table rows matching a received CLA (plain or secure-messaging value) and INS. Several forms
// may share them; the card tells those apart by P1/P2. Empty when none matches.
std::vector<const command_info*> commands_for(uint8_t cla, uint8_t ins);

// Status words.
namespace sw {
inline constexpr uint16_t ok = 0x9000;
inline constexpr uint16_t wrong_length = 0x6700;
inline constexpr uint16_t security_status = 0x6982;
inline constexpr uint16_t blocked = 0x6983;
inline constexpr uint16_t conditions = 0x6985;
inline constexpr uint16_t sm_error = 0x6988;
inline constexpr uint16_t wrong_data = 0x6A80;
inline constexpr uint16_t not_supported = 0x6A81;
inline constexpr uint16_t file_not_found = 0x6A82;
inline constexpr uint16_t no_memory = 0x6A84;
inline constexpr uint16_t wrong_p1p2 = 0x6A86;
inline constexpr uint16_t file_exists = 0x6A89;
inline constexpr uint16_t wrong_offset = 0x6B00;
inline constexpr uint16_t ins_not_supported = 0x6D00;
inline constexpr uint16_t cla_not_supported = 0x6E00;
inline constexpr uint16_t wrong_pin_base = 0x63C0;    // 63Cx: x tries left
inline constexpr uint16_t pin_counter_base = 0x64C0;  // 64Cx: counter report

constexpr uint16_t wrong_pin(unsigned tries) {
    return static_cast<uint16_t>(wrong_pin_base | (tries & 0x0F));
}
constexpr bool is_wrong_pin(uint16_t s) {
    return (s & 0xFFF0) == wrong_pin_base;
}
constexpr bool is_pin_counter(uint16_t s) {
    return (s & 0xFFF0) == pin_counter_base;
}
constexpr unsigned tries_left(uint16_t s) {
    return s & 0x0Fu;
}
}  // namespace sw

}  // namespace halvesta::protocol
