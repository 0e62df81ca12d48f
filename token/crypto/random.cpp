/*
 * Fills buffers from the shared crypto random source and turns its failure into a backend error.
 */
#include "token/crypto/random.h"

#include "crypto/random.h"

#include <limits>

namespace halvesta::token::crypto {

status random_bytes(std::span<uint8_t> out) noexcept {
    if (out.empty()) return {};
    // Sizes above the largest int are refused with a length error before the source is called.
    if (out.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return error::bad_input_length;
    if (!halvesta::crypto::random_bytes(out)) return error::backend;
    return {};
}

result<std::vector<uint8_t>> random_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    if (auto s = random_bytes(std::span<uint8_t>(out)); !s) return s.err();
    return out;
}

}  // namespace halvesta::token::crypto
