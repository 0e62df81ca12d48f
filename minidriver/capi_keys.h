// CryptoAPI key blobs at the minidriver interface and the token's key blobs: the public-key
// blobs "Container Info" hands out (PUBLICKEYBLOB for RSA, BCRYPT_ECCKEY_BLOB for P-256 and
// P-521) and the PRIVATEKEYBLOB a key import brings. CryptoAPI numbers are little-endian, the
// token's big-endian and right-aligned in their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/key_blob.h"

namespace halvesta::minidriver {

inline constexpr uint8_t publickeyblob = 0x06;
inline constexpr uint8_t privatekeyblob = 0x07;
inline constexpr uint8_t blob_version = 0x02;
inline constexpr uint32_t calg_rsa_sign = 0x2400;
inline constexpr uint32_t calg_rsa_keyx = 0xA400;
inline constexpr uint32_t rsa1_magic = 0x31415352;  // "RSA1"
inline constexpr uint32_t rsa2_magic = 0x32415352;  // "RSA2"
inline constexpr uint32_t eck1_magic = 0x314B4345;  // "ECK1", P-256 public
inline constexpr uint32_t eck5_magic = 0x354B4345;  // "ECK5", P-521 public

inline constexpr size_t blob_header_size = 8;  // BLOBHEADER
inline constexpr size_t rsa_pubkey_size = 12;  // RSAPUBKEY
inline constexpr size_t ecc_header_size = 8;   // BCRYPT_ECCKEY_BLOB

// PUBLICKEYBLOB of a token RSA public key (bitlen/8 + 20 bytes) with the given ALG_ID; empty
// for a key size that is not a whole number of bytes or does not fit the token's field.
std::vector<uint8_t> rsa_public_key_blob(const protocol::rsa_public_blob& key, uint32_t alg_id);

// BCRYPT_ECCKEY_BLOB of a token EC public key: 72 bytes for P-256, 140 for P-521; empty for
// another size.
std::vector<uint8_t> ecc_public_key_blob(const protocol::ec_public_blob& key);

// A PRIVATEKEYBLOB ("RSA2") as the token's public and private key blobs. Nothing when the
// header is not a private RSA blob, the key size is not `key_bits`, does not fit the token's
// fields, or the blob is shorter than the key size needs.
inline constexpr size_t private_blob_header_size = blob_header_size + rsa_pubkey_size;
inline constexpr uint32_t max_import_bits = 2048;
// The whole length a PRIVATEKEYBLOB's header announces (20 + 9 × bitlen/16); 0 for a header
// that is not a private RSA blob of a key size the token's fields hold. The interface passes
// the blob without its length: the header alone says how far to read.
size_t private_key_blob_size(std::span<const uint8_t, private_blob_header_size> header) noexcept;

struct rsa_key_pair_blobs {
    protocol::rsa_public_blob public_key;
    protocol::rsa_private_blob private_key;
};
std::optional<rsa_key_pair_blobs> parse_private_key_blob(std::span<const uint8_t> blob,
                                                         uint32_t key_bits);

}  // namespace halvesta::minidriver
