// The protocol's symmetric compositions over the crypto helpers (crypto/): AES-CMAC, AES-CBC
// with a zero IV, block padding, the SP 800-56A one-step KDF with SHA-512, and RFC 3394 AES
// key wrap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/secure.h"
#include "protocol/result.h"

namespace halvesta::protocol {

using mac16 = std::array<uint8_t, 16>;

// AES-CMAC (SP 800-38B) with a 16-, 24- or 32-byte key; the full 16-byte tag.
result<mac16> aes_cmac(std::span<const uint8_t> key, std::span<const uint8_t> msg);

// Constant-time equality of two byte strings (false if lengths differ).
using crypto::equal_ct;

// AES-256-CBC with an all-zero IV, no padding: input must be a multiple of 16 bytes.
result<std::vector<uint8_t>> aes256_cbc_encrypt(std::span<const uint8_t, 32> key,
                                                std::span<const uint8_t> in);
result<std::vector<uint8_t>> aes256_cbc_decrypt(std::span<const uint8_t, 32> key,
                                                std::span<const uint8_t> in);

// Pads to a multiple of 16 with n bytes of value n (1..16; a full block when already aligned).
std::vector<uint8_t> pad16(std::span<const uint8_t> in);
// Removes that padding. Strict: last byte 1..16 and every pad byte equal to it. The host's
// lenient rule for answers also accepts a last byte of 0 (nothing removed) and empty input.
enum class unpad_rule : uint8_t { strict, answer };
result<std::vector<uint8_t>> unpad16(std::span<const uint8_t> in, unpad_rule rule);

// One-step KDF of SP 800-56A with SHA-512: SHA-512(counter_be32 || z || other_info) for
// counters 1, 2, ... concatenated and cut to length bytes.
result<std::vector<uint8_t>> sskdf_sha512(std::span<const uint8_t> z,
                                          std::span<const uint8_t> other_info, size_t length);

// RFC 3394 AES key wrap with the default IV A6A6A6A6A6A6A6A6; AES-128/192/256 chosen by the
// KEK length (16, 24, 32). The key must be a multiple of 8 bytes and at least 16; the output is
// 8 bytes longer.
result<std::vector<uint8_t>> aes_key_wrap(std::span<const uint8_t> kek,
                                          std::span<const uint8_t> key);
// Inverse; fails (error::integrity) when the IV does not check, without returning any data.
result<std::vector<uint8_t>> aes_key_unwrap(std::span<const uint8_t> kek,
                                            std::span<const uint8_t> wrapped);

}  // namespace halvesta::protocol
