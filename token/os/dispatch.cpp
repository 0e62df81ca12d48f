/*
 * Builds, at compile time, the table that maps class and INS to handler and secure-messaging rule.
 * handlers pairs each row of the shared command table with its handler, and static_asserts check
 * that it matches in length and order. entry_of turns row i into an entry, and rows sharing a
 * class and INS collapse into the first after a check that they agree. find_command, ins_known and
 * class_known then answer the dispatcher's lookups on an incoming CLA and INS.
 */
#include "token/os/dispatch.h"

#include <algorithm>
#include <array>

#include "protocol/commands.h"

namespace halvesta::token {
namespace {

using protocol::command_id;
using protocol::command_table;

struct handler_row {
    command_id id;
    handler fn;
};

// One handler per command of the shared table, in its order. Forms of one command (P1/P2
// variants, the two directions of the symmetric updates) share a handler that tells them
// apart.
// clang-format off
constexpr std::array handlers{
    handler_row{command_id::get_health_status,         cmd_get_health_status},
    handler_row{command_id::secure_message_kas_begin,  cmd_secure_message_kas},
    handler_row{command_id::secure_message_kas_finish, cmd_secure_message_kas},
    handler_row{command_id::format_device,             cmd_format_device},
    handler_row{command_id::get_challenge,             cmd_get_challenge},
    handler_row{command_id::external_auth,             cmd_external_auth},
    handler_row{command_id::instal_pin,                cmd_instal_pin},
    handler_row{command_id::verify_pin,                cmd_verify_pin},
    handler_row{command_id::change_pin,                cmd_change_pin},
    handler_row{command_id::unblock_pin,               cmd_unblock_pin},
    handler_row{command_id::unload_pin,                cmd_unblock_pin},
    handler_row{command_id::clear_secure_state,        cmd_clear_secure_state},
    handler_row{command_id::get_pin_info,              cmd_get_pin_info},
    handler_row{command_id::get_pin_info_list,         cmd_get_pin_info},
    handler_row{command_id::select_file_by_id,         cmd_select_file},
    handler_row{command_id::select_file_by_name,       cmd_select_file},
    handler_row{command_id::select_file_by_path,       cmd_select_file},
    handler_row{command_id::create_file,               cmd_create_file},
    handler_row{command_id::delete_file_by_id,         cmd_delete_file},
    handler_row{command_id::delete_file_by_name,       cmd_delete_file},
    handler_row{command_id::read_binary,               cmd_read_binary},
    handler_row{command_id::update_binary,             cmd_update_binary},
    handler_row{command_id::get_data,                  cmd_get_data},
    handler_row{command_id::pub_data,                  cmd_pub_data},
    handler_row{command_id::session_key_kas_begin,     cmd_session_key_kas},
    handler_row{command_id::session_key_kas_finish,    cmd_session_key_kas},
    handler_row{command_id::gen_session_key,           cmd_gen_session_key},
    handler_row{command_id::sym_import_session_key,    cmd_sym_import_session_key},
    handler_row{command_id::sym_crypt_init,            cmd_sym_crypt_init},
    handler_row{command_id::sym_encrypt_update,        cmd_sym_update},
    handler_row{command_id::sym_encrypt_final,         cmd_sym_final},
    handler_row{command_id::sym_decrypt_update,        cmd_sym_update},
    handler_row{command_id::sym_decrypt_final,         cmd_sym_final},
    handler_row{command_id::save_session,              cmd_save_session},
    handler_row{command_id::load_session,              cmd_load_session},
    handler_row{command_id::asym_gen_keypair,          cmd_asym_gen_keypair},
    handler_row{command_id::asym_import_pub,           cmd_asym_import_pub},
    handler_row{command_id::asym_import_pri,           cmd_asym_import_pri},
    handler_row{command_id::asym_export_pub,           cmd_asym_export_pub},
    handler_row{command_id::asym_en_decrypt,           cmd_asym_en_decrypt},
    handler_row{command_id::asym_key_operation,        cmd_asym_key_operation},
    handler_row{command_id::asym_sign,                 cmd_asym_sign},
    handler_row{command_id::enable_disable_cd,         cmd_enable_disable_cd},
    handler_row{command_id::write_cd,                  cmd_write_cd},
    handler_row{command_id::read_cd,                   cmd_read_cd},
};
// clang-format on

static_assert(handlers.size() == command_table.size(), "a handler for every command");
// Rows are matched by position, so a handler inserted out of order fails the build instead of
// pairing with the wrong command.
static_assert(
    [] {
        for (size_t i = 0; i < handlers.size(); ++i)
            if (handlers[i].id != command_table[i].id) return false;
        return true;
    }(),
    "handlers follow the command table");

constexpr uint8_t class_of(uint8_t cla) {
    // Clearing the secure-messaging bit gives a command's plain and protected CLA the same class,
    // so both reach one entry.
    return static_cast<uint8_t>(cla & ~protocol::cla_sm_bit);
}

// Always protected: the plain CLA has the secure-messaging bit. Optional: only the protected
// CLA has it. Never: neither has.
constexpr command_entry entry_of(size_t i) {
    const protocol::command_info& c = command_table[i];
    const sm_rule sm = c.always_protected()   ? sm_rule::always
                       : c.may_be_protected() ? sm_rule::optional
                                              : sm_rule::never;
    // The entry stores only the masked class of the plain CLA; the protected CLA reaches it
    // through the same class.
    return {c.ins, class_of(c.cla_plain), sm, handlers[i].fn};
}

constexpr bool same_key(const command_entry& a, const command_entry& b) {
    return a.ins == b.ins && a.cla == b.cla;
}

// Counts rows whose class and INS match no earlier row. This count sizes table, and the same
// first-occurrence rule fills it, so every slot of table is used.
constexpr size_t distinct_entries() {
    size_t n = 0;
    for (size_t i = 0; i < command_table.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || same_key(entry_of(i), entry_of(j));
        if (!seen) ++n;
    }
    return n;
}

// One entry per class and INS.
constexpr auto table = [] {
    std::array<command_entry, distinct_entries()> out{};
    size_t n = 0;
    for (size_t i = 0; i < command_table.size(); ++i) {
        const command_entry e = entry_of(i);
        // Only the first row of each class and INS is kept; later rows with the same key are
        // dropped, in table order.
        if (std::none_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                         [&](const command_entry& o) { return same_key(o, e); }))
            out[n++] = e;
    }
    return out;
}();

// Forms sharing a class and INS are one entry: they must agree on its handler and protection.
static_assert(
    [] {
        // Each row is compared with the kept entry for its key, so a dropped row with a different
        // handler or protection fails the build instead of being silently lost.
        for (size_t i = 0; i < command_table.size(); ++i) {
            const command_entry e = entry_of(i);
            for (const command_entry& o : table)
                if (same_key(o, e) && (o.fn != e.fn || o.sm != e.sm)) return false;
        }
        return true;
    }(),
    "forms of one class and INS share handler and protection");

}  // namespace

const command_entry* find_command(uint8_t cla, uint8_t ins) noexcept {
    // Linear search. cla must already have the secure-messaging bit cleared, because every entry
    // stores the masked class and a raw protected CLA never matches.
    for (const auto& e : table)
        if (e.ins == ins && e.cla == cla) return &e;
    return nullptr;
}

bool ins_known(uint8_t ins) noexcept {
    // The class is ignored: an INS known under any class counts.
    return std::any_of(table.begin(), table.end(),
                       [ins](const command_entry& e) { return e.ins == ins; });
}

bool class_known(uint8_t cla) noexcept {
    // Unlike find_command, this compares the raw CLA with each row's plain and protected CLA, so
    // it takes the CLA as received.
    return std::any_of(
        command_table.begin(), command_table.end(),
        [cla](const protocol::command_info& c) { return c.cla_plain == cla || c.cla_sm == cla; });
}

}  // namespace halvesta::token
