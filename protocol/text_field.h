// NUL-padded text fields of the token's requests and data blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvesta::protocol {

// The text NUL-padded to the field; a text of the field's size or longer fills it, cut, with
// no NUL.
template <size_t N>
constexpr std::array<uint8_t, N> text_field(std::string_view text) noexcept {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N && i < text.size(); ++i) out[i] = static_cast<uint8_t>(text[i]);
    return out;
}

// The text of a field: up to its first NUL, at most the whole field.
inline std::string field_text(std::span<const uint8_t> field) {
    size_t n = 0;
    while (n < field.size() && field[n] != 0) ++n;
    return {reinterpret_cast<const char*>(field.data()), n};
}

}  // namespace halvesta::protocol
