// Key pairs of the containers: generation on the token, RSA and elliptic-curve import, import
// of an elliptic-curve private key alone, and reading a public key. The key files of
// container n and a usage are numbered by key_files_of (layout.h); a bad index or usage gives
// result_no_key_container. Each procedure that stores a key records it in the container
// (record_key) once the token has it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/device_base.h"

namespace halvesta::cardfs {

using device::device_base;

// Selects "mscp", creates both key files (an existing file is reused), "AsymGenKeypair" with
// the algorithm of `bits` (0 for a size without one).
uint32_t generate_key_pair(device_base& device, uint32_t n, uint32_t usage, uint32_t bits);

// Host blobs (key size little-endian): RSA 264 + 904 bytes for sizes 1024 and above, EC
// 144 + 72 bytes below; the private blob travels wrapped under a fresh key-encryption key.
uint32_t import_key_pair(device_base& device, uint32_t n, uint32_t usage, uint32_t bits,
                         std::span<const uint8_t> public_blob,
                         std::span<const uint8_t> private_blob);

// The 72-byte EC private blob alone; the token computes the public key into the empty
// public-key file.
uint32_t import_ec_private_key(device_base& device, uint32_t n, uint32_t usage, uint32_t bits,
                               std::span<const uint8_t> private_blob);

// The 144-byte EC public blob alone: creates both key files (results not checked, as for a
// generation), "AsymImportPub" into the public-key file, then records the key.
uint32_t import_ec_public_key(device_base& device, uint32_t n, uint32_t usage, uint32_t bits,
                              std::span<const uint8_t> public_blob);

// Deletes the public-key file, then the private-key file of the usage ("mscp" current); a file
// already gone counts as deleted.
uint32_t delete_key_files(device_base& device, uint32_t n, uint32_t usage);

// "AsymExportPub" of the public-key file with the read checks of the command layer: the
// algorithm and the host blob (264 bytes RSA, 144 EC).
uint32_t read_public_key(device_base& device, uint32_t n, uint32_t usage, uint32_t& algorithm,
                         std::vector<uint8_t>& blob);

}  // namespace halvesta::cardfs
