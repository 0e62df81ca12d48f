#pragma once
// Copying attribute values into the fixed fields of the stored records, always bounded: a
// value longer than its field is refused, never cut, so what is read back is what was given.

#include "cardfs/attribute_bits.h"
#include "pkcs11/objects/attributes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvesta::pkcs11 {

// Puts `value` at the start of `field` (the rest zero) and its length in `length`; false,
// with nothing changed, when it is longer than `max` (at most the field's size).
template <std::size_t N>
bool put_field(std::array<uint8_t, N>& field, uint8_t& length, std::span<const uint8_t> value,
               std::size_t max = N) {
    if (value.size() > std::min(max, N) || value.size() > 0xFF) return false;
    field.fill(0);
    std::copy(value.begin(), value.end(), field.begin());
    length = static_cast<uint8_t>(value.size());
    return true;
}

// A value cut to at most `max` bytes (loading never gives more than a field may hold).
inline std::span<const uint8_t> at_most(std::span<const uint8_t> value, std::size_t max) {
    return value.first(std::min(value.size(), max));
}

// The record flags of a table from an object's one-byte flags (absent: the table's value);
// bits the table does not name keep their value in `flags`.
inline uint32_t flags_of(const pkcs11_attribute_mgr& a, std::span<const cardfs::flag_bit> table,
                         uint32_t flags) {
    for (const cardfs::flag_bit& f : table)
        flags = cardfs::with_bit(flags, f.bit, a.flag(f.attribute).value_or(f.absent));
    return flags;
}

// The one-byte flags of a table from record flags.
inline void set_flags(pkcs11_attribute_mgr& a, std::span<const cardfs::flag_bit> table,
                      uint32_t flags) {
    for (const cardfs::flag_bit& f : table) a.set_bool(f.attribute, cardfs::has_bit(flags, f.bit));
}

// The bits a table names, and nothing else.
inline uint32_t table_bits(std::span<const cardfs::flag_bit> table, uint32_t flags) {
    uint32_t mask = 0;
    for (const cardfs::flag_bit& f : table) mask |= 1u << f.bit;
    return flags & mask;
}

}  // namespace halvesta::pkcs11
