// Key algorithms and hash identifiers as data.
#include <algorithm>
#include <array>

#include "token/crypto/asym_key.h"

namespace halvesta::token::crypto {
namespace {

constexpr std::array<asym_algorithm, 4> algorithms{{
    {protocol::alg_rsa_1024, key_kind::rsa, 1024, 128, nullptr},
    {protocol::alg_rsa_2048, key_kind::rsa, 2048, 256, nullptr},
    {protocol::alg_ec_p256, key_kind::ec, 256, 32, "prime256v1"},
    {protocol::alg_ec_p521, key_kind::ec, 521, 66, "secp521r1"},
}};

constexpr std::array<hash_algorithm, 5> hashes{{
    {0x40000011, 20, "SHA1"},
    {0x40000012, 28, "SHA224"},
    {0x40000013, 32, "SHA256"},
    {0x40000014, 48, "SHA384"},
    {0x40000015, 64, "SHA512"},
}};

template <class Table>
auto find_id(const Table& t, uint32_t id) noexcept -> decltype(&t[0]) {
    const auto it = std::find_if(t.begin(), t.end(), [id](const auto& row) { return row.id == id; });
    return it == t.end() ? nullptr : &*it;
}

}  // namespace

const asym_algorithm* find_asym_algorithm(uint32_t id) noexcept { return find_id(algorithms, id); }
const hash_algorithm* find_hash_algorithm(uint32_t id) noexcept { return find_id(hashes, id); }

}  // namespace halvesta::token::crypto
