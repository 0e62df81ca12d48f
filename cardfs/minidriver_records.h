// The minidriver files of "root" and "mscp": "cardid", "cardcf", "cardapps" and the
// container map records of "cmapfile". One encoder and one decoder per record; decoders take
// exactly one record (any other length gives nothing) and keep every byte, so that a record
// decoded and encoded again is byte-identical (reserved bytes included).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvesta::cardfs {

// ---- "cardid" (32 bytes)
namespace card_id_layout {
inline constexpr size_t id = 0;
inline constexpr size_t id_size = 16;
inline constexpr size_t maker = 18;
inline constexpr size_t maker_size = 12;
inline constexpr size_t size = 32;
}  // namespace card_id_layout

inline constexpr std::string_view maker_text = "quorvex";

// The text of a NUL-padded field: up to its first NUL, at most the field.
std::string field_text(std::span<const uint8_t> field);
// The text NUL-padded (or cut) to the field's size.
template <size_t N>
std::array<uint8_t, N> padded_field(std::string_view text) noexcept {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N && i < text.size(); ++i) out[i] = static_cast<uint8_t>(text[i]);
    return out;
}

struct card_id_record {
    std::string id;     // at most 16 characters
    std::string maker;  // at most 12 characters
};
std::array<uint8_t, card_id_layout::size> encode_card_id(const card_id_record& r);
std::optional<card_id_record> decode_card_id(std::span<const uint8_t> in);

// ---- "cardcf" (16 bytes; the first 6 are the minidriver's cache file)
namespace cache_layout {
inline constexpr size_t version = 0;
inline constexpr size_t pin_freshness = 1;
inline constexpr size_t container_freshness = 2;  // 16-bit little-endian
inline constexpr size_t file_freshness = 4;       // 16-bit little-endian
inline constexpr size_t counters_size = 6;
inline constexpr size_t size = 16;
}  // namespace cache_layout

struct cache_counters {
    uint8_t version = 0;
    uint8_t pin_freshness = 0;
    uint16_t container_freshness = 0;
    uint16_t file_freshness = 0;
    bool operator==(const cache_counters&) const = default;
};
std::array<uint8_t, cache_layout::counters_size> encode_cache_counters(
    const cache_counters& c) noexcept;
std::optional<cache_counters> decode_cache_counters(std::span<const uint8_t> in) noexcept;
// Version 1 and every counter one up, each wrapping at its width.
cache_counters bumped(const cache_counters& c) noexcept;

// ---- "cardapps" (16 bytes): one 8-byte application name, "mscp", then zeros
inline constexpr size_t apps_name_size = 8;
std::array<uint8_t, apps_name_size> apps_name() noexcept;

// ---- "cmapfile": eight 86-byte CONTAINER_MAP_RECORDs
namespace cmap_layout {
inline constexpr size_t name = 0;  // UTF-16LE, NUL-terminated
inline constexpr size_t name_size = 80;
inline constexpr size_t flags = 80;
inline constexpr size_t reserved = 81;
inline constexpr size_t signature_bits = 82;  // 16-bit little-endian
inline constexpr size_t exchange_bits = 84;   // 16-bit little-endian
inline constexpr size_t size = 86;
inline constexpr size_t file_size = 688;
inline constexpr size_t max_name_chars = 39;
}  // namespace cmap_layout

inline constexpr uint8_t cmap_flag_valid = 0x01;
inline constexpr uint8_t cmap_flag_default = 0x02;  // never set by this system

struct container_map_record {
    std::array<uint8_t, cmap_layout::name_size> name{};
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint16_t signature_bits = 0;
    uint16_t exchange_bits = 0;

    bool is_free() const noexcept { return flags == 0; }
    bool is_valid() const noexcept { return (flags & cmap_flag_valid) != 0; }
    // The name's UTF-16 code units up to the first NUL (at most 40).
    std::u16string name_units() const;
    // One code unit per byte of the name; false, with the record unchanged, for a name of more
    // than 39 characters.
    bool set_name(std::string_view ascii) noexcept;
    bool operator==(const container_map_record&) const = default;
};
std::array<uint8_t, cmap_layout::size> encode_container_map_record(
    const container_map_record& r) noexcept;
std::optional<container_map_record> decode_container_map_record(
    std::span<const uint8_t> in) noexcept;

using container_map = std::array<container_map_record, 8>;
std::array<uint8_t, cmap_layout::file_size> encode_container_map(const container_map& m) noexcept;
std::optional<container_map> decode_container_map(std::span<const uint8_t> in) noexcept;

}  // namespace halvesta::cardfs
