// Credentials of the token: the kinds and types "InstalPin" installs, its 44-byte request and
// the 11-byte record "GetPINInfo" answers with (one per credential).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/algorithms.h"

namespace halvesta::protocol {

inline constexpr uint8_t credential_kind_pin = 0x82;
inline constexpr uint8_t credential_kind_key = 0x84;
inline constexpr uint8_t credential_kind_device_key = 0x86;  // installed by "FormatDevice" only

inline constexpr uint32_t credential_type_pin = alg::aes128_ecb;
inline constexpr uint32_t credential_type_key = 0x4FFFFFFF;

inline constexpr size_t credential_value_size = 32;

// id, type (big-endian), kind, maximum and remaining tries, the value (NUL-padded PIN text or
// key bytes), the access bytes for verifying and for changing, the must-change mark (byte A)
// and the security-state bits a verification sets (byte B).
struct instal_pin_request {
    static constexpr size_t size = 44;
    uint8_t id = 0;
    uint32_t type = credential_type_pin;
    uint8_t kind = credential_kind_pin;
    uint8_t max_tries = 0;
    uint8_t tries = 0;
    std::array<uint8_t, credential_value_size> value{};
    uint8_t access1 = 0;
    uint8_t access2 = 0;
    uint8_t must_change = 0;
    uint8_t state_bit = 0;

    std::array<uint8_t, size> encode() const;
    static std::optional<instal_pin_request> decode(std::span<const uint8_t> in);
    bool operator==(const instal_pin_request&) const = default;
};

// id (big-endian), maximum and remaining tries, kind, security-state bits, the two access
// bytes, and 1 while the value is still to be changed.
struct pin_info_record {
    static constexpr size_t size = 11;
    uint32_t id = 0;
    uint8_t max_tries = 0;
    uint8_t tries = 0;
    uint8_t kind = 0;
    uint8_t state_bit = 0;
    uint8_t access1 = 0;
    uint8_t access2 = 0;
    uint8_t must_change = 0;

    std::array<uint8_t, size> encode() const;
    static std::optional<pin_info_record> decode(std::span<const uint8_t> in);
    bool operator==(const pin_info_record&) const = default;
};

}  // namespace halvesta::protocol
