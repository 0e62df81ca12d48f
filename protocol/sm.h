// Secure messaging, both directions.
//
// Protected command: data padded (n bytes of n) and enciphered with AES-256-CBC, zero IV,
// under the encryption key, then a 16-byte AES-CMAC field; a command without data carries only
// the MAC field (Lc 16). The MAC covers the encoded command up to the MAC field: header, the
// 1- or 3-byte Lc and the ciphertext. Le, if present, follows and is not covered.
//
// Protected answer: data padded, enciphered, CMAC appended over the ciphertext, then the
// status word (not covered). An answer without data is sent as the status word alone: the
// card never sends a MAC-only answer, while the host also accepts one (as empty data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/apdu.h"
#include "protocol/channel_keys.h"
#include "protocol/result.h"

namespace halvesta::protocol {

inline constexpr size_t sm_mac_size = 16;
// Largest encoded protected command the host builds: the largest extended APDU (commands with
// whole CD sectors come close to it).
inline constexpr size_t sm_scratch_size = 4 + 3 + max_extended_lc + 3;

// Host: the protected form of a command whose CLA has the secure-messaging bit. Case 1, 3, 19,
// 35 become automatic case 3; 2, 4, 18, 20, 34, 36 automatic case 4. Fails
// (error::invalid_argument) when the command does not validate or its encoding exceeds
// sm_scratch_size bytes (its data, padded and with the MAC, more than an extended Lc holds).
result<command> wrap_command(const command& plain, const channel_keys& keys);

// Host: the plain answer of a protected command from the raw answer (data + status word).
// A 2-byte answer passes unchanged; fewer bytes fail (too_short). Otherwise D = answer without
// status: fewer than 16 bytes: too_short; MAC mismatch: bad_mac; ciphertext not a multiple of
// 16: bad_length; malformed padding: bad_padding. No data is returned on failure.
result<response_apdu> unwrap_answer(std::span<const uint8_t> raw, const channel_keys& keys);

// Status the host reports for an answer without a status word or whose protection fails.
inline constexpr uint16_t sw_bad_answer = 0x8005;

// Host answer handling for every command: a protected command's answer longer than its status
// word is unwrapped; an unwrap failure or an answer shorter than 2 bytes gives status 0x8005
// and no data. Otherwise the data and status word as received.
response_apdu read_answer(std::span<const uint8_t> raw, bool was_protected,
                          const channel_keys& keys);

// Card: the plain command from the raw bytes of a protected command (the caller checked the
// CLA's secure-messaging bit). The result keeps the received CLA, P1, P2, Le and form.
// bad_format: not a valid APDU; too_short / bad_length: data not ciphertext + MAC;
// bad_mac: MAC check failed (the card answers 6988); bad_padding: malformed padding.
result<command_apdu> unwrap_command(std::span<const uint8_t> raw, const channel_keys& keys);
result<command_apdu> unwrap_command(const command_apdu& received, const channel_keys& keys);

// Card: the protected answer (including the status word) for answer data and status.
// Empty data gives the status word alone.
result<std::vector<uint8_t>> wrap_answer(std::span<const uint8_t> data, uint16_t sw,
                                         const channel_keys& keys);

}  // namespace halvesta::protocol
