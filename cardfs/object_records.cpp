/*
 * Encodes and decodes the header and records of "keyObjects" and "ObjFileIdx" field by field, at
 * the offsets of secret_layout and data_layout. It also derives the byte views and value-file
 * names a record is loaded with. Header encoders copy magic, allocation-map bytes and reserved
 * bytes as they are, so a header decoded and encoded again is unchanged. Data-object labels and
 * applications whose length byte is 0 fall back to their NUL-terminated text. current_value_file
 * and next_value_file together alternate each data object's value between two file names.
 */
#include "cardfs/object_records.h"

#include <algorithm>

#include "cardfs/layout.h"
#include "cardfs/minidriver_records.h"
#include "cardfs/record_io.h"

namespace halvesta::cardfs {

namespace S = secret_layout;
namespace D = data_layout;

namespace {

// A length byte of 0 over a non-empty text means the text's length.
std::span<const uint8_t> text_or_length(std::span<const uint8_t> field, uint8_t length) noexcept {
    // A non-zero length byte decides the view, and the view never goes beyond the field.
    if (length != 0) return clamped(field, length);
    // With length 0, a 63-byte label holding "Backup" followed by NULs gives 6 bytes; a field
    // without any NUL gives all 63.
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return field.first(static_cast<size_t>(end - field.begin()));
}

}  // namespace

// ---- "keyObjects"

std::span<const uint8_t> secret_key_record::label_bytes() const noexcept {
    return clamped(label, label_length);
}
std::span<const uint8_t> secret_key_record::id_bytes() const noexcept {
    return clamped(id, id_length);
}
std::span<const uint8_t> secret_key_record::value_bytes() const noexcept {
    return clamped(value, value_length);
}

uint32_t secret_key_record::value_len_word() const noexcept {
    // The length byte at offset 174 and the reserved bytes at 175-178 are adjacent, so together
    // they read as one little-endian word. value_length 32 with zero reserved bytes gives 32,
    // while reserved[0] = 1 would give 32 + 256 = 288.
    return uint32_t{value_length} | (uint32_t{reserved[0]} << 8) | (uint32_t{reserved[1]} << 16) |
           (uint32_t{reserved[2]} << 24);
}

std::array<uint8_t, S::header_size> encode_secret_key_header(const secret_key_header& h) noexcept {
    std::array<uint8_t, S::header_size> out{};
    // The magic sits at bytes 0-3 and the 2-byte map (16 records) at 4-5. The 10 reserved bytes
    // fill 6-15, so all 16 header bytes are written.
    put_at(out, S::header_magic, h.magic);
    put_at(out, S::header_map, h.map.raw);
    put_at(out, S::header_reserved, h.reserved);
    return out;
}

std::optional<secret_key_header> decode_secret_key_header(std::span<const uint8_t> in) noexcept {
    if (in.size() != S::header_size) return std::nullopt;
    secret_key_header h;
    get_at(in, S::header_magic, h.magic);
    get_at(in, S::header_map, h.map.raw);
    get_at(in, S::header_reserved, h.reserved);
    return h;
}

std::array<uint8_t, S::record_size> encode_secret_key_record(const secret_key_record& r) noexcept {
    std::array<uint8_t, S::record_size> out{};
    // The fields run contiguously from offset 0 to 186 and cover all 187 bytes, so the encoded
    // image depends only on the record's fields.
    put_u32le(out, S::in_use, r.in_use);
    put_at(out, S::label, r.label);
    out[S::label_length] = r.label_length;
    put_u32le(out, S::key_type, r.key_type);
    put_at(out, S::id, r.id);
    out[S::id_length] = r.id_length;
    put_u32le(out, S::mechanism, r.mechanism);
    put_at(out, S::value, r.value);
    out[S::value_length] = r.value_length;
    put_at(out, S::reserved, r.reserved);
    put_u32le(out, S::flags, r.flags);
    put_u32le(out, S::slot, r.slot);
    return out;
}

std::optional<secret_key_record> decode_secret_key_record(std::span<const uint8_t> in) noexcept {
    if (in.size() != S::record_size) return std::nullopt;
    secret_key_record r;
    // Every field is read back, reserved bytes included, so encoding the result restores the input
    // bytes.
    r.in_use = get_u32le(in, S::in_use);
    get_at(in, S::label, r.label);
    r.label_length = in[S::label_length];
    r.key_type = get_u32le(in, S::key_type);
    get_at(in, S::id, r.id);
    r.id_length = in[S::id_length];
    r.mechanism = get_u32le(in, S::mechanism);
    get_at(in, S::value, r.value);
    r.value_length = in[S::value_length];
    get_at(in, S::reserved, r.reserved);
    r.flags = get_u32le(in, S::flags);
    r.slot = get_u32le(in, S::slot);
    return r;
}

// ---- "ObjFileIdx"

std::span<const uint8_t> data_object_record::label_bytes() const noexcept {
    return text_or_length(label, label_length);
}
std::span<const uint8_t> data_object_record::application_bytes() const noexcept {
    return text_or_length(application, application_length);
}
std::span<const uint8_t> data_object_record::object_id_bytes() const noexcept {
    return clamped(object_id, object_id_length);
}
std::string data_object_record::value_file() const {
    // The field is 8 bytes; a name filling all eight with no NUL is returned whole, and "pri05n"
    // fits with two NULs to spare.
    return field_text(file_name);
}

std::string current_value_file(const data_object_record& r) {
    std::string name = r.value_file();
    // An empty field stands for the index-and-privacy name, so a private record of index 5 with no
    // stored name uses "pri05".
    return name.empty() ? data_value_name(r.index, r.is_private()) : name;
}

std::string next_value_file(const data_object_record& r) {
    // Tracing index 5 private: a record holding "pri05", or nothing (which resolves to "pri05"),
    // gets "pri05n". A record holding "pri05n" or any other name gets "pri05".
    std::string name = data_value_name(r.index, r.is_private());
    return current_value_file(r) == name ? data_value_alternate_name(r.index, r.is_private())
                                         : name;
}

std::array<uint8_t, D::header_size> encode_data_object_header(
    const data_object_header& h) noexcept {
    std::array<uint8_t, D::header_size> out{};
    // The 8-byte map of 64 records occupies 4-11 and the 24 reserved bytes occupy 12-35, filling
    // the 36-byte header.
    put_at(out, D::header_magic, h.magic);
    put_at(out, D::header_map, h.map.raw);
    put_at(out, D::header_reserved, h.reserved);
    return out;
}

std::optional<data_object_header> decode_data_object_header(std::span<const uint8_t> in) noexcept {
    if (in.size() != D::header_size) return std::nullopt;
    data_object_header h;
    get_at(in, D::header_magic, h.magic);
    get_at(in, D::header_map, h.map.raw);
    get_at(in, D::header_reserved, h.reserved);
    return h;
}

std::array<uint8_t, D::record_size> encode_data_object_record(
    const data_object_record& r) noexcept {
    std::array<uint8_t, D::record_size> out{};
    // Offsets follow data_layout. object_id_length at 176 comes after value_size, not next to
    // object_id, and the fields cover all 185 bytes.
    put_u32le(out, D::in_use, r.in_use);
    put_at(out, D::label, r.label);
    out[D::label_length] = r.label_length;
    put_at(out, D::application, r.application);
    out[D::application_length] = r.application_length;
    put_at(out, D::object_id, r.object_id);
    put_u32le(out, D::flags, r.flags);
    // The index is kept as a full 32-bit word, while the value-file names print it through %02u.
    put_u32le(out, D::index, r.index);
    put_u32le(out, D::value_size, r.value_size);
    out[D::object_id_length] = r.object_id_length;
    put_at(out, D::file_name, r.file_name);
    return out;
}

std::optional<data_object_record> decode_data_object_record(std::span<const uint8_t> in) noexcept {
    // Any length other than 185 bytes, including a whole file or an empty span, gives nothing.
    if (in.size() != D::record_size) return std::nullopt;
    data_object_record r;
    r.in_use = get_u32le(in, D::in_use);
    get_at(in, D::label, r.label);
    r.label_length = in[D::label_length];
    get_at(in, D::application, r.application);
    r.application_length = in[D::application_length];
    get_at(in, D::object_id, r.object_id);
    r.flags = get_u32le(in, D::flags);
    r.index = get_u32le(in, D::index);
    r.value_size = get_u32le(in, D::value_size);
    r.object_id_length = in[D::object_id_length];
    get_at(in, D::file_name, r.file_name);
    return r;
}

}  // namespace halvesta::cardfs
