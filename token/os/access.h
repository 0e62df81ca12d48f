// Access bytes: 00 never, FF always; otherwise the PINs verified in the object's directory or in
// a directory above it count: a user (bits in 0x0F) satisfies a byte with a bit in the low
// nibble, a security officer (bits in 0x70) a byte with any bit in 0x7F; device key 1
// (authenticated with "ExternalAuth") satisfies a byte with bit 0x80.
#pragma once

#include <cstdint>
#include <span>

#include "token/os/state.h"

namespace halvesta::token {

inline constexpr uint8_t access_never = 0x00;
inline constexpr uint8_t access_always = 0xFF;
inline constexpr uint8_t access_device = 0x80;

// The bits of the PINs verified in the directory at `dir` (ids below the MF) or above it.
uint8_t pin_bits_at(const volatile_state& v, std::span<const uint16_t> dir) noexcept;
// The bits of every verified PIN (what the security-state data object reports).
uint8_t pin_bits(const volatile_state& v) noexcept;

// For an object of the directory at `dir`.
bool access_allows(uint8_t access, const volatile_state& v, std::span<const uint16_t> dir) noexcept;
// For an object of the current directory, where every file and key command works.
bool access_allows(uint8_t access, const volatile_state& v) noexcept;

// Card-wide rights (the label, saved session keys, the CD area, the device keys) follow the
// PINs of an application directory, one directly below the MF.
bool user_verified(const volatile_state& v) noexcept;
bool so_verified(const volatile_state& v) noexcept;
// A security officer verified in the directory at `dir` or above it.
bool so_verified_at(const volatile_state& v, std::span<const uint16_t> dir) noexcept;
bool device_key_authenticated(const volatile_state& v, unsigned key_id) noexcept;

}  // namespace halvesta::token
