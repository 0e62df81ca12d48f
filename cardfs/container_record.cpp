/*
 * Converts container_record structs to and from the fixed 566-byte layout described by
 * container_layout, placing each field at its layout offset and writing 32-bit fields
 * little-endian. A record is cut into two halves at fixed offsets, and each half into a public-key
 * block, a private-key block and a certificate block. Encode and decode mirror each other through
 * nested helpers that work on subspans. The file also selects a half or a present byte by usage,
 * builds the default record, and limits labels and identifiers to their length bytes.
 */
#include "cardfs/container_record.h"

#include "cardfs/layout.h"
#include "cardfs/record_io.h"

namespace halvesta::cardfs {

namespace L = container_layout;

namespace {

// Offsets are relative to the 73-byte block subspan: a 64-byte label, its length byte at 64, the
// key type at 65 and the flags at 69.
void encode_key_block(std::span<uint8_t> out, const key_block& b) noexcept {
    put_at(out, L::label, b.label);
    out[L::label_length] = b.label_length;
    put_u32le(out, L::key_type, b.key_type);
    put_u32le(out, L::key_flags, b.flags);
}

key_block decode_key_block(std::span<const uint8_t> in) noexcept {
    key_block b;
    get_at(in, L::label, b.label);
    b.label_length = in[L::label_length];
    b.key_type = get_u32le(in, L::key_type);
    b.flags = get_u32le(in, L::key_flags);
    return b;
}

// A certificate block has no key type, so its flags sit at 65, where a key block keeps its key
// type, and the block is 69 bytes.
void encode_cert_block(std::span<uint8_t> out, const cert_block& b) noexcept {
    put_at(out, L::label, b.label);
    out[L::label_length] = b.label_length;
    put_u32le(out, L::cert_flags, b.flags);
}

cert_block decode_cert_block(std::span<const uint8_t> in) noexcept {
    cert_block b;
    get_at(in, L::label, b.label);
    b.label_length = in[L::label_length];
    b.flags = get_u32le(in, L::cert_flags);
    return b;
}

// The three blocks lie back to back within a half: public at 0, private at 73, certificate at 146,
// 215 bytes in all.
void encode_half(std::span<uint8_t> out, const container_half& h) noexcept {
    encode_key_block(out.subspan(L::public_block, L::key_block_size), h.public_key);
    encode_key_block(out.subspan(L::private_block, L::key_block_size), h.private_key);
    encode_cert_block(out.subspan(L::cert_block, L::cert_block_size), h.certificate);
}

container_half decode_half(std::span<const uint8_t> in) noexcept {
    return {decode_key_block(in.subspan(L::public_block, L::key_block_size)),
            decode_key_block(in.subspan(L::private_block, L::key_block_size)),
            decode_cert_block(in.subspan(L::cert_block, L::cert_block_size))};
}

}  // namespace

container_half& container_record::half(uint32_t usage) noexcept {
    // Only usage_signature selects the signature half; any other value, such as 0 or 3, selects
    // the exchange half.
    return usage == usage_signature ? signature : exchange;
}

uint8_t& container_record::cert_present(uint32_t usage) noexcept {
    return usage == usage_signature ? signature_cert_present : exchange_cert_present;
}

std::span<const uint8_t> container_record::signature_key_id() const noexcept {
    return clamped(signature_id, signature_id_length);
}

std::span<const uint8_t> container_record::exchange_key_id() const noexcept {
    return clamped(exchange_id, exchange_id_length);
}

container_record default_container_record() noexcept {
    // Both halves get the same three flag values; identifiers, labels, key types and present bytes
    // stay zero.
    container_record r;
    r.magic = container_magic;
    for (container_half* h : {&r.signature, &r.exchange}) {
        h->public_key.flags = default_public_flags;
        h->private_key.flags = default_private_flags;
        h->certificate.flags = default_cert_flags;
    }
    return r;
}

std::array<uint8_t, L::size> encode_container_record(const container_record& r) noexcept {
    // The array starts zeroed, and every field is then written at its own offset.
    std::array<uint8_t, L::size> out{};
    const std::span<uint8_t> s(out);
    put_at(s, L::magic, r.magic);
    put_at(s, L::signature_id, r.signature_id);
    out[L::signature_id_length] = r.signature_id_length;
    put_at(s, L::exchange_id, r.exchange_id);
    out[L::exchange_id_length] = r.exchange_id_length;
    out[L::signature_cert_present] = r.signature_cert_present;
    out[L::exchange_cert_present] = r.exchange_cert_present;
    encode_half(s.subspan(L::signature_half, L::half_size), r.signature);
    encode_half(s.subspan(L::exchange_half, L::half_size), r.exchange);
    return out;
}

std::optional<container_record> decode_container_record(std::span<const uint8_t> in) noexcept {
    // Only the length is checked: a record with any magic decodes, so callers test has_magic
    // themselves.
    if (in.size() != L::size) return std::nullopt;
    container_record r;
    get_at(in, L::magic, r.magic);
    get_at(in, L::signature_id, r.signature_id);
    r.signature_id_length = in[L::signature_id_length];
    get_at(in, L::exchange_id, r.exchange_id);
    r.exchange_id_length = in[L::exchange_id_length];
    r.signature_cert_present = in[L::signature_cert_present];
    r.exchange_cert_present = in[L::exchange_cert_present];
    r.signature = decode_half(in.subspan(L::signature_half, L::half_size));
    r.exchange = decode_half(in.subspan(L::exchange_half, L::half_size));
    return r;
}

std::span<const uint8_t> label_of(const key_block& b) noexcept {
    // Both overloads clamp the label through its own length byte, so the result is never longer
    // than the 64-byte field.
    return clamped(b.label, b.label_length);
}
std::span<const uint8_t> label_of(const cert_block& b) noexcept {
    return clamped(b.label, b.label_length);
}

}  // namespace halvesta::cardfs
