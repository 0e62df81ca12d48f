/*
 * Builds the session-key manager's commands and sends each one through run with
 * VexaPrototcol_SessionKeyManager. Multi-byte fields are written big-endian with byte_builder. The
 * two KAS calls form the agreement's begin and finish. sym_crypt_init sends the mode, the slot and
 * an optional IV, and the four update and final calls share sym_step, differing only in command
 * ID. Everything except the KAS pair is compiled out under HALVESTA_VEXAAPI_MINIDRIVER.
 */
#include "vexaapi/sessionkeymgr.h"

#include "protocol/bytes.h"
#include "protocol/kas.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {
namespace {

using protocol::command_id;

}  // namespace

uint32_t vexaapi_sessionkeymgr::session_key_kas(uint32_t scheme, uint8_t option,
                                                std::array<uint8_t, 4>& head,
                                                std::array<uint8_t, key_block_bytes>& block) {
    // encode_kas_begin packs the scheme and option, and parse_key_block splits the answer into
    // head and block.
    return run<VexaPrototcol_SessionKeyManager>(
        make(command_id::session_key_kas_begin, protocol::encode_kas_begin({scheme, option})),
        [&](const answer_view& a) { return parse_key_block(a, head, block); });
}

uint32_t vexaapi_sessionkeymgr::session_key_kas_finish(
    uint32_t scheme, uint32_t hash, uint8_t p2, uint32_t key_type,
    std::span<const uint8_t> identity, std::span<const uint8_t, key_block_bytes> host_block) {
    // An oversized identity is refused with result_unusable before any data is built or sent.
    if (identity.size() > identity_record_max) return result_unusable;
    protocol::byte_builder b;
    // The data is scheme, hash and key type as 4 big-endian bytes each, then the identity with no
    // length prefix, then the host block. For example, a 100-byte identity gives 112 bytes plus
    // key_block_bytes.
    b.u32be(scheme).u32be(hash).u32be(key_type).bytes(identity).bytes(host_block);
    return run<VexaPrototcol_SessionKeyManager>(
        make(command_id::session_key_kas_finish, b.take(), {.p2 = p2}), status_only);
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
namespace {

// Writes the key type as 4 big-endian bytes followed by rest. For example, 0x00000011 with nothing
// after it is 00 00 00 11.
std::vector<uint8_t> key_type_data(uint32_t key_type, std::span<const uint8_t> rest = {}) {
    protocol::byte_builder b;
    b.u32be(key_type).bytes(rest);
    return b.take();
}

}  // namespace

uint32_t vexaapi_sessionkeymgr::sym_step(command_id id, std::span<const uint8_t> in,
                                         std::span<uint8_t> out, size_t& length) {
    // The input is copied as the data. parse_copy_out writes the answer into out and sets length,
    // returning result_failed when it does not fit.
    return run<VexaPrototcol_SessionKeyManager>(
        make(id, {in.begin(), in.end()}),
        [&](const answer_view& a) { return parse_copy_out(a, out, length, result_failed); });
}

uint32_t vexaapi_sessionkeymgr::gen_session_key(uint8_t slot, uint32_t key_type) {
    // The slot goes in P2 and the key type is the only data.
    return run<VexaPrototcol_SessionKeyManager>(
        make(command_id::gen_session_key, key_type_data(key_type), {.p2 = slot}), status_only);
}

uint32_t vexaapi_sessionkeymgr::import_session_key(uint8_t p1, uint8_t slot, uint32_t key_type,
                                                   std::span<const uint8_t> wrapped) {
    // The data is the 4-byte key type followed directly by the wrapped key.
    return run<VexaPrototcol_SessionKeyManager>(
        make(command_id::sym_import_session_key, key_type_data(key_type, wrapped),
             {.p1 = p1, .p2 = slot}),
        status_only);
}

uint32_t vexaapi_sessionkeymgr::sym_crypt_init(uint8_t slot, uint8_t mode,
                                               std::span<const uint8_t> iv) {
    // An empty IV sends no data; otherwise the IV alone is the data.
    return run<VexaPrototcol_SessionKeyManager>(
        make(command_id::sym_crypt_init, {iv.begin(), iv.end()}, {.p1 = mode, .p2 = slot}),
        status_only);
}

uint32_t vexaapi_sessionkeymgr::sym_encrypt_update(std::span<const uint8_t> in,
                                                   std::span<uint8_t> out, size_t& length) {
    // Each of the four streaming calls is just sym_step with its own command ID.
    return sym_step(command_id::sym_encrypt_update, in, out, length);
}

uint32_t vexaapi_sessionkeymgr::sym_encrypt_final(std::span<const uint8_t> in,
                                                  std::span<uint8_t> out, size_t& length) {
    return sym_step(command_id::sym_encrypt_final, in, out, length);
}

uint32_t vexaapi_sessionkeymgr::sym_decrypt_update(std::span<const uint8_t> in,
                                                   std::span<uint8_t> out, size_t& length) {
    return sym_step(command_id::sym_decrypt_update, in, out, length);
}

uint32_t vexaapi_sessionkeymgr::sym_decrypt_final(std::span<const uint8_t> in,
                                                  std::span<uint8_t> out, size_t& length) {
    return sym_step(command_id::sym_decrypt_final, in, out, length);
}

uint32_t vexaapi_sessionkeymgr::save_session(uint8_t slot, uint8_t p1) {
    // The slot goes in P2 and p1 in P1, with no data; load_session is laid out the same way.
    return run<VexaPrototcol_SessionKeyManager>(
        make(command_id::save_session, {}, {.p1 = p1, .p2 = slot}), status_only);
}

uint32_t vexaapi_sessionkeymgr::load_session(uint8_t slot, uint8_t p1) {
    return run<VexaPrototcol_SessionKeyManager>(
        make(command_id::load_session, {}, {.p1 = p1, .p2 = slot}), status_only);
}
#endif

}  // namespace halvesta::vexaapi
