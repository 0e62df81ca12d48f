// The command handlers, one family per file, and what they work on.
#pragma once

#include <functional>

#include "protocol/apdu.h"
#include "token/os/reply.h"
#include "token/os/state.h"

namespace halvesta::token {

struct card_context {
    persistent_state& p;
    volatile_state& v;
    bool secure = false;   // the command arrived protected and its MAC checked
    bool changed = false;  // persistent state changed: the image is written before answering
    // Writes the image now (for retry counters, which must be down before a proof is checked).
    std::function<bool()> commit;
};

using command = protocol::command_apdu;
using handler = reply (*)(card_context&, const command&);

// The most answer data a command accepts. An Le field of zero (00 short, 00 00 extended) is how
// the host says the answer length is not known beforehand: any length up to 65536 is accepted
// (an RSA-2048 signature answer is 260 bytes after a short Le 00). Any other Le bounds the
// answer. Commands that return "as many bytes as asked" (challenges, reads) take Ne itself.
inline size_t answer_limit(const command& c) noexcept {
    const bool le_zero =
        c.extended ? c.ne == protocol::max_extended_ne : c.ne == protocol::max_short_ne;
    return le_zero ? protocol::max_extended_ne : c.ne;
}

// Device and configuration.
reply cmd_get_health_status(card_context&, const command&);
reply cmd_secure_message_kas(card_context&, const command&);
reply cmd_format_device(card_context&, const command&);
reply cmd_enable_disable_cd(card_context&, const command&);
reply cmd_write_cd(card_context&, const command&);
reply cmd_read_cd(card_context&, const command&);

// PINs and authentication.
reply cmd_get_challenge(card_context&, const command&);
reply cmd_external_auth(card_context&, const command&);
reply cmd_instal_pin(card_context&, const command&);
reply cmd_verify_pin(card_context&, const command&);
reply cmd_change_pin(card_context&, const command&);
reply cmd_unblock_pin(card_context&, const command&);  // also "UnLoadPIN" (P1 02)
reply cmd_clear_secure_state(card_context&, const command&);
reply cmd_get_pin_info(card_context&, const command&);

// Files.
reply cmd_select_file(card_context&, const command&);
reply cmd_create_file(card_context&, const command&);
reply cmd_delete_file(card_context&, const command&);
reply cmd_read_binary(card_context&, const command&);
reply cmd_update_binary(card_context&, const command&);

// Data objects.
reply cmd_get_data(card_context&, const command&);
reply cmd_pub_data(card_context&, const command&);

// Key pairs.
reply cmd_asym_gen_keypair(card_context&, const command&);
reply cmd_asym_import_pub(card_context&, const command&);
reply cmd_asym_import_pri(card_context&, const command&);
reply cmd_asym_export_pub(card_context&, const command&);
reply cmd_asym_en_decrypt(card_context&, const command&);
reply cmd_asym_key_operation(card_context&, const command&);
reply cmd_asym_sign(card_context&, const command&);

// Session keys.
reply cmd_session_key_kas(card_context&, const command&);
reply cmd_gen_session_key(card_context&, const command&);
reply cmd_sym_import_session_key(card_context&, const command&);
reply cmd_sym_crypt_init(card_context&, const command&);
reply cmd_sym_update(card_context&, const command&);  // INS 64 encrypt, 66 decrypt
reply cmd_sym_final(card_context&, const command&);   // INS 65 encrypt, 67 decrypt
reply cmd_save_session(card_context&, const command&);
reply cmd_load_session(card_context&, const command&);

}  // namespace halvesta::token
