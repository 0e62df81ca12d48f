/*
 * Encodes and decodes the fixed-size GetData blocks and the variable-length file list. Numeric
 * blocks are read through block_reader, which refuses any length but the block's size. Text blocks
 * copy into fixed NUL-padded fields and are read back through field_text. The small status blocks
 * are built byte by byte. Every encoder starts from a zeroed array, so reserved bytes and unused
 * text bytes are zero.
 */
#include "protocol/getdata.h"

#include <algorithm>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/text_field.h"

namespace halvesta::protocol {
namespace {

// A reader over exactly one block; nothing for any other length.
std::optional<byte_reader> block_reader(std::span<const uint8_t> in, size_t size) {
    if (in.size() != size) return std::nullopt;
    return byte_reader(in);
}

template <size_t N>
void put_text(std::array<uint8_t, N>& out, size_t offset, size_t size, std::string_view text) {
    // Text is cut to the field size and no NUL is added. A 40-character label writes 32 bytes,
    // while a shorter text is followed by the array's zeros.
    const size_t n = std::min(text.size(), size);
    std::copy_n(text.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

std::array<uint8_t, token_info_block::size> token_info_block::encode() const {
    namespace l = token_info_layout;
    std::array<uint8_t, size> out{};
    put_text(out, l::manufacturer, l::text_size, manufacturer);
    put_text(out, l::model, l::text_size, model);
    put_text(out, l::label, l::text_size, label);
    put_text(out, l::card_id, l::card_id_size, card_id);
    return out;
}

std::optional<token_info_block> token_info_block::decode(std::span<const uint8_t> in) {
    namespace l = token_info_layout;
    if (in.size() != size) return std::nullopt;
    // Each field is cut from the block at its layout offset. Bytes 112 to 127 are not read.
    return token_info_block{field_text(in.subspan(l::manufacturer, l::text_size)),
                            field_text(in.subspan(l::model, l::text_size)),
                            field_text(in.subspan(l::label, l::text_size)),
                            field_text(in.subspan(l::card_id, l::card_id_size))};
}

std::array<uint8_t, versions_block::size> versions_block::encode() const {
    std::array<uint8_t, size> out{};
    byte_writer w(out);
    w.put_u8(hardware_major);
    w.put_u8(hardware_minor);
    w.put_u8(firmware_major);
    w.put_u8(firmware_minor);
    w.put_u16be(build);
    return out;
}

std::optional<versions_block> versions_block::decode(std::span<const uint8_t> in) {
    auto r = block_reader(in, size);
    if (!r) return std::nullopt;
    versions_block b;
    b.hardware_major = r->get_u8();
    b.hardware_minor = r->get_u8();
    b.firmware_major = r->get_u8();
    b.firmware_minor = r->get_u8();
    b.build = r->get_u16be();
    return b;
}

std::array<uint8_t, memory_block::size> memory_block::encode() const {
    std::array<uint8_t, size> out{};
    byte_writer w(out);
    w.put_u32be(capacity);
    w.put_u32be(free);
    return out;
}

std::optional<memory_block> memory_block::decode(std::span<const uint8_t> in) {
    auto r = block_reader(in, size);
    if (!r) return std::nullopt;
    memory_block b;
    b.capacity = r->get_u32be();
    b.free = r->get_u32be();
    return b;
}

std::array<uint8_t, cd_area_block::size> cd_area_block::encode() const {
    std::array<uint8_t, size> out{};
    byte_writer w(out);
    w.put_u32be(sectors);
    return out;
}

std::optional<cd_area_block> cd_area_block::decode(std::span<const uint8_t> in) {
    auto r = block_reader(in, size);
    if (!r) return std::nullopt;
    return cd_area_block{r->get_u32be()};
}

std::array<uint8_t, settings_block::size> settings_block::encode() const {
    // True is written as 1, and the decoder accepts any non-zero second byte as true.
    return {option, static_cast<uint8_t>(cd_enabled ? 1 : 0), 0, 0};
}

std::optional<settings_block> settings_block::decode(std::span<const uint8_t> in) {
    if (in.size() != size) return std::nullopt;
    return settings_block{in[0], in[1] != 0};
}

std::array<uint8_t, security_state_block::size> security_state_block::encode() const {
    // Bytes 0 and 3 are reserved. Decode reads only bytes 1 and 2, so whatever the reserved bytes
    // hold is dropped.
    return {0, pin_state, device_auth, 0};
}

std::optional<security_state_block> security_state_block::decode(std::span<const uint8_t> in) {
    if (in.size() != size) return std::nullopt;
    return security_state_block{in[1], in[2]};
}

std::array<uint8_t, formatted_block::size> formatted_block::encode() const {
    // The flag goes in the last byte, so the four bytes read as the big-endian value 1.
    return {0, 0, 0, static_cast<uint8_t>(formatted ? 1 : 0)};
}

std::optional<formatted_block> formatted_block::decode(std::span<const uint8_t> in) {
    auto r = block_reader(in, size);
    if (!r) return std::nullopt;
    // Any non-zero 32-bit value counts, so 00 00 01 00 decodes as formatted.
    return formatted_block{r->get_u32be() != 0};
}

namespace file_list {

std::optional<std::vector<uint8_t>> encode(std::span<const uint16_t> ids) {
    // Each identifier takes two bytes, so 1024 identifiers fit and 1025 give nothing. An empty
    // list encodes as no bytes.
    if (ids.size() * 2 > max_size) return std::nullopt;
    byte_builder b;
    for (uint16_t id : ids) b.u16be(id);
    return b.take();
}

std::vector<uint16_t> decode(std::span<const uint8_t> in) {
    std::vector<uint16_t> ids;
    ids.reserve(in.size() / 2);
    // The condition i + 1 < size stops before a lone last byte. Five bytes yield two identifiers,
    // from bytes 0-1 and 2-3.
    for (size_t i = 0; i + 1 < in.size(); i += 2)
        ids.push_back(static_cast<uint16_t>((in[i] << 8) | in[i + 1]));
    return ids;
}

}  // namespace file_list
}  // namespace halvesta::protocol
