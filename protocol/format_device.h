// "FormatDevice": the request that rebuilds the token with a new master file and the three
// device keys, and the device-key defaults both sides start from (the token's factory state,
// the host's formatting).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/algorithms.h"
#include "protocol/result.h"

namespace halvesta::protocol {

inline constexpr size_t device_key_count = 3;

// The default device key: the factory value of the three device keys, as 32 characters.
inline constexpr std::string_view default_device_key = "86420975318642097531864209753186";
inline constexpr uint32_t device_key_type = alg::aes256_ecb;
inline constexpr std::array<uint8_t, device_key_count> device_key_tries{10, 16, 10};

// The request: magic (with its NUL), four 32-byte NUL-padded texts, 4 reserved bytes, the
// capacity (big-endian), 6 reserved bytes, the option byte, the MF name with its length before
// it, then per device key its type, a 32-byte value and its retry limit.
namespace format_layout {
inline constexpr std::string_view magic{"DEV:FORMAT:ENABLE\0", 18};
inline constexpr size_t texts = 18;
inline constexpr size_t text_size = 32;
inline constexpr size_t text_count = 4;
inline constexpr size_t capacity = 150;
inline constexpr size_t option = 160;
inline constexpr size_t name_length = 161;
inline constexpr size_t name = 162;
inline constexpr size_t max_name = 0xFF;
inline constexpr size_t key_value_size = 32;
inline constexpr size_t key_size = 4 + key_value_size + 1;  // type, value, retry limit
inline constexpr size_t fixed_size = name + device_key_count * key_size;  // without the name
static_assert(fixed_size == 273);
}  // namespace format_layout

struct format_key {
    uint32_t type = 0;
    std::array<uint8_t, format_layout::key_value_size> value{};
    uint8_t tries = 0;
    bool operator==(const format_key&) const = default;
};

struct format_request {
    using text = std::array<uint8_t, format_layout::text_size>;
    // Manufacturer, model, label; the fourth carries the card identifier (its first 16 bytes).
    std::array<text, format_layout::text_count> texts{};
    uint32_t capacity = 0;
    uint8_t option = 0;
    std::string mf_name;
    std::array<format_key, device_key_count> keys{};
    bool operator==(const format_request&) const = default;
};

// Empty when the MF name is longer than 255 bytes.
std::vector<uint8_t> encode_format_request(const format_request& r);
// error::bad_length when the length is not the fixed part plus a non-empty name of the
// length byte's size; error::bad_format when the magic is wrong. The card judges the values.
result<format_request> decode_format_request(std::span<const uint8_t> in);

}  // namespace halvesta::protocol
