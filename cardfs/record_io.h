// Field access at named offsets of a record, for the record codecs. Every access checks that
// the field lies inside the span: a read outside gives zeros, a write outside writes nothing.
// The codecs check the record's whole length first, so these checks never fire on their
// paths; they keep a wrong offset from ever touching memory outside the record.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvesta::cardfs {

inline bool field_fits(size_t span_size, size_t offset, size_t n) noexcept {
    return offset <= span_size && n <= span_size - offset;
}

inline uint16_t get_u16le(std::span<const uint8_t> in, size_t offset) noexcept {
    if (!field_fits(in.size(), offset, 2)) return 0;
    return static_cast<uint16_t>(in[offset] | (in[offset + 1] << 8));
}

inline uint32_t get_u32le(std::span<const uint8_t> in, size_t offset) noexcept {
    if (!field_fits(in.size(), offset, 4)) return 0;
    return uint32_t{in[offset]} | (uint32_t{in[offset + 1]} << 8) |
           (uint32_t{in[offset + 2]} << 16) | (uint32_t{in[offset + 3]} << 24);
}

template <size_t N>
void get_at(std::span<const uint8_t> in, size_t offset, std::array<uint8_t, N>& out) noexcept {
    out.fill(0);
    if (!field_fits(in.size(), offset, N)) return;
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

inline void put_u16le(std::span<uint8_t> out, size_t offset, uint16_t v) noexcept {
    if (!field_fits(out.size(), offset, 2)) return;
    out[offset] = static_cast<uint8_t>(v);
    out[offset + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32le(std::span<uint8_t> out, size_t offset, uint32_t v) noexcept {
    if (!field_fits(out.size(), offset, 4)) return;
    for (size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put_at(std::span<uint8_t> out, size_t offset, std::span<const uint8_t> field) noexcept {
    if (!field_fits(out.size(), offset, field.size())) return;
    std::copy(field.begin(), field.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The first `length` bytes of a field, never more than the field holds.
inline std::span<const uint8_t> clamped(std::span<const uint8_t> field, size_t length) noexcept {
    return field.first(std::min(length, field.size()));
}

}  // namespace halvesta::cardfs
