/*
 * Pure rules for when the manager window's action buttons are enabled: each compares edit-field
 * lengths with a fixed threshold or with the current token's PIN minimums, and none keeps state.
 */
#include "manager/core/action_rules.h"

#include <algorithm>

namespace halvesta::manager {

namespace {

constexpr int new_pin_enabling_length = 8;
constexpr int remote_pin_enabling_length = 6;

}  // namespace

// A null token disables the action. The minimum is floored at 1, so a token reporting 0 or less
// still needs one character. With a minimum of 4, a PIN length of 3 gives false and 4 gives true.
bool login_enabled(const token_record* token, int pin_length) {
    return token != nullptr && pin_length >= std::max(1, token->user_pin_min());
}

bool set_user_pin_enabled(int new_pin2_length) {
    return new_pin2_length >= new_pin_enabling_length;
}

bool set_key_name_enabled(int label_length) {
    return label_length > 0;
}

bool set_so_pin_enabled(int new_so_pin2_length) {
    return new_so_pin2_length >= new_pin_enabling_length;
}

// Applies the same floor of 1 to both minimums. Both new-PIN fields are held to the user minimum,
// not to each other.
bool unlock_enabled(const token_record* token, int so_pin_length, int new_pin1_length,
                    int new_pin2_length) {
    if (token == nullptr) return false;
    const int user_min = std::max(1, token->user_pin_min());
    return so_pin_length >= std::max(1, token->so_pin_min()) && new_pin1_length >= user_min &&
           new_pin2_length >= user_min;
}

bool remote_unlock_enabled(int new_pin1_length, int new_pin2_length) {
    return new_pin1_length >= remote_pin_enabling_length &&
           new_pin2_length >= remote_pin_enabling_length;
}

bool init_enabled(int label_length) {
    return label_length > 0;
}

// Reuses the login rule, so a null token or a short PIN disables this too, and it also needs a
// non-empty image path.
bool down_iso_enabled(const token_record* token, int pin_length, int path_length) {
    return login_enabled(token, pin_length) && path_length > 0;
}

}  // namespace halvesta::manager
