#pragma once
// Card names by ATR (PC/SC here has no card database to ask).

#include <cstdint>
#include <span>
#include <string_view>

namespace halvesta::device {

// The names of the card that answers with `atr`, as a multi-string ending in two NULs; an
// empty multi-string for an unknown card.
std::string_view card_names_for_atr(std::span<const uint8_t> atr);

}  // namespace halvesta::device
