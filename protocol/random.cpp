/*
 * Fills a buffer from getrandom, calling it repeatedly until every byte is written. It also adapts
 * this as an mbed TLS random callback.
 */
#include "protocol/random.h"

#include <sys/random.h>

#include <cerrno>

namespace halvesta::protocol {

bool random_bytes(std::span<uint8_t> out) noexcept {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A call interrupted by a signal is retried. Any other error returns false, and a
            // short read continues from `done`.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int mbedtls_random(void*, unsigned char* out, size_t len) noexcept {
    return random_bytes(std::span<uint8_t>(out, len)) ? 0 : -1;
}

}  // namespace halvesta::protocol
