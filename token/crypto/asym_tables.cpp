// The card's key algorithms and hashes: the shared identifiers and sizes (protocol/algorithms.h)
// with the OpenSSL names the card needs beside them.
#include <algorithm>
#include <array>

#include "protocol/algorithms.h"
#include "token/crypto/asym_key.h"

namespace halvesta::token::crypto {
namespace {

namespace alg = protocol::alg;

// OpenSSL group name of each EC algorithm; nullptr for RSA.
constexpr const char* curve_of(uint32_t id) {
    if (id == alg::ec256) return "prime256v1";
    if (id == alg::ec521) return "secp521r1";
    return nullptr;
}

constexpr asym_algorithm algorithm_row(const protocol::asym_info& a) {
    return {a.id, a.ec ? key_kind::ec : key_kind::rsa, a.bits, a.size_bytes(), curve_of(a.id)};
}

// Every key algorithm of the protocol, in its order.
constexpr auto algorithms = [] {
    std::array<asym_algorithm, protocol::asym_table.size()> out{};
    std::transform(protocol::asym_table.begin(), protocol::asym_table.end(), out.begin(),
                   algorithm_row);
    return out;
}();
static_assert(std::all_of(algorithms.begin(), algorithms.end(),
                          [](const asym_algorithm& a) {
                              return (a.kind == key_kind::ec) == (a.curve != nullptr);
                          }),
              "every EC algorithm needs its curve");

// The digests the card signs over, with their OpenSSL names.
constexpr hash_algorithm hash_row(uint32_t id, const char* name) {
    return {id, protocol::find_digest(id)->size, name};
}

constexpr std::array hashes{
    hash_row(alg::sha1, "SHA1"),     hash_row(alg::sha224, "SHA224"),
    hash_row(alg::sha256, "SHA256"), hash_row(alg::sha384, "SHA384"),
    hash_row(alg::sha512, "SHA512"),
};

template <class Table>
auto find_id(const Table& t, uint32_t id) noexcept -> decltype(&t[0]) {
    const auto it =
        std::find_if(t.begin(), t.end(), [id](const auto& row) { return row.id == id; });
    return it == t.end() ? nullptr : &*it;
}

}  // namespace

const asym_algorithm* find_asym_algorithm(uint32_t id) noexcept {
    return find_id(algorithms, id);
}
const hash_algorithm* find_hash_algorithm(uint32_t id) noexcept {
    return find_id(hashes, id);
}

}  // namespace halvesta::token::crypto
