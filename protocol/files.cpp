/*
 * Builds and parses the data fields of the file commands. The named-file encoders check the name
 * with name_fits and write a length byte before its characters. The decoders read through a
 * byte_reader and note whether it consumed the input exactly. They then pass the result to
 * checked, which reports a length problem before a name problem. create_request picks its layout
 * from its kind byte: a directory form and a file form of different sizes.
 */
#include "protocol/files.h"

#include "protocol/bytes.h"

namespace halvesta::protocol {
namespace {

bool name_fits(std::string_view name) noexcept {
    // Names of 1 to 16 characters. Both the encoders and, through checked, the decoders refuse
    // anything else.
    return !name.empty() && name.size() <= max_file_name;
}

void put_name(byte_builder& b, std::string_view name) {
    b.u8(static_cast<uint8_t>(name.size()));
    b.bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
}

// The length byte and the name; a length the data does not hold fails the reader.
std::string get_name(byte_reader& r) {
    const uint8_t length = r.get_u8();
    const auto bytes = r.get_bytes(length);
    return {bytes.begin(), bytes.end()};
}

result<named_file> checked(named_file f, bool whole) {
    // Length is judged first, so data that is both the wrong length and carries a bad name reports
    // bad_length.
    if (!whole) return error::bad_length;
    if (!name_fits(f.name)) return error::bad_format;
    return f;
}

}  // namespace

std::vector<uint8_t> create_request::encode() const {
    byte_builder b;
    b.u8(kind);
    // The directory form leaves out structure, the third access byte, byte5, byte24 and size. That
    // gives 1+2+16+2 = 21 bytes, against 1+1+3+1+16+2+1+2 = 27 for a file.
    if (is_directory()) {
        b.u8(access[0]).u8(access[1]).bytes(name).u16be(fid);
    } else {
        b.u8(structure).u8(access[0]).u8(access[1]).u8(access[2]).u8(byte5);
        b.bytes(name).u16be(fid).u8(byte24).u16be(size);
    }
    return b.take();
}

result<create_request> create_request::decode(std::span<const uint8_t> in) {
    if (in.empty()) return error::bad_length;
    create_request q;
    q.kind = in[0];
    // The kind byte sets the expected length before any field is read, so a 21-byte input with
    // kind 01 fails here as bad_length.
    if (in.size() != (q.is_directory() ? directory_size : file_size)) return error::bad_length;
    // Any kind other than 00 is first held to the 27-byte file length, then refused unless it is
    // 01.
    if (!q.is_directory() && q.kind != file_kind_file) return error::bad_format;
    byte_reader r(in.subspan(1));
    if (q.is_directory()) {
        q.access[0] = r.get_u8();
        q.access[1] = r.get_u8();
        q.name = r.get_array<max_file_name>();
        q.fid = r.get_u16be();
    } else {
        q.structure = r.get_u8();
        q.access = r.get_array<3>();
        q.byte5 = r.get_u8();
        q.name = r.get_array<max_file_name>();
        q.fid = r.get_u16be();
        q.byte24 = r.get_u8();
        q.size = r.get_u16be();
    }
    if (!r.done()) return error::bad_length;
    return q;
}

std::vector<uint8_t> encode_read_binary(std::string_view name, uint16_t offset) {
    // An empty result marks a bad name; a valid request is never empty, since it holds at least
    // the offset, the length byte and one character.
    if (!name_fits(name)) return {};
    byte_builder b;
    b.u16be(offset);
    put_name(b, name);
    return b.take();
}

std::vector<uint8_t> encode_update_binary(std::string_view name, uint16_t offset,
                                          std::span<const uint8_t> bytes, uint8_t flag) {
    if (!name_fits(name)) return {};
    byte_builder b;
    // Flag, offset, name, then data: the order decode_update_binary reads them in.
    b.u8(flag).u16be(offset);
    put_name(b, name);
    b.bytes(bytes);
    return b.take();
}

std::vector<uint8_t> encode_delete_by_name(std::string_view name) {
    if (!name_fits(name)) return {};
    byte_builder b;
    put_name(b, name);
    return b.take();
}

result<named_file> decode_read_binary(std::span<const uint8_t> in) {
    byte_reader r(in);
    named_file f;
    f.offset = r.get_u16be();
    f.name = get_name(r);
    // done() is taken right after the name, so any trailing byte makes the result bad_length.
    const bool whole = r.done();
    return checked(std::move(f), whole);
}

result<named_file> decode_update_binary(std::span<const uint8_t> in) {
    byte_reader r(in);
    named_file f;
    f.flag = r.get_u8();
    f.offset = r.get_u16be();
    f.name = get_name(r);
    // Everything after the name is taken as the payload, so trailing bytes cannot be detected.
    // Instead at least one payload byte is required, and ok() catches a header or name cut short.
    const auto rest = r.get_rest();
    f.bytes.assign(rest.begin(), rest.end());
    const bool whole = r.ok() && !f.bytes.empty();
    return checked(std::move(f), whole);
}

result<named_file> decode_delete_by_name(std::span<const uint8_t> in) {
    byte_reader r(in);
    named_file f;
    f.name = get_name(r);
    const bool whole = r.done();
    return checked(std::move(f), whole);
}

}  // namespace halvesta::protocol
