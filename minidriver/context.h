// Context creation and deletion: the checks and negotiation of CardAcquireContext, the function
// table it fills, and the steps that bind a new context to its card.
#pragma once

#include "minidriver/card_types.h"

namespace halvesta::minidriver {

// Fills the function table of `card` for the negotiated card.dwVersion.
void fill_function_table(CARD_DATA& card) noexcept;

// The challenge size of the registry ("ChallengeSize" under the card's key; first byte), 16
// when the key or value cannot be read.
uint8_t read_challenge_size();

// The registry key of the card.
inline constexpr const char* card_registry_key =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
inline constexpr const char* challenge_size_value = "ChallengeSize";

}  // namespace halvesta::minidriver
