#pragma once
// Fixed-width text fields: PKCS#11's blank-padded ones and the token's NUL-padded ones.

#include "pkcs11/cryptoki.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace halvesta::pkcs11 {

// Copies `text` into a fixed PKCS#11 text field, cut to its width and padded with blanks.
template <std::size_t N>
void set_padded(CK_UTF8CHAR (&field)[N], std::string_view text) {
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The text in the first `max` bytes of `bytes`, up to its first NUL.
inline std::string_view text_of(const void* bytes, std::size_t max) {
    const auto* p = static_cast<const char*>(bytes);
    const void* nul = std::memchr(p, '\0', max);
    return {p, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : max};
}

}  // namespace halvesta::pkcs11
