/*
 * Answers access questions from the volatile PIN grants and device-key bits. Each grant names the
 * directory where a PIN was verified, and it counts at that directory and every directory below
 * it. Card-wide checks read only the grants made directly below the MF.
 */
#include "token/os/access.h"

#include <algorithm>

namespace halvesta::token {
namespace {

constexpr size_t application_depth = 1;

// The grant's directory must be a prefix of dir. A grant at {A} holds at {A,B} but not at {C}, and
// a grant at the MF (an empty path) holds everywhere.
bool holds(std::span<const uint16_t> dir, const pin_grant& g) noexcept {
    return g.dir.size() <= dir.size() && std::equal(g.dir.begin(), g.dir.end(), dir.begin());
}

uint8_t application_bits(const volatile_state& v) noexcept {
    uint8_t bits = 0;
    for (const pin_grant& g : v.pins)
        if (g.dir.size() == application_depth) bits |= g.bits;
    return bits;
}

}  // namespace

uint8_t pin_bits_at(const volatile_state& v, std::span<const uint16_t> dir) noexcept {
    uint8_t bits = 0;
    for (const pin_grant& g : v.pins)
        if (holds(dir, g)) bits |= g.bits;
    return bits;
}

uint8_t pin_bits(const volatile_state& v) noexcept {
    uint8_t bits = 0;
    for (const pin_grant& g : v.pins) bits |= g.bits;
    return bits;
}

bool user_verified(const volatile_state& v) noexcept {
    return (application_bits(v) & state_user_mask) != 0;
}
bool so_verified(const volatile_state& v) noexcept {
    return (application_bits(v) & state_so_mask) != 0;
}

bool so_verified_at(const volatile_state& v, std::span<const uint16_t> dir) noexcept {
    return (pin_bits_at(v, dir) & state_so_mask) != 0;
}

bool device_key_authenticated(const volatile_state& v, unsigned key_id) noexcept {
    // Key k is bit k-1 of device_auth, so key 1 is bit 0x01. Ids of 0 or above device_key_count
    // are refused.
    return key_id >= 1 && key_id <= device_key_count && (v.device_auth & (1u << (key_id - 1))) != 0;
}

bool access_allows(uint8_t access, const volatile_state& v,
                   std::span<const uint16_t> dir) noexcept {
    if (access == access_never) return false;
    if (access == access_always) return true;
    const uint8_t bits = pin_bits_at(v, dir);
    // Matching is by group, not bit by bit: access 0x02 is met by any verified user bit in
    // state_user_mask. Access 0x80 has no bit in 0x7F, so only the device key meets it.
    if ((access & 0x0F) != 0 && (bits & state_user_mask) != 0) return true;
    if ((access & 0x7F) != 0 && (bits & state_so_mask) != 0) return true;
    if ((access & access_device) != 0 && device_key_authenticated(v, 1)) return true;
    return false;
}

bool access_allows(uint8_t access, const volatile_state& v) noexcept {
    return access_allows(access, v, v.current);
}

}  // namespace halvesta::token
