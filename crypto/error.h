// The host crypto helpers' one error type, a value-or-error holder and a status for operations
// without a value. Callers map these to their own layer's results once (docs/crypto.md); no
// OpenSSL code ever leaves this layer.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/value_or_error.h"

namespace halvesta::crypto {

enum class error : uint8_t {
    invalid_argument,  // key size, IV, algorithm or parameter the operation does not take
    bad_length,        // input or signature length not acceptable for the operation or key
    bad_key,           // key material that does not form a usable key (a point off the curve)
    bad_padding,       // block padding malformed on decryption
    integrity,         // key unwrap integrity check failed
    not_certificate,   // bytes that are not exactly one DER X.509 certificate
    unsupported,       // an algorithm or curve this build of OpenSSL does not offer
    backend,           // OpenSSL failed unexpectedly
};

const char* to_string(error e) noexcept;

template <class T>
using result = value_or_error<T, error, error::backend>;

// Success or an error, for operations without a value.
using status = status_or_error<error, error::backend>;

}  // namespace halvesta::crypto
