// Asymmetric key commands over the token's key files: generate, import (public, and private
// wrapped under a key-encryption key), export the public key, sign and decipher.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/key_commands.h"
#include "vexaapi/vexaapi_base.h"

namespace halvesta::vexaapi {

// What the token's key-file byte 9 (and byte 7 of a public import) carries in every use.
inline constexpr uint8_t key_usage_default =
    protocol::key_usage_sign | protocol::key_usage_decipher;

class vexaapi_keypairmgr final : public vexaapi_base {
public:
    using vexaapi_base::vexaapi_base;

    uint32_t gen_keypair(uint16_t public_fid, uint16_t private_fid, uint32_t algorithm,
                         uint8_t byte8, uint8_t byte9);
    // `blob` is the host's public blob (key size little-endian); it goes out big-endian.
    uint32_t import_public_key(uint16_t public_fid, uint32_t algorithm, uint8_t byte6,
                               uint8_t byte7, std::span<const uint8_t> blob);
    // `wrapped` is the wrapped private blob, sent as it is.
    uint32_t import_private_key(uint8_t p2, uint16_t private_fid, uint16_t public_fid,
                                uint32_t algorithm, uint8_t byte8, uint8_t byte9,
                                std::span<const uint8_t> wrapped);
    // The blob comes back with its key size little-endian.
    uint32_t export_public_key(uint16_t public_fid, uint32_t& algorithm, uint8_t& byte4,
                               uint8_t& byte5, std::span<uint8_t> blob, size_t& length);
    uint32_t sign(uint16_t private_fid, uint32_t scheme, std::span<const uint8_t> input,
                  uint32_t& header, std::span<uint8_t> out, size_t& length);
    uint32_t asym_crypt(uint16_t private_fid, std::span<const uint8_t> input, uint32_t& header,
                        std::span<uint8_t> out, size_t& length);
    uint32_t asym_key_operation(uint16_t private_fid, std::span<const uint8_t> input,
                                uint32_t& header, std::span<uint8_t> out, size_t& length);

private:
    uint32_t with_result(protocol::command command, uint32_t& header, std::span<uint8_t> out,
                         size_t& length);
};

}  // namespace halvesta::vexaapi
