// The user's session PIN: the PIN enciphered with three-key 3DES in CBC mode (zero IV) under a
// 24-byte key from the token's random generator, after padding with n bytes of value n (1-8; a
// whole block when the PIN's length is a multiple of 8).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvesta::minidriver {

inline constexpr size_t session_key_size = 24;

std::optional<std::vector<uint8_t>> seal_session_pin(std::span<const uint8_t, session_key_size> key,
                                                     std::span<const uint8_t> pin);
// The PIN back; nothing for a length that is not a non-zero multiple of 8 or bad padding.
std::optional<std::vector<uint8_t>> open_session_pin(std::span<const uint8_t, session_key_size> key,
                                                     std::span<const uint8_t> sealed);

}  // namespace halvesta::minidriver
