#pragma once
// The key side of the host's secret-key ciphers: the key sizes each cipher takes, the key bytes
// a block cipher starts with, and new key bytes from the token.

#include "crypto/block_cipher.h"
#include "crypto/secure.h"
#include "pkcs11/ops/key_ctx.h"

#include <array>
#include <cstddef>
#include <span>

namespace halvesta::pkcs11 {

// Longest key value the host ciphers read.
inline constexpr std::size_t key_value_max = 256;

// The sizes a new key of block cipher `alg` may have.
bool (*size_rule(crypto::block_alg alg))(std::size_t);
// The sizes a new RC4 key may have.
bool rc4_size(std::size_t n);

// The key bytes the cipher takes from a key value, in a wiped holder.
struct key_bytes {
    std::array<uint8_t, crypto::rc2_max_key> bytes{};
    std::size_t size = 0;
    ~key_bytes() { crypto::wipe(bytes); }
    std::span<const uint8_t> view() const { return std::span(bytes).first(size); }
};

// The key bytes of cipher `alg` from a key value: CKR_KEY_SIZE_RANGE for a value the cipher
// cannot take.
CK_RV cipher_key(crypto::block_alg alg, std::span<const uint8_t> value, key_bytes& out);

// New secret-key bytes from the token: the length from CKA_VALUE_LEN or the default
// (0: required), checked against the key sizes the family takes.
CK_RV generate_secret(pkcs11_token& token, pkcs11_object& key, std::size_t default_length,
                      bool (*size_ok)(std::size_t));

}  // namespace halvesta::pkcs11
