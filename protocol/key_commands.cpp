/*
 * Encodes and decodes the requests of the key-pair commands. Each request is a big-endian fixed
 * header, and some are followed by a variable tail. Decoded tails are spans into `in`, so the
 * input buffer must outlive the request. Encoding copies the tail into a new vector.
 */
#include "protocol/key_commands.h"

#include "protocol/bytes.h"

namespace halvesta::protocol {

std::vector<uint8_t> gen_keypair_request::encode() const {
    byte_builder b;
    // 2 + 2 + 4 + 1 + 1 = 10 bytes, which matches gen_keypair_request::size.
    b.u16be(public_fid).u16be(private_fid).u32be(algorithm).u8(byte8).u8(usage);
    return b.take();
}

result<gen_keypair_request> gen_keypair_request::decode(std::span<const uint8_t> in) {
    byte_reader r(in);
    gen_keypair_request q;
    q.public_fid = r.get_u16be();
    q.private_fid = r.get_u16be();
    q.algorithm = r.get_u32be();
    q.byte8 = r.get_u8();
    q.usage = r.get_u8();
    // done() rejects both a short and a long input, so only exactly 10 bytes decode.
    if (!r.done()) return error::bad_length;
    return q;
}

std::vector<uint8_t> import_public_request::encode() const {
    byte_builder b;
    b.u16be(public_fid).u32be(algorithm).u8(byte6).u8(usage).bytes(blob);
    return b.take();
}

result<import_public_request> import_public_request::decode(std::span<const uint8_t> in) {
    byte_reader r(in);
    import_public_request q;
    q.public_fid = r.get_u16be();
    q.algorithm = r.get_u32be();
    q.byte6 = r.get_u8();
    q.usage = r.get_u8();
    // The rest of the input may be empty. ok() only confirms that the 8-byte header was complete.
    q.blob = r.get_rest();
    if (!r.ok()) return error::bad_length;
    return q;
}

std::vector<uint8_t> import_private_request::encode() const {
    byte_builder b;
    b.u16be(private_fid).u16be(public_fid).u32be(algorithm).u8(byte8).u8(usage).bytes(wrapped);
    return b.take();
}

result<import_private_request> import_private_request::decode(std::span<const uint8_t> in) {
    byte_reader r(in);
    import_private_request q;
    q.private_fid = r.get_u16be();
    q.public_fid = r.get_u16be();
    q.algorithm = r.get_u32be();
    q.byte8 = r.get_u8();
    q.usage = r.get_u8();
    q.wrapped = r.get_rest();
    if (!r.ok() || q.wrapped.empty()) return error::bad_length;
    return q;
}

std::vector<uint8_t> private_key_request::encode(bool with_scheme) const {
    byte_builder b;
    b.u16be(private_fid);
    // Encoder and decoder must use the same flag. Otherwise the 4 scheme bytes are read as the
    // start of the input.
    if (with_scheme) b.u32be(scheme);
    b.bytes(input);
    return b.take();
}

result<private_key_request> private_key_request::decode(std::span<const uint8_t> in,
                                                        bool with_scheme) {
    byte_reader r(in);
    private_key_request q;
    q.private_fid = r.get_u16be();
    if (with_scheme) q.scheme = r.get_u32be();
    q.input = r.get_rest();
    if (!r.ok() || q.input.empty()) return error::bad_length;
    return q;
}

}  // namespace halvesta::protocol
