// PIN and administrator authentication: the roles and their token PIN references, and the
// operations the authentication entry points are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "minidriver/card_types.h"
#include "minidriver/vendor_context.h"

namespace halvesta::minidriver {

inline constexpr size_t min_pin_length = 4;
inline constexpr size_t max_pin_length = 32;

// "user" is role 1, "admin" role 2 (exact, whole-string comparison); anything else nothing.
std::optional<PIN_ID> role_of_user_id(std::u16string_view id) noexcept;

// The token's PIN reference of a role: the user PIN is 2, the administrator's 1.
constexpr uint8_t pin_reference(PIN_ID role) noexcept {
    return role == role_admin ? 1 : 2;
}

// Proves the PIN (its bytes; 4-32, no NUL) with a proof over a fresh token challenge.
// attempts: the tries left after a wrong PIN, else 0 (may be null).
DWORD verify_user_or_admin_pin(const card_call& call, PIN_ID role, const BYTE* pin, DWORD length,
                               DWORD* attempts);
// The administrator's response to the last challenge, as the caller computed it.
DWORD verify_admin_response(const card_call& call, const BYTE* response, DWORD length,
                            DWORD* attempts);
// Drops the role's verification on the token (any other value: every role). Never fails.
void drop_role(const card_call& call, PIN_ID role) noexcept;
// How change_credential takes the current credential.
inline constexpr DWORD change_with_response = 1;  // sent as given: a response to the last challenge
inline constexpr DWORD change_with_pin_text = 2;  // the PIN as text, proved over a fresh challenge

// Changes the role's credential (mode: one of the two above). The role is verified with the
// new PIN afterwards.
DWORD change_credential(const card_call& call, PIN_ID role, DWORD mode, const BYTE* current,
                        DWORD current_length, const BYTE* replacement, DWORD replacement_length,
                        DWORD* attempts);
// Sets a new PIN for the target role with the unblocking credential (the administrator's
// response to the last challenge).
DWORD unblock_target(const card_call& call, PIN_ID target, const BYTE* credential,
                     DWORD credential_length, const BYTE* replacement, DWORD replacement_length);

}  // namespace halvesta::minidriver
