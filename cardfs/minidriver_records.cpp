/*
 * Converts the minidriver records to and from their fixed byte images. Each encoder writes fields
 * at their offsets into a zeroed array, and each decoder refuses any input whose length is not
 * exactly the record's. Text fields go out through padded_field and come back through field_text.
 * 16-bit counts go through put_u16le and get_u16le. "cmapfile" is eight 86-byte records laid end
 * to end, so record i starts at i * 86.
 */
#include "cardfs/minidriver_records.h"

#include <algorithm>

#include "cardfs/record_io.h"

namespace halvesta::cardfs {

std::string field_text(std::span<const uint8_t> field) {
    // A field with no NUL yields all its bytes; a 12-byte maker field holding "quorvex" and five
    // NULs yields "quorvex".
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

std::array<uint8_t, card_id_layout::size> encode_card_id(const card_id_record& r) {
    // The fields cover bytes 0-15 and 18-29, so bytes 16-17 and 30-31 are always written as zero
    // and ignored when decoding.
    std::array<uint8_t, card_id_layout::size> out{};
    put_at(out, card_id_layout::id, padded_field<card_id_layout::id_size>(r.id));
    put_at(out, card_id_layout::maker, padded_field<card_id_layout::maker_size>(r.maker));
    return out;
}

std::optional<card_id_record> decode_card_id(std::span<const uint8_t> in) {
    if (in.size() != card_id_layout::size) return std::nullopt;
    return card_id_record{
        field_text(in.subspan(card_id_layout::id, card_id_layout::id_size)),
        field_text(in.subspan(card_id_layout::maker, card_id_layout::maker_size))};
}

std::array<uint8_t, cache_layout::counters_size> encode_cache_counters(
    const cache_counters& c) noexcept {
    std::array<uint8_t, cache_layout::counters_size> out{};
    // Only the six counter bytes are built here; bytes 6-15 of "cardcf" are not part of this
    // image.
    out[cache_layout::version] = c.version;
    out[cache_layout::pin_freshness] = c.pin_freshness;
    put_u16le(out, cache_layout::container_freshness, c.container_freshness);
    put_u16le(out, cache_layout::file_freshness, c.file_freshness);
    return out;
}

std::optional<cache_counters> decode_cache_counters(std::span<const uint8_t> in) noexcept {
    if (in.size() != cache_layout::counters_size) return std::nullopt;
    return cache_counters{in[cache_layout::version], in[cache_layout::pin_freshness],
                          get_u16le(in, cache_layout::container_freshness),
                          get_u16le(in, cache_layout::file_freshness)};
}

cache_counters bumped(const cache_counters& c) noexcept {
    // The version is set to 1 whatever it was. Each counter wraps at its width: pin_freshness 255
    // becomes 0 and container_freshness 0xFFFF becomes 0.
    return {1, static_cast<uint8_t>(c.pin_freshness + 1),
            static_cast<uint16_t>(c.container_freshness + 1),
            static_cast<uint16_t>(c.file_freshness + 1)};
}

std::array<uint8_t, apps_name_size> apps_name() noexcept {
    return padded_field<apps_name_size>("mscp");
}

std::u16string container_map_record::name_units() const {
    std::u16string units;
    // Bytes are taken in pairs, so the 80-byte name gives at most 40 units, and reading stops at
    // the first zero unit.
    for (size_t i = 0; i + 1 < name.size(); i += 2) {
        // The low byte comes first: bytes 0x41, 0x00 give u'A'.
        const auto unit = static_cast<char16_t>(name[i] | (name[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    return units;
}

bool container_map_record::set_name(std::string_view ascii) noexcept {
    // 39 characters use 78 bytes and leave the last unit as a terminating NUL. The check comes
    // before fill, so a rejected name leaves the record untouched.
    if (ascii.size() > cmap_layout::max_name_chars) return false;
    name.fill(0);
    // Each character fills the low byte of its unit; the high byte stays 0 from the fill, so "AB"
    // becomes 41 00 42 00.
    for (size_t i = 0; i < ascii.size(); ++i) name[2 * i] = static_cast<uint8_t>(ascii[i]);
    return true;
}

std::array<uint8_t, cmap_layout::size> encode_container_map_record(
    const container_map_record& r) noexcept {
    std::array<uint8_t, cmap_layout::size> out{};
    put_at(out, cmap_layout::name, r.name);
    out[cmap_layout::flags] = r.flags;
    out[cmap_layout::reserved] = r.reserved;
    put_u16le(out, cmap_layout::signature_bits, r.signature_bits);
    put_u16le(out, cmap_layout::exchange_bits, r.exchange_bits);
    return out;
}

std::optional<container_map_record> decode_container_map_record(
    std::span<const uint8_t> in) noexcept {
    if (in.size() != cmap_layout::size) return std::nullopt;
    container_map_record r;
    get_at(in, cmap_layout::name, r.name);
    r.flags = in[cmap_layout::flags];
    r.reserved = in[cmap_layout::reserved];
    r.signature_bits = get_u16le(in, cmap_layout::signature_bits);
    r.exchange_bits = get_u16le(in, cmap_layout::exchange_bits);
    return r;
}

std::array<uint8_t, cmap_layout::file_size> encode_container_map(const container_map& m) noexcept {
    std::array<uint8_t, cmap_layout::file_size> out{};
    // Eight records of 86 bytes fill the 688-byte file exactly, with no trailing bytes.
    for (size_t i = 0; i < m.size(); ++i)
        put_at(out, i * cmap_layout::size, encode_container_map_record(m[i]));
    return out;
}

std::optional<container_map> decode_container_map(std::span<const uint8_t> in) noexcept {
    if (in.size() != cmap_layout::file_size) return std::nullopt;
    container_map m;
    for (size_t i = 0; i < m.size(); ++i) {
        // Each slice is exactly 86 bytes, the length decode_container_map_record requires.
        auto r = decode_container_map_record(in.subspan(i * cmap_layout::size, cmap_layout::size));
        if (!r) return std::nullopt;
        m[i] = *r;
    }
    return m;
}

}  // namespace halvesta::cardfs
