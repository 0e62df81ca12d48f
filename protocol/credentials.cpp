/*
 * Converts the credential request and the per-credential info record to and from their fixed wire
 * layouts. Each encode fills a zeroed array with a byte_writer in field order. Each decode rejects
 * any length but the type's size before reading the same fields back in the same order, so
 * decoding what encode wrote gives an equal value.
 */
#include "protocol/credentials.h"

#include "protocol/bytes.h"

namespace halvesta::protocol {

// The fields add up to 1+4+1+1+1+32+1+1+1+1 = 44 bytes, which is size, so the writer fills the
// array exactly.
std::array<uint8_t, instal_pin_request::size> instal_pin_request::encode() const {
    std::array<uint8_t, size> out{};
    byte_writer w(out);
    w.put_u8(id);
    w.put_u32be(type);
    w.put_u8(kind);
    w.put_u8(max_tries);
    w.put_u8(tries);
    w.put_bytes(value);
    w.put_u8(access1);
    w.put_u8(access2);
    w.put_u8(must_change);
    w.put_u8(state_bit);
    return out;
}

std::optional<instal_pin_request> instal_pin_request::decode(std::span<const uint8_t> in) {
    // Checking the exact size first means the reader below never runs past the input.
    if (in.size() != size) return std::nullopt;
    byte_reader r(in);
    instal_pin_request q;
    q.id = r.get_u8();
    q.type = r.get_u32be();
    q.kind = r.get_u8();
    q.max_tries = r.get_u8();
    q.tries = r.get_u8();
    q.value = r.get_array<credential_value_size>();
    q.access1 = r.get_u8();
    q.access2 = r.get_u8();
    q.must_change = r.get_u8();
    q.state_bit = r.get_u8();
    return q;
}

std::array<uint8_t, pin_info_record::size> pin_info_record::encode() const {
    std::array<uint8_t, size> out{};
    byte_writer w(out);
    w.put_u32be(id);
    w.put_u8(max_tries);
    w.put_u8(tries);
    w.put_u8(kind);
    w.put_u8(state_bit);
    w.put_u8(access1);
    w.put_u8(access2);
    w.put_u8(must_change);
    return out;
}

std::optional<pin_info_record> pin_info_record::decode(std::span<const uint8_t> in) {
    if (in.size() != size) return std::nullopt;
    byte_reader r(in);
    pin_info_record p;
    // Here the id is four bytes, where the request's is one.
    p.id = r.get_u32be();
    p.max_tries = r.get_u8();
    p.tries = r.get_u8();
    // Kind follows the tries here, but the request puts it before max_tries, so the two layouts
    // must not share code.
    p.kind = r.get_u8();
    p.state_bit = r.get_u8();
    p.access1 = r.get_u8();
    p.access2 = r.get_u8();
    p.must_change = r.get_u8();
    return p;
}

}  // namespace halvesta::protocol
