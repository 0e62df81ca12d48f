/*
 * Writes the FormatDevice request in the order of format_layout and parses it back. The encoder
 * writes the magic, four texts, reserved bytes and capacity, the option, the length-prefixed MF
 * name and three keys. The decoder first checks the total length against the name-length byte,
 * then checks the magic, then reads the same fields in the same order, skipping the reserved
 * bytes.
 */
#include "protocol/format_device.h"

#include <algorithm>

#include "protocol/bytes.h"

namespace halvesta::protocol {

namespace layout = format_layout;

std::vector<uint8_t> encode_format_request(const format_request& r) {
    // The name length has to fit its single length byte.
    if (r.mf_name.size() > layout::max_name) return {};
    byte_builder b;
    b.bytes({reinterpret_cast<const uint8_t*>(layout::magic.data()), layout::magic.size()});
    for (const auto& text : r.texts) b.bytes(text);
    // Offsets: texts end at 146, and 4 zeros bring the capacity to 150. After 6 more zeros the
    // option sits at 160 and the name length at 161.
    b.zeros(4).u32be(r.capacity).zeros(6).u8(r.option);
    b.u8(static_cast<uint8_t>(r.mf_name.size()));
    b.bytes({reinterpret_cast<const uint8_t*>(r.mf_name.data()), r.mf_name.size()});
    for (const auto& k : r.keys) b.u32be(k.type).bytes(k.value).u8(k.tries);
    return b.take();
}

result<format_request> decode_format_request(std::span<const uint8_t> in) {
    // Using <= rejects exactly 273 bytes, so a zero-length name is refused. It also guarantees
    // that the length byte at 161 exists before it is read.
    if (in.size() <= layout::fixed_size) return error::bad_length;
    const size_t n = in[layout::name_length];
    // For example, a length byte of 3 needs exactly 276 bytes.
    if (in.size() != layout::fixed_size + n) return error::bad_length;
    byte_reader r(in);
    const auto magic = r.get_bytes(layout::magic.size());
    if (!std::equal(magic.begin(), magic.end(), layout::magic.begin(), layout::magic.end()))
        return error::bad_format;
    format_request f;
    for (auto& text : f.texts) text = r.get_array<layout::text_size>();
    r.skip(4);
    f.capacity = r.get_u32be();
    r.skip(6);
    f.option = r.get_u8();
    // This steps over the name-length byte, which was already read at name_length.
    r.skip(1);
    const auto name = r.get_bytes(n);
    f.mf_name.assign(name.begin(), name.end());
    for (auto& k : f.keys) {
        k.type = r.get_u32be();
        k.value = r.get_array<layout::key_value_size>();
        k.tries = r.get_u8();
    }
    if (!r.done()) return error::bad_length;
    return f;
}

}  // namespace halvesta::protocol
