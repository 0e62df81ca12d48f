// Session-key commands: the key-encryption-key agreement ("SessionKeyKAS"), keys in the
// token's session-key slots, the token's streaming symmetric cipher, and saving and loading
// slots.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vexaapi/vexaapi_base.h"

namespace halvesta::vexaapi {

class vexaapi_sessionkeymgr final : public vexaapi_base {
public:
    using vexaapi_base::vexaapi_base;

    // Step 1: scheme and one byte; the first 4 answer bytes and the token's key block.
    uint32_t session_key_kas(uint32_t scheme, uint8_t option, std::array<uint8_t, 4>& head,
                             std::array<uint8_t, key_block_bytes>& block);
    // Step 2: scheme, hash, key type, the identity record's bytes (at most 512, else 2) and
    // the host key block.
    uint32_t session_key_kas_finish(uint32_t scheme, uint32_t hash, uint8_t p2, uint32_t key_type,
                                    std::span<const uint8_t> identity,
                                    std::span<const uint8_t, key_block_bytes> host_block);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
    uint32_t gen_session_key(uint8_t slot, uint32_t key_type);
    uint32_t import_session_key(uint8_t p1, uint8_t slot, uint32_t key_type,
                                std::span<const uint8_t> wrapped);
    // No IV: case 1; with an IV: the IV is the data.
    uint32_t sym_crypt_init(uint8_t slot, uint8_t mode, std::span<const uint8_t> iv);
    // The output is copied when it fits `out`; when it does not, the result is 1.
    uint32_t sym_encrypt_update(std::span<const uint8_t> in, std::span<uint8_t> out,
                                size_t& length);
    uint32_t sym_encrypt_final(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& length);
    uint32_t sym_decrypt_update(std::span<const uint8_t> in, std::span<uint8_t> out,
                                size_t& length);
    uint32_t sym_decrypt_final(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& length);
    uint32_t save_session(uint8_t slot, uint8_t p1);
    uint32_t load_session(uint8_t slot, uint8_t p1);

private:
    uint32_t sym_step(protocol::command_id id, std::span<const uint8_t> in, std::span<uint8_t> out,
                      size_t& length);
#endif
};

}  // namespace halvesta::vexaapi
