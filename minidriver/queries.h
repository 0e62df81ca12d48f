// What the capability queries and their property rows share: free space, key sizes, the card
// serial number and the verified roles, each read from the token.
#pragma once

#include <array>
#include <cstdint>

#include "minidriver/card_types.h"
#include "minidriver/vendor_context.h"

namespace halvesta::minidriver {

inline constexpr DWORD max_containers = 8;
inline constexpr size_t serial_size = 16;

// Key specs 1-8: 1-2 RSA, 3/6 P-256, 4/7 P-384, 5/8 P-521.
constexpr bool key_spec_valid(DWORD spec) noexcept {
    return spec >= 1 && spec <= 8;
}

// Free memory and free containers. f_internal_error when either read fails.
DWORD query_free_space(const card_call& call, CARD_FREE_SPACE_INFO& info);
// Key sizes of a valid key spec. f_internal_error when the settings cannot be read.
DWORD query_key_sizes(const card_call& call, DWORD key_spec, CARD_KEY_SIZES& sizes);
// The 16-byte card identifier of "cardid", bytes after its first NUL zeroed; f_comm_error when
// it cannot be read or the maker mark is not there.
DWORD read_serial(const card_call& call, std::array<uint8_t, serial_size>& serial);
// The roles verified now (PIN_SET bits: 2 user, 4 administrator); f_comm_error when the
// security state cannot be read.
DWORD authenticated_roles(const card_call& call, PIN_SET& roles);

}  // namespace halvesta::minidriver
