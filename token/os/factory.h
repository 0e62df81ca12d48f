// The states a token starts in: a raw blank card, and the factory-personalised token that the
// host libraries recognise (maker mark in "cardid") but report as not initialised.
#pragma once

#include "token/os/state.h"

namespace halvesta::token {

// No MF, not formatted, the default device keys (protocol/format_device.h), a fresh card
// identifier source.
persistent_state blank_state();
// Formatted at the factory: MF, "root" with "cardid" (maker mark included), "cardcf" and
// "cardapps" as the host's layout has them (cardfs/), default device keys, no PINs and no
// "mscp".
persistent_state factory_state();

}  // namespace halvesta::token
