// The token's symmetric key types: one row per identifier, read by the host (key lengths of
// the key-encryption keys and imports) and by the card (session keys, device keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/algorithms.h"

namespace halvesta::protocol {

enum class sym_family : uint8_t { aes, des3 };
enum class sym_chaining : uint8_t { ecb, cbc };

// The token reports these as 12-byte records: id, strength, key and block length, flag.
struct sym_key_info {
    uint32_t id;
    uint16_t strength;
    uint8_t key_bytes;
    uint8_t block_bytes;
    uint32_t flag;  // 1: offered by the card; 0: listed but refused (two-key triple DES)
    sym_family family;
    sym_chaining chaining;
};

namespace sym_detail {
using enum sym_family;
using enum sym_chaining;

// clang-format off
inline constexpr std::array sym_key_table{
    sym_key_info{alg::aes128_ecb,    128, 16, 16, 1, aes,  ecb},
    sym_key_info{alg::aes128_cbc,    128, 16, 16, 1, aes,  cbc},
    sym_key_info{alg::aes192_ecb,    192, 24, 16, 1, aes,  ecb},
    sym_key_info{alg::aes192_cbc,    192, 24, 16, 1, aes,  cbc},
    sym_key_info{alg::aes256_ecb,    256, 32, 16, 1, aes,  ecb},
    sym_key_info{alg::aes256_cbc,    256, 32, 16, 1, aes,  cbc},
    sym_key_info{alg::des3_2key_ecb,  80, 16,  8, 0, des3, ecb},
    sym_key_info{alg::des3_2key_cbc,  80, 16,  8, 0, des3, cbc},
    sym_key_info{alg::des3_ecb,      112, 24,  8, 1, des3, ecb},
    sym_key_info{alg::des3_cbc,      112, 24,  8, 1, des3, cbc},
};
// clang-format on
}  // namespace sym_detail

using sym_detail::sym_key_table;

// The row of an identifier; nullptr for one not in the table.
constexpr const sym_key_info* find_sym_key(uint32_t id) noexcept {
    return table_detail::find_by_id(sym_key_table, id);
}

// Key length in bytes of a symmetric key type; 0 for an identifier not in the table.
constexpr size_t sym_key_length(uint32_t id) noexcept {
    const sym_key_info* k = find_sym_key(id);
    return k != nullptr ? k->key_bytes : 0;
}

}  // namespace halvesta::protocol
