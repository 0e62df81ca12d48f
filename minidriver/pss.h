// EMSA-PSS encoding (RFC 8017, 9.1.1) for a signature the token computes as a raw private-key
// operation: salt of the hash's length from the system's random generator, MGF1 with the same
// hash. The output is the whole modulus length (a leading zero byte when the encoding proper
// is one byte shorter).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvesta::minidriver {

// `token_id` names the hash (a signature algorithm id of the token). The message is taken as
// its hash when it has the hash's length, and hashed otherwise. Empty when the hash is not
// known, the modulus is too short for it, or a hash or the random generator fails.
std::vector<uint8_t> emsa_pss_encode(uint32_t token_id, std::span<const uint8_t> message,
                                     uint32_t modulus_bits);

// The same with a given salt (hash length bytes): for tests against published vectors.
std::vector<uint8_t> emsa_pss_encode_with_salt(uint32_t token_id,
                                               std::span<const uint8_t> message,
                                               uint32_t modulus_bits,
                                               std::span<const uint8_t> salt);

}  // namespace halvesta::minidriver
