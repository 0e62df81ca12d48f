#pragma once
// What one PIN's state means for the token information: its flags and its retry limit. The
// limit is the one the token reports for the PIN; a token that reports none gets the limit
// formatting gives by default (10 for the user PIN, 15 for the SO PIN).

#include "pkcs11/cryptoki.h"
#include "vexaapi/types.h"

#include <cstdint>

namespace halvesta::pkcs11 {

struct pin_state_flags {
    CK_FLAGS count_low, final_try, locked, to_be_changed;
};

pin_state_flags pin_flags_of(bool so);
uint32_t max_tries_of(bool so, const vexaapi::vexaapi_pin_info& pin);
// The flags the PIN's state sets.
CK_FLAGS flags_of(bool so, const vexaapi::vexaapi_pin_info& pin);

}  // namespace halvesta::pkcs11
