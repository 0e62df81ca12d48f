// Which boolean PKCS #11 attribute each flag bit of the records carries, as tables: the
// container record's public-key, private-key and certificate blocks, the secret-key record and
// the data-object record. Bits a table does not list keep their previous value when a record
// is rebuilt from an object. `absent` is what a secret-key or data-object record takes when
// the object lacks the attribute.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <span>

namespace halvesta::cardfs {

struct flag_bit {
    CK_ATTRIBUTE_TYPE attribute;
    uint32_t bit;
    bool absent = false;
};

// Bit 1 of a public-key block is always set.
inline constexpr uint32_t public_block_fixed_bits = 1u << 1;

inline constexpr std::array<flag_bit, 7> public_block_bits{{
    {CKA_PRIVATE, 0},
    {CKA_DERIVE, 2},
    {CKA_ENCRYPT, 4},
    {CKA_VERIFY, 5},
    {CKA_VERIFY_RECOVER, 6},
    {CKA_WRAP, 7},
    {CKA_TRUSTED, 8},
}};

inline constexpr std::array<flag_bit, 13> private_block_bits{{
    {CKA_PRIVATE, 0},
    {CKA_MODIFIABLE, 1},
    {CKA_DERIVE, 2},
    {CKA_SENSITIVE, 3},
    {CKA_DECRYPT, 4},
    {CKA_SIGN, 5},
    {CKA_SIGN_RECOVER, 6},
    {CKA_UNWRAP, 7},
    {CKA_EXTRACTABLE, 8},
    {CKA_ALWAYS_SENSITIVE, 9},
    {CKA_NEVER_EXTRACTABLE, 10},
    {CKA_WRAP_WITH_TRUSTED, 11},
    {CKA_ALWAYS_AUTHENTICATE, 12},
}};

inline constexpr std::array<flag_bit, 3> cert_block_bits{{
    {CKA_PRIVATE, 0},
    {CKA_MODIFIABLE, 1},
    {CKA_TRUSTED, 2},
}};

// Bit 4 and the bits above 14 keep their value.
inline constexpr std::array<flag_bit, 14> secret_key_bits{{
    {CKA_PRIVATE, 0, false},
    {CKA_MODIFIABLE, 1, true},
    {CKA_DERIVE, 2, false},
    {CKA_LOCAL, 3, true},
    {CKA_ENCRYPT, 5, true},
    {CKA_DECRYPT, 6, true},
    {CKA_SIGN, 7, true},
    {CKA_VERIFY, 8, true},
    {CKA_WRAP, 9, true},
    {CKA_UNWRAP, 10, true},
    {CKA_EXTRACTABLE, 11, false},
    {CKA_ALWAYS_SENSITIVE, 12, true},
    {CKA_NEVER_EXTRACTABLE, 13, true},
    {CKA_TRUSTED, 14, true},
}};

inline constexpr std::array<flag_bit, 2> data_object_bits{{
    {CKA_PRIVATE, 0, false},
    {CKA_MODIFIABLE, 1, true},
}};

constexpr uint32_t with_bit(uint32_t flags, uint32_t bit, bool on) noexcept {
    return on ? (flags | (1u << bit)) : (flags & ~(1u << bit));
}

constexpr bool has_bit(uint32_t flags, uint32_t bit) noexcept {
    return (flags & (1u << bit)) != 0;
}

// The flags a table gives an object that has none of its attributes.
constexpr uint32_t absent_flags(std::span<const flag_bit> table) noexcept {
    uint32_t flags = 0;
    for (const auto& f : table) flags = with_bit(flags, f.bit, f.absent);
    return flags;
}

}  // namespace halvesta::cardfs
