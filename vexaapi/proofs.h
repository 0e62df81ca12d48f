// The host's proofs of knowledge: a PIN proof (AES-128-ECB over a 16-byte challenge under the
// first 16 bytes of SHA-256 of the PIN) and the device-key cryptogram (AES-256-ECB over a
// 32-byte challenge under the device authentication key).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/format_device.h"

namespace halvesta::vexaapi {

inline constexpr size_t pin_challenge_size = 16;
inline constexpr size_t device_challenge_size = 32;
using protocol::default_device_key;  // 32 characters

using pin_proof = std::array<uint8_t, pin_challenge_size>;
using device_cryptogram = std::array<uint8_t, device_challenge_size>;

std::optional<pin_proof> prove_pin(std::span<const uint8_t> pin,
                                   std::span<const uint8_t, pin_challenge_size> challenge);
std::optional<device_cryptogram> prove_device_key(
    std::span<const uint8_t, device_challenge_size> challenge);

// The default device key as its 32 bytes.
std::array<uint8_t, 32> default_device_key_bytes() noexcept;

}  // namespace halvesta::vexaapi
