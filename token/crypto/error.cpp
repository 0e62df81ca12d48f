/*
 * Maps each crypto error to a fixed English message for logs and diagnostics; every enumerator has
 * its own case, so the text is chosen by the value alone and the call cannot fail or allocate.
 */
#include "token/crypto/error.h"

namespace halvesta::token::crypto {

const char* to_string(error e) noexcept {
    switch (e) {
        case error::unsupported_algorithm: return "algorithm not supported";
        case error::bad_key: return "invalid key";
        case error::bad_key_size: return "key size does not match the algorithm";
        case error::bad_input_length: return "input length not acceptable";
        case error::input_out_of_range: return "input not below the modulus";
        case error::wrong_key_type: return "operation not defined for this key";
        case error::decrypt_failed: return "decryption failed";
        case error::bad_padding: return "bad padding";
        case error::bad_iv: return "bad IV";
        case error::bad_state: return "cipher not ready";
        case error::bad_stored_key: return "stored key does not load";
        case error::integrity: return "key unwrap integrity check failed";
        case error::backend: return "crypto backend failure";
    }
    // Reached only for a value cast from outside the enumerators, since every listed case returns
    // before the switch ends.
    return "unknown error";
}

}  // namespace halvesta::token::crypto
