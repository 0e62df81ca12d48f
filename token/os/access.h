// Access bytes: 00 never, FF always; otherwise a verified user satisfies a byte with a bit in
// the low nibble, a verified security officer a byte with any bit in 0x7F, and device key 1
// (authenticated with "ExternalAuth") a byte with bit 0x80.
#pragma once

#include <cstdint>

#include "token/os/state.h"

namespace halvesta::token {

inline constexpr uint8_t access_never = 0x00;
inline constexpr uint8_t access_always = 0xFF;
inline constexpr uint8_t access_device = 0x80;

bool access_allows(uint8_t access, const volatile_state& v) noexcept;

bool user_verified(const volatile_state& v) noexcept;
bool so_verified(const volatile_state& v) noexcept;
bool device_key_authenticated(const volatile_state& v, unsigned key_id) noexcept;

}  // namespace halvesta::token
