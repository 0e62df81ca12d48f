#include "token/os/access.h"

namespace halvesta::token {

bool user_verified(const volatile_state& v) noexcept { return (v.pin_state & state_user_mask) != 0; }
bool so_verified(const volatile_state& v) noexcept { return (v.pin_state & state_so_mask) != 0; }

bool device_key_authenticated(const volatile_state& v, unsigned key_id) noexcept {
    return key_id >= 1 && key_id <= device_key_count && (v.device_auth & (1u << (key_id - 1))) != 0;
}

bool access_allows(uint8_t access, const volatile_state& v) noexcept {
    if (access == access_never) return false;
    if (access == access_always) return true;
    if ((access & 0x0F) != 0 && user_verified(v)) return true;
    if ((access & 0x7F) != 0 && so_verified(v)) return true;
    if ((access & access_device) != 0 && device_key_authenticated(v, 1)) return true;
    return false;
}

}  // namespace halvesta::token
