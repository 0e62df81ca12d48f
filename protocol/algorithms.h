// Algorithm identifiers of the token commands (carried big-endian in command data) and what
// each names: digests, key-pair algorithms, and the key agreement both sides run. The
// symmetric key types have their own table (protocol/sym_keys.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace halvesta::protocol {

namespace alg {
inline constexpr uint32_t md5 = 0x40000000;
inline constexpr uint32_t sha1 = 0x40000011;
inline constexpr uint32_t sha224 = 0x40000012;
inline constexpr uint32_t sha256 = 0x40000013;
inline constexpr uint32_t sha384 = 0x40000014;
inline constexpr uint32_t sha512 = 0x40000015;
inline constexpr uint32_t sha512_224 = 0x40000016;
inline constexpr uint32_t sha512_256 = 0x40000017;

inline constexpr uint32_t rsa1024 = 0x40001000;
inline constexpr uint32_t rsa2048 = 0x40001001;
inline constexpr uint32_t ec256 = 0x40001010;
inline constexpr uint32_t ec521 = 0x40001011;  // also names the P-521 key agreement

inline constexpr uint32_t aes128_ecb = 0x40002000;
inline constexpr uint32_t aes128_cbc = 0x40002001;
inline constexpr uint32_t aes192_ecb = 0x40002010;
inline constexpr uint32_t aes192_cbc = 0x40002011;
inline constexpr uint32_t aes256_ecb = 0x40002020;
inline constexpr uint32_t aes256_cbc = 0x40002021;
inline constexpr uint32_t des = 0x40002100;  // not a token key type
inline constexpr uint32_t des3_2key_ecb = 0x40002110;
inline constexpr uint32_t des3_2key_cbc = 0x40002111;
inline constexpr uint32_t des3_ecb = 0x40002120;
inline constexpr uint32_t des3_cbc = 0x40002121;
}  // namespace alg

// The key agreement of the secure channel and of the key-encryption keys: P-521, with the
// SHA-512 key derivation.
inline constexpr uint32_t kas_scheme = alg::ec521;
inline constexpr uint32_t kas_hash = alg::sha512;

struct digest_info {
    uint32_t id;
    std::string_view name;
    uint8_t size;  // digest bytes
};

inline constexpr std::array digest_table{
    digest_info{alg::md5, "MD5", 16},
    digest_info{alg::sha1, "SHA-1", 20},
    digest_info{alg::sha224, "SHA-224", 28},
    digest_info{alg::sha256, "SHA-256", 32},
    digest_info{alg::sha384, "SHA-384", 48},
    digest_info{alg::sha512, "SHA-512", 64},
    digest_info{alg::sha512_224, "SHA-512/224", 28},
    digest_info{alg::sha512_256, "SHA-512/256", 32},
};

struct asym_info {
    uint32_t id;
    std::string_view name;
    uint16_t strength;  // bits of security
    uint16_t bits;      // key size
    bool ec;
    // Modulus bytes (RSA) or bytes of a coordinate and of the private scalar (EC).
    constexpr size_t size_bytes() const { return (bits + 7u) / 8u; }
};

inline constexpr std::array asym_table{
    asym_info{alg::rsa1024, "RSA 1024", 80, 1024, false},
    asym_info{alg::rsa2048, "RSA 2048", 112, 2048, false},
    asym_info{alg::ec256, "EC P-256", 128, 256, true},
    asym_info{alg::ec521, "EC P-521", 256, 521, true},
};

namespace table_detail {
template <class Table>
constexpr auto find_by_id(const Table& t, uint32_t id) noexcept -> decltype(&t[0]) {
    const auto it =
        std::find_if(t.begin(), t.end(), [id](const auto& row) { return row.id == id; });
    return it == t.end() ? nullptr : &*it;
}
}  // namespace table_detail

// The row of an identifier; nullptr for one not in the table.
constexpr const digest_info* find_digest(uint32_t id) noexcept {
    return table_detail::find_by_id(digest_table, id);
}
constexpr const asym_info* find_asym(uint32_t id) noexcept {
    return table_detail::find_by_id(asym_table, id);
}

constexpr bool is_rsa_algorithm(uint32_t id) noexcept {
    const asym_info* a = find_asym(id);
    return a != nullptr && !a->ec;
}
constexpr bool is_ec_algorithm(uint32_t id) noexcept {
    const asym_info* a = find_asym(id);
    return a != nullptr && a->ec;
}

}  // namespace halvesta::protocol
