// Key material of the host's secret-key ciphers: the sizes each cipher takes, the key bytes a
// block cipher starts with, the four block families, and new key bytes from the token.
#include "pkcs11/ops/soft/soft_block_key.h"

#include "pkcs11/objects/object.h"
#include "pkcs11/ops/secret_vector.h"
#include "pkcs11/ops/soft/soft_block.h"
#include "pkcs11/ops/soft/soft_support.h"

#include <algorithm>
#include <cstring>

namespace halvesta::pkcs11 {

using crypto::block_alg;

namespace {

bool des_size(std::size_t n) {
    return n == 8;
}
// A new triple-DES key has three keys of its own.
bool des3_size(std::size_t n) {
    return n == 24;
}
bool aes_size(std::size_t n) {
    return n == 16 || n == 24 || n == 32;
}
bool rc2_size(std::size_t n) {
    return n >= 1 && n <= crypto::rc2_max_key;
}

}  // namespace

bool rc4_size(std::size_t n) {
    return n >= 1 && n <= crypto::rc4_max_key;
}

bool (*size_rule(block_alg alg))(std::size_t) {
    switch (alg) {
        case block_alg::des: return des_size;
        case block_alg::des3: return des3_size;
        case block_alg::aes: return aes_size;
        case block_alg::rc2: return rc2_size;
    }
    return des_size;
}

CK_RV cipher_key(block_alg alg, std::span<const uint8_t> value, key_bytes& out) {
    constexpr std::size_t one_key = 8, two_keys = 2 * one_key;
    switch (alg) {
        case block_alg::des:
            if (value.size() < 8) return CKR_KEY_SIZE_RANGE;
            out.size = 8;
            break;
        case block_alg::des3:
            // Keys 1 to 3 are bytes 0-7, 8-15 and 16-23; a 16-byte value is two-key
            // triple-DES, its third key the first.
            if (value.size() != two_keys && value.size() < 3 * one_key) return CKR_KEY_SIZE_RANGE;
            out.size = 24;
            if (value.size() == two_keys) {
                std::memcpy(out.bytes.data(), value.data(), two_keys);
                std::memcpy(out.bytes.data() + two_keys, value.data(), one_key);
                return CKR_OK;
            }
            break;
        case block_alg::aes:
            if (!aes_size(value.size())) return CKR_KEY_SIZE_RANGE;
            out.size = value.size();
            break;
        case block_alg::rc2:
            if (value.empty()) return CKR_KEY_SIZE_RANGE;
            out.size = std::min(value.size(), crypto::rc2_max_key);
            break;
    }
    std::memcpy(out.bytes.data(), value.data(), std::min(out.size, value.size()));
    return CKR_OK;
}

// DES wraps too: the mechanism list advertises wrapping for it.
const block_family des_family{block_alg::des,  CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD,
                              CKM_DES_KEY_GEN, 8,           true};
const block_family des3_family{block_alg::des3,  CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD,
                               CKM_DES3_KEY_GEN, 24,           true};
const block_family aes_family{block_alg::aes,  CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD,
                              CKM_AES_KEY_GEN, 0,           true};
const block_family rc2_family{block_alg::rc2,  CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC2_CBC_PAD,
                              CKM_RC2_KEY_GEN, 0,           false};

CK_RV generate_secret(pkcs11_token& token, pkcs11_object& key, std::size_t default_length,
                      bool (*size_ok)(std::size_t)) {
    pkcs11_attribute_mgr& a = key.attributes();
    // CKA_VALUE_LEN, or the family's default when it has one and the template gives no
    // usable length.
    std::size_t length = default_length;
    if (a.has(CKA_VALUE_LEN)) {
        if (const std::optional<CK_ULONG> n = a.ulong_value(CKA_VALUE_LEN))
            length = *n;
        else if (default_length == 0)
            return CKR_BUFFER_TOO_SMALL;
    } else if (default_length == 0) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (length > key_value_max) return CKR_KEY_SIZE_RANGE;
    if (!size_ok(length)) return CKR_KEY_SIZE_RANGE;
    secret_vector bytes(length);
    if (CK_RV rv = token_random_bytes(token, bytes); rv != CKR_OK) return rv;
    a.set(CKA_VALUE, bytes);
    a.set_ulong(CKA_VALUE_LEN, static_cast<CK_ULONG>(length));
    return store_changed_key(token, key);
}

}  // namespace halvesta::pkcs11
