// Proofs of knowledge over the card's challenge: AES in ECB mode under the credential's key
// (16 bytes for a PIN: the first half of SHA-256 over its characters; 16, 24 or 32 bytes for a
// key) over every 16-byte block of the last challenge. Built on OpenSSL; the card has no
// other use for raw AES blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "token/crypto/secret.h"

namespace halvesta::token {

inline constexpr size_t pin_proof_key_size = 16;

// The first 16 bytes of SHA-256 over the PIN characters; nullopt only on a backend failure.
std::optional<crypto::secret_bytes> pin_proof_key(std::span<const uint8_t> pin);

// The proof a holder of `key` computes over `challenge` (a non-empty multiple of 16 bytes).
std::optional<crypto::secret_bytes> proof_over(std::span<const uint8_t> key,
                                               std::span<const uint8_t> challenge);

// Constant-time check of a received proof.
bool proof_matches(std::span<const uint8_t> key, std::span<const uint8_t> challenge,
                   std::span<const uint8_t> proof);

}  // namespace halvesta::token
