// Error names, wiping, constant-time comparison and random bytes.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "crypto/error.h"
#include "crypto/random.h"
#include "crypto/secure.h"

namespace halvesta::crypto {

// A value outside the enum falls through the switch to "unknown".
const char* to_string(error e) noexcept {
    switch (e) {
        case error::invalid_argument: return "invalid argument";
        case error::bad_length: return "bad length";
        case error::bad_key: return "bad key";
        case error::bad_padding: return "bad padding";
        case error::integrity: return "integrity check failed";
        case error::not_certificate: return "not a certificate";
        case error::unsupported: return "unsupported";
        case error::backend: return "crypto backend failure";
    }
    return "unknown";
}

// Null or zero length does nothing; otherwise OPENSSL_cleanse overwrites the bytes in a way the
// compiler may not drop.
void wipe(void* p, size_t n) noexcept {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// Lengths are compared openly; equal lengths are compared in contents-independent time, and two
// empty spans count as equal.
bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool random_bytes(std::span<uint8_t> out) noexcept {
    // RAND_bytes takes an int length, so large buffers are filled in chunks of at most INT_MAX
    // bytes; a failed chunk returns false with the buffer partly filled.
    constexpr size_t chunk = std::numeric_limits<int>::max();
    for (size_t at = 0; at < out.size(); at += chunk) {
        const size_t n = std::min(chunk, out.size() - at);
        if (RAND_bytes(out.data() + at, static_cast<int>(n)) != 1) return false;
    }
    return true;
}

}  // namespace halvesta::crypto
