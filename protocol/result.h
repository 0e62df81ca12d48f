// The protocol layer's one error type and a small value-or-error holder (no exceptions cross
// this layer's interface).
#pragma once

#include <cstdint>

#include "crypto/value_or_error.h"

namespace halvesta::protocol {

enum class error : uint8_t {
    invalid_argument,      // a size or value the operation does not accept
    too_short,             // input shorter than its fixed part
    bad_mac,               // MAC check failed
    bad_length,            // length not a multiple of the block size or otherwise inconsistent
    bad_padding,           // cipher padding malformed
    bad_format,            // bytes do not form a valid message
    integrity,             // key unwrap integrity check failed
    crypto_failure,        // the crypto backend reported a failure
    curve_setup,           // loading the P-521 group failed
    key_generation,        // ephemeral key generation failed
    point_multiplication,  // shared secret computation failed
    coordinate_export,     // writing a coordinate failed
    invalid_point,         // the peer's point is not on the curve
};

const char* to_string(error e) noexcept;

template <class T>
using result = value_or_error<T, error, error::invalid_argument>;

}  // namespace halvesta::protocol
