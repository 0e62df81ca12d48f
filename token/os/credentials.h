// Finding a credential from the current directory, and checking a proof of it over the last
// challenge with its retry counter.
#pragma once

#include <cstdint>
#include <span>

#include "token/os/commands.h"

namespace halvesta::token {

inline constexpr size_t max_pin_length = 32;

// The credential with this id in the current directory or the nearest directory above it;
// at the MF level ids 1 to 3 are the device keys. nullptr when there is none.
credential* find_credential(card_context& ctx, uint8_t id);

// Checks `proof` against the last challenge (which it consumes). A counted credential loses a
// try, written to the image, before the proof is looked at; a right proof gives the try back.
// 9000, 63Cx (wrong, x tries left), 6983 (blocked), 6985 (no challenge), 6700 (proof length not
// that of the challenge), 6A84 (the counter could not be written).
uint16_t check_proof(card_context& ctx, credential& c, std::span<const uint8_t> proof);

// What a verified credential grants: its security-state bits, or for a device key its bit.
void grant(card_context& ctx, const credential& c);
// A wrong or blocked verification drops what the credential had granted.
void revoke(card_context& ctx, const credential& c);

// The proof key of a new credential value: for a PIN its characters (1 to 32, no NUL); for a
// key exactly the key length of its type. nullopt when the value does not fit the credential.
std::optional<crypto::secret_bytes> new_proof_key(const credential& c, std::span<const uint8_t> value);

}  // namespace halvesta::token
