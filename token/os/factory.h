// The states a token starts in: a raw blank card, and the factory-personalised token that the
// host libraries recognise (maker mark in "cardid") but report as not initialised.
#pragma once

#include "token/os/state.h"

namespace halvesta::token {

// The default device key: the factory value of the three MF-level keys.
inline constexpr char default_device_key[] = "86420975318642097531864209753186";
inline constexpr uint32_t device_key_type = 0x40002020;
inline constexpr uint8_t device_key_tries[device_key_count] = {10, 16, 10};
inline constexpr char maker_mark[] = "quorvex";

// No MF, not formatted, factory device keys, a fresh card identifier source.
persistent_state blank_state();
// Formatted at the factory: MF, "root" (2000) with "cardid", "cardcf" and "cardapps", default
// device keys, no PINs and no "mscp".
persistent_state factory_state();

}  // namespace halvesta::token
