// Shared helpers of the command layer's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/protocol/hex.h"

namespace halvesta::vexaapi::test {

using protocol::test::hex;

// Byte-vector builders for the tests: ascii copies text bytes without a terminator, cat joins
// parts in order, repeat makes n copies of a byte, and to_hex renders bytes so that failed
// comparisons print readable values.
inline std::vector<uint8_t> ascii(std::string_view s) {
    return {s.begin(), s.end()};
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<uint8_t> repeat(size_t n, uint8_t value) {
    return std::vector<uint8_t>(n, value);
}

// Each byte becomes two uppercase digits and a space, the last one included; an empty vector gives
// an empty string.
inline std::string to_hex(const std::vector<uint8_t>& v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
        s += ' ';
    }
    return s;
}

}  // namespace halvesta::vexaapi::test
