// The token's data objects: the tags of "GetData" (P1-P2) and "PubData", and one codec per
// block. Fixed-size blocks carry their tag and size, so a reader names the block, never the
// tag or an offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvesta::protocol {

enum class data_tag : uint16_t {
    token_info = 0x0101,  // "PubData" on this tag writes the label
    versions = 0x0102,
    memory = 0x0103,
    settings = 0x0104,
    file_list = 0x0106,
    security_state = 0x0108,
    formatted = 0x0109,
    cd_area = 0x010A,
};

constexpr uint8_t tag_p1(data_tag t) noexcept {
    return static_cast<uint8_t>(static_cast<uint16_t>(t) >> 8);
}
constexpr uint8_t tag_p2(data_tag t) noexcept {
    return static_cast<uint8_t>(static_cast<uint16_t>(t));
}
constexpr uint16_t tag_of(uint8_t p1, uint8_t p2) noexcept {
    return static_cast<uint16_t>((p1 << 8) | p2);
}

// 0101, 128 bytes: three 32-byte NUL-padded texts (manufacturer, model, label), the 16-byte
// card identifier, 16 reserved bytes.
namespace token_info_layout {
inline constexpr size_t manufacturer = 0;
inline constexpr size_t model = 32;
inline constexpr size_t label = 64;
inline constexpr size_t text_size = 32;
inline constexpr size_t text_count = 3;
inline constexpr size_t card_id = 96;
inline constexpr size_t card_id_size = 16;
inline constexpr size_t size = 128;
}  // namespace token_info_layout

struct token_info_block {
    static constexpr data_tag tag = data_tag::token_info;
    static constexpr size_t size = token_info_layout::size;
    // Texts up to their first NUL.
    std::string manufacturer;
    std::string model;
    std::string label;
    std::string card_id;

    // Texts longer than their fields are cut.
    std::array<uint8_t, size> encode() const;
    static std::optional<token_info_block> decode(std::span<const uint8_t> in);
    bool operator==(const token_info_block&) const = default;
};

// 0102, 6 bytes: hardware and card-OS versions (major, minor) and the card-OS build.
struct versions_block {
    static constexpr data_tag tag = data_tag::versions;
    static constexpr size_t size = 6;
    uint8_t hardware_major = 0;
    uint8_t hardware_minor = 0;
    uint8_t firmware_major = 0;
    uint8_t firmware_minor = 0;
    uint16_t build = 0;

    std::array<uint8_t, size> encode() const;
    static std::optional<versions_block> decode(std::span<const uint8_t> in);
    bool operator==(const versions_block&) const = default;
};

// 0103, 10 bytes: capacity and free bytes (big-endian), 2 reserved bytes.
struct memory_block {
    static constexpr data_tag tag = data_tag::memory;
    static constexpr size_t size = 10;
    uint32_t capacity = 0;
    uint32_t free = 0;

    std::array<uint8_t, size> encode() const;
    static std::optional<memory_block> decode(std::span<const uint8_t> in);
    bool operator==(const memory_block&) const = default;
};

// 0104, 4 bytes: the "FormatDevice" option byte (1: restricted algorithms), the CD switch,
// 2 reserved bytes.
struct settings_block {
    static constexpr data_tag tag = data_tag::settings;
    static constexpr size_t size = 4;
    uint8_t option = 0;
    bool cd_enabled = false;

    std::array<uint8_t, size> encode() const;
    static std::optional<settings_block> decode(std::span<const uint8_t> in);
    bool operator==(const settings_block&) const = default;
};

// 0108, 4 bytes: reserved, the security-state bits of verified PINs ("InstalPin" byte B),
// the authenticated device keys (bit k-1 for key k), reserved.
struct security_state_block {
    static constexpr data_tag tag = data_tag::security_state;
    static constexpr size_t size = 4;
    uint8_t pin_state = 0;
    uint8_t device_auth = 0;

    std::array<uint8_t, size> encode() const;
    static std::optional<security_state_block> decode(std::span<const uint8_t> in);
    bool operator==(const security_state_block&) const = default;
};

// 0109, 4 bytes: 1 once "FormatDevice" has run (big-endian; any non-zero value counts).
struct formatted_block {
    static constexpr data_tag tag = data_tag::formatted;
    static constexpr size_t size = 4;
    bool formatted = false;

    std::array<uint8_t, size> encode() const;
    static std::optional<formatted_block> decode(std::span<const uint8_t> in);
    bool operator==(const formatted_block&) const = default;
};

// 010A, 4 bytes: the size of the CD area in 2048-byte sectors (big-endian).
struct cd_area_block {
    static constexpr data_tag tag = data_tag::cd_area;
    static constexpr size_t size = 4;
    uint32_t sectors = 0;

    std::array<uint8_t, size> encode() const;
    static std::optional<cd_area_block> decode(std::span<const uint8_t> in);
    bool operator==(const cd_area_block&) const = default;
};

// 0106: the big-endian identifiers of the current directory's files, at most 2048 bytes.
namespace file_list {
inline constexpr data_tag tag = data_tag::file_list;
inline constexpr size_t max_size = 2048;
// Nothing when the list does not fit max_size.
std::optional<std::vector<uint8_t>> encode(std::span<const uint16_t> ids);
// A trailing odd byte is no identifier.
std::vector<uint16_t> decode(std::span<const uint8_t> in);
}  // namespace file_list

}  // namespace halvesta::protocol
