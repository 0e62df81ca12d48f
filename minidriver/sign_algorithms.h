// How a signing request names its hash: the CryptoAPI hash id, or the name in the padding
// information, to the token's signature algorithm id (0: no DigestInfo, the data is signed as
// given) and the hash's length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/algorithms.h"

namespace halvesta::minidriver {

struct sign_algorithm {
    uint32_t alg_id;             // CryptoAPI ALG_ID
    std::u16string_view name;    // padding-information name (compared exactly)
    uint32_t token_id;           // token signature algorithm id
    uint8_t hash_length;
};

inline constexpr std::array sign_algorithms{
    sign_algorithm{0x8003, u"MD5", protocol::alg::md5, 16},
    sign_algorithm{0x8004, u"SHA1", protocol::alg::sha1, 20},
    sign_algorithm{0x800C, u"SHA256", protocol::alg::sha256, 32},
    sign_algorithm{0x800D, u"SHA384", protocol::alg::sha384, 48},
    sign_algorithm{0x800E, u"SHA512", protocol::alg::sha512, 64},
};

// CryptoAPI hash ids that mean "sign the data as given": CALG_SSL3_SHAMD5, CALG_MAC,
// CALG_HMAC, CALG_TLS1PRF, CALG_HASH_REPLACE_OWF, CALG_TLS1_MASTER (0x8005, 0x8008-0x800B,
// 0xA003).
constexpr bool signs_as_given(uint32_t alg_id) noexcept {
    return alg_id == 0x8005 || (alg_id >= 0x8008 && alg_id <= 0x800B) || alg_id == 0xA003;
}

constexpr const sign_algorithm* find_by_alg_id(uint32_t alg_id) noexcept {
    for (const auto& a : sign_algorithms)
        if (a.alg_id == alg_id) return &a;
    return nullptr;
}

constexpr const sign_algorithm* find_by_name(std::u16string_view name) noexcept {
    for (const auto& a : sign_algorithms)
        if (a.name == name) return &a;
    return nullptr;
}

constexpr const sign_algorithm* find_by_token_id(uint32_t id) noexcept {
    for (const auto& a : sign_algorithms)
        if (a.token_id == id) return &a;
    return nullptr;
}

}  // namespace halvesta::minidriver
