// The host's half of the P-521 key agreement shared by the secure channel and the
// key-encryption-key derivation: from the token's key block to our key block and the shared
// secret, with the local failure codes of the device API.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocol/algorithms.h"
#include "protocol/kas.h"
#include "vexaapi/types.h"

namespace halvesta::vexaapi {

struct host_agreement {
    protocol::key_block host;  // our public point
    protocol::shared_secret z{};

    ~host_agreement();
};

// A fresh ephemeral key, our key block and Z against the token's block. 0, or 1 (curve
// set-up), 2 (key generation, point multiplication, a point not on the curve) or 4
// (coordinate export).
uint32_t agree_with(std::span<const uint8_t, key_block_bytes> token_block, host_agreement& out);

// The other info of both derivations: an identity record without identity string and two
// 32-byte zero strings.
inline constexpr std::array<uint8_t, protocol::kas_other_info_size> kas_other_info{};

}  // namespace halvesta::vexaapi
