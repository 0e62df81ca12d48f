// Finding a credential from the current directory, and checking a proof of it over the last
// challenge with its retry counter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "token/os/commands.h"

namespace halvesta::token {

inline constexpr size_t max_pin_length = 32;

// A credential and the path of the directory that holds it (empty: a device key, which lives
// at the MF level).
struct found_credential {
    credential* cred = nullptr;
    std::vector<uint16_t> dir;
};

// The credential with this id in the current directory or the nearest directory above it;
// at the MF level ids 1 to 3 are the device keys. No credential when there is none.
found_credential find_credential(card_context& ctx, uint8_t id);

// Whether a credential with this id lives in the directory at `path`, a directory above it or
// one below it: the ids a new credential there must not take, so that no lookup ever finds one
// credential in place of another. The device keys do not count.
bool id_taken_in_line(persistent_state& p, std::span<const uint16_t> path, uint8_t id);

// Checks `proof` against the last challenge (which it consumes). A counted credential loses a
// try, written to the image, before the proof is looked at; a right proof gives the try back.
// 9000, 63Cx (wrong, x tries left), 6983 (blocked), 6985 (no challenge), 6700 (proof length not
// that of the challenge), 6A84 (the counter could not be written).
uint16_t check_proof(card_context& ctx, credential& c, std::span<const uint8_t> proof);

// What a verified credential grants: a PIN's security-state bits, tied to its directory; a
// device key its bit.
void grant(card_context& ctx, const found_credential& f);
// A wrong or blocked verification drops what the credential had granted.
void revoke(card_context& ctx, const found_credential& f);

// The proof key of a new credential value: for a PIN its characters (1 to 32, no NUL); for a
// key exactly the key length of its type. nullopt when the value does not fit the credential.
std::optional<crypto::secret_bytes> new_proof_key(const credential& c,
                                                  std::span<const uint8_t> value);

}  // namespace halvesta::token
