#pragma once
// When each action's button is enabled, as pure functions of what the window shows: the current
// token (null when there is none) and the lengths of the edit fields in characters.

#include "manager/core/token_table.h"

namespace halvesta::manager {

// PIN fields take at most this many characters; the label field at most 31.
inline constexpr int pin_field_max = 32;
inline constexpr int label_field_max = 31;

// AcLogin: a token, and a PIN at least as long as its minimum user PIN length.
bool login_enabled(const token_record* token, int pin_length);
// AcCancel, Aclogout, AcRequest: always.
constexpr bool cancel_enabled() {
    return true;
}
constexpr bool logout_enabled() {
    return true;
}
constexpr bool request_enabled() {
    return true;
}
// AcSetUserPIN: the second new-PIN field has 8 characters or more.
bool set_user_pin_enabled(int new_pin2_length);
// AcSetKeyName: the label field is not empty.
bool set_key_name_enabled(int label_length);
// AcSetSOPIN: the second new SO PIN field has 8 characters or more.
bool set_so_pin_enabled(int new_so_pin2_length);
// AcUnlock: a token, the SO PIN at least its minimum SO PIN length and both new PINs at least
// its minimum user PIN length.
bool unlock_enabled(const token_record* token, int so_pin_length, int new_pin1_length,
                    int new_pin2_length);
// AcRemoteUnlock: both new PIN fields have 6 characters or more.
bool remote_unlock_enabled(int new_pin1_length, int new_pin2_length);
// AcInit: the label field is not empty.
bool init_enabled(int label_length);
// AcDownISO: a token, a PIN at least as long as its minimum user PIN length and an image path.
bool down_iso_enabled(const token_record* token, int pin_length, int path_length);

}  // namespace halvesta::manager
