// The symmetric key-type table. Even identifiers are ECB, odd ones CBC.
#include <algorithm>
#include <array>

#include "token/crypto/session_key.h"

namespace halvesta::token::crypto {
namespace {

// Lookups scan all ten entries in order. The ids are distinct, so at most one entry matches. The
// four 0x40002110/0x40002111 entries carry flag 0, so offered_type refuses them.
constexpr std::array<sym_key_type, 10> table{{
    {0x40002000, 128, 16, 16, 1, sym_family::aes, sym_chaining::ecb},
    {0x40002001, 128, 16, 16, 1, sym_family::aes, sym_chaining::cbc},
    {0x40002010, 192, 24, 16, 1, sym_family::aes, sym_chaining::ecb},
    {0x40002011, 192, 24, 16, 1, sym_family::aes, sym_chaining::cbc},
    {0x40002020, 256, 32, 16, 1, sym_family::aes, sym_chaining::ecb},
    {0x40002021, 256, 32, 16, 1, sym_family::aes, sym_chaining::cbc},
    {0x40002110, 80, 16, 8, 0, sym_family::des3, sym_chaining::ecb},
    {0x40002111, 80, 16, 8, 0, sym_family::des3, sym_chaining::cbc},
    {0x40002120, 112, 24, 8, 1, sym_family::des3, sym_chaining::ecb},
    {0x40002121, 112, 24, 8, 1, sym_family::des3, sym_chaining::cbc},
}};

}  // namespace

std::span<const sym_key_type> sym_key_types() noexcept { return table; }

const sym_key_type* find_sym_key_type(uint32_t id) noexcept {
    const auto it = std::find_if(table.begin(), table.end(), [id](const auto& t) { return t.id == id; });
    return it == table.end() ? nullptr : &*it;
}

// Returns 0 for an id not in the table.
size_t sym_key_length(uint32_t id) noexcept {
    const auto* t = find_sym_key_type(id);
    return t ? t->key_bytes : 0;
}

}  // namespace halvesta::token::crypto
