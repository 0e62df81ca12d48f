/*
 * Maps each listed error value to a fixed, human-readable string. A value that matches none of the
 * cases, such as an out-of-range integer cast to error, falls through to "unknown".
 */
#include "protocol/result.h"

namespace halvesta::protocol {

const char* to_string(error e) noexcept {
    switch (e) {
        case error::invalid_argument: return "invalid argument";
        case error::too_short: return "too short";
        case error::bad_mac: return "MAC mismatch";
        case error::bad_length: return "bad length";
        case error::bad_padding: return "bad padding";
        case error::bad_format: return "bad format";
        case error::integrity: return "integrity check failed";
        case error::crypto_failure: return "crypto backend failure";
        case error::curve_setup: return "curve set-up failed";
        case error::key_generation: return "key generation failed";
        case error::point_multiplication: return "point multiplication failed";
        case error::coordinate_export: return "coordinate export failed";
        case error::invalid_point: return "invalid point";
    }
    return "unknown";
}

}  // namespace halvesta::protocol
