// Hex helpers for test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::protocol::test {

// Parses hex digits, ignoring spaces.
inline std::vector<uint8_t> hex(std::string_view s) {
    // Characters outside 0-9 and a-f are mapped as if they were uppercase A-F.
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        return static_cast<uint8_t>(c - 'A' + 10);
    };
    std::vector<uint8_t> out;
    // Holds the pending high nibble, or -1 when there is none; a trailing odd digit is dropped, so
    // "0A 1" gives {0x0A}.
    int hi = -1;
    for (char c : s) {
        if (c == ' ') continue;
        if (hi < 0) {
            hi = nibble(c);
        } else {
            out.push_back(static_cast<uint8_t>((hi << 4) | nibble(c)));
            hi = -1;
        }
    }
    return out;
}

// Consecutive byte values that wrap at 256; `filled(3, 0xFE)` gives FE FF 00.
inline std::vector<uint8_t> filled(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

}  // namespace halvesta::protocol::test
