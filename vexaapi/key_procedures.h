// Host procedures over the key commands: key-encryption keys agreed with the token, RFC 3394
// key wrap, private-key import, checked public-key reading, session-key import and a whole
// symmetric run on the token.
//
// Key-encryption keys are never cached: each import agrees a fresh one on the device at hand.
// The token keeps them only in volatile memory (lost at every power-off or reset, which
// pcscd causes whenever the card sits unused), and a key agreed with one token means nothing
// to another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/device_base.h"
#include "protocol/algorithms.h"

namespace halvesta::vexaapi {

inline constexpr uint32_t kek_type_private_import = protocol::alg::aes256_ecb;
inline constexpr uint32_t kek_type_session_import = protocol::alg::aes256_cbc;
inline constexpr uint8_t kek_ref_private_import = 1;
inline constexpr size_t wrapped_key_max = 256;
inline constexpr size_t sym_chunk = 1024;

// Two "SessionKeyKAS" steps with P2 and key type T; the key-length-of-T bytes derived from the
// shared secret go to `out` (1 when out is shorter; the needed length is stored either way).
uint32_t derive_wrap_key(device::device_base& device, uint8_t p2, uint32_t key_type,
                         std::span<uint8_t> out, size_t& length);

// RFC 3394 key wrap (default IV) under a 16-, 24- or 32-byte key. The key must be a multiple of
// 8 bytes, at least 16 (RFC 3394 wraps two or more 64-bit blocks); the output is 8 bytes longer.
// 1 for an unacceptable key-encryption key or key, or an output shorter than needed (the
// needed length is stored).
uint32_t key_wrap(std::span<const uint8_t> kek, std::span<const uint8_t> key,
                  std::span<uint8_t> out, size_t& length);

// "AsymImportPub" of the host public blob (264-byte RSA, 144-byte EC), a fresh key-encryption
// key (P2 1, AES-256), then "AsymImportPri" P2 01 with the wrapped private blob (904 or 72
// bytes, key size sent big-endian). 1 for blobs that do not match the algorithm.
uint32_t import_key_pair(device::device_base& device, uint16_t public_fid, uint16_t private_fid,
                         uint32_t algorithm, std::span<const uint8_t> public_blob,
                         std::span<const uint8_t> private_blob);

// "AsymExportPub" with the checks of a public-key read: an algorithm other than the four key
// algorithms gives 2, an output shorter than the algorithm's blob 1, a blob of another size
// than its layout 3; otherwise the host blob (key size little-endian) and its length.
uint32_t read_public_key(device::device_base& device, uint16_t public_fid, uint32_t& algorithm,
                         std::span<uint8_t> out, size_t& length);

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
// A fresh key-encryption key (P2 = p1, AES-256 type), the key wrapped under it, "GenSessionKey"
// for the slot and type, then "SymImportSessionKey".
uint32_t import_wrapped_session_key(device::device_base& device, uint8_t p1, uint8_t slot,
                                    uint32_t key_type, std::span<const uint8_t> key);

// "SymCryptInit", the input in 1024-byte "Update" pieces, then "Final" without input. The
// outputs are concatenated into `out` (1 when they do not fit).
uint32_t sym_run(device::device_base& device, uint8_t slot, uint8_t mode,
                 std::span<const uint8_t> iv, bool encrypt, std::span<const uint8_t> in,
                 std::span<uint8_t> out, size_t& length);
#endif

}  // namespace halvesta::vexaapi
