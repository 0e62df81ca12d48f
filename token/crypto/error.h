// The card cryptography's one error type and a value-or-error holder; nothing here throws
// across the interface.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/value_or_error.h"

namespace halvesta::token::crypto {

enum class error : uint8_t {
    unsupported_algorithm,  // algorithm, key type, hash or mode identifier the card does not offer
    bad_key,                // key material fails validation (sizes, consistency, point on curve)
    bad_key_size,           // key size field or key length does not match the algorithm
    bad_input_length,       // input length not acceptable for the operation
    input_out_of_range,     // raw RSA input not below the modulus
    wrong_key_type,         // operation not defined for this kind of key
    decrypt_failed,         // RSA decryption failed (padding); deliberately without detail
    bad_padding,            // block cipher padding malformed on decryption
    bad_iv,                 // IV missing, present where none belongs, or of the wrong length
    bad_state,              // cipher used after its final step or before init
    bad_stored_key,         // serialised key bytes do not load
    integrity,              // key unwrap integrity check failed
    backend,                // OpenSSL reported an unexpected failure
};

const char* to_string(error e) noexcept;

template <class T>
using result = value_or_error<T, error, error::backend>;

// Success or an error, for operations without a value.
using status = status_or_error<error, error::backend>;

}  // namespace halvesta::token::crypto
