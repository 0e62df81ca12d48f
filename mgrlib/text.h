#pragma once
// Bounded text copies between the interface's fixed buffers and the module's blank-padded
// fields.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace halvesta::mgrlib {

// A blank-padded PKCS#11 text field without its trailing blanks.
template <size_t N>
std::string field_text(const unsigned char (&field)[N]) {
    size_t length = N;
    while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0')) --length;
    return std::string(reinterpret_cast<const char*>(field), length);
}

// Copies `text` into a buffer of `size` bytes, zero-terminated and cut to fit.
inline void copy_out(const std::string& text, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    std::memset(out + length, 0, size - length);
}

// The length of a zero-terminated text read from at most `max` bytes.
inline size_t bounded_length(const char* text, size_t max) {
    return text == nullptr ? 0 : strnlen(text, max);
}

}  // namespace halvesta::mgrlib
