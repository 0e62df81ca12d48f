#pragma once
// What a mechanism means to the token and to the host: the token's algorithm identifier, the
// hash length, the block size, padding and the kind of mechanism. One table, read by the
// contexts at construction and by the parameter check before a cipher context is made.

#include "pkcs11/cryptoki.h"

#include <cstdint>

namespace halvesta::pkcs11 {

class pkcs11_object;

enum class algo_category : uint32_t { other = 0, block_cipher = 1, md5_or_pss = 2, digest = 3 };

struct pkcs11_algo {
    uint32_t algorithm = 0;   // the token's identifier; 0 when the mechanism has none
    uint32_t key_length = 0;  // bytes: the key's CKA_VALUE_LEN, else the block size
    uint32_t block_size = 0;  // 8 DES and triple-DES, 16 AES, 0 otherwise
    uint32_t hash_length = 0;
    bool padding = false;  // the _CBC_PAD mechanisms
    algo_category category = algo_category::other;

    // Filled from the table for `mechanism`; `key` (may be nullptr) gives CKA_VALUE_LEN.
    static pkcs11_algo of(CK_MECHANISM_TYPE mechanism, const pkcs11_object* key = nullptr);
};

// The check of a mechanism's parameter made before a cipher context exists: a block-cipher
// mechanism given a parameter must give one of the block size (its IV).
// CKR_MECHANISM_PARAM_INVALID otherwise; every other mechanism passes.
CK_RV check_mechanism_parameter(const CK_MECHANISM& mechanism);

}  // namespace halvesta::pkcs11
