/*
 * Encodes and decodes the fixed-layout RSA and EC key blobs and the public-key export answer. Each
 * decoder checks the exact length first, then reads the fields in the same order its encoder
 * writes them, so decode(encode(b), order) gives back b. The only field whose byte order varies is
 * the leading key size, chosen by key_size_order; all other fields are copied as raw big-endian
 * bytes. The export answer reads a 6-byte header and picks the blob decoder from the algorithm.
 * strip_leading_zeros and right_align fit big-endian numbers into these fixed fields.
 */
#include "protocol/key_blob.h"

#include <algorithm>

#include "protocol/bytes.h"

namespace halvesta::protocol {
namespace {

// wire reads the key size big-endian and host reads it little-endian.
uint32_t read_key_bits(byte_reader& r, key_size_order order) noexcept {
    return order == key_size_order::wire ? r.get_u32be() : r.get_u32le();
}

void write_key_bits(byte_writer& w, uint32_t bits, key_size_order order) noexcept {
    if (order == key_size_order::wire)
        w.put_u32be(bits);
    else
        w.put_u32le(bits);
}

// Fixed layouts take exactly their size.
error length_error(size_t got, size_t want) noexcept {
    // Example for the 264-byte RSA public layout: 263 bytes gives too_short and 265 gives
    // bad_length.
    return got < want ? error::too_short : error::bad_length;
}

}  // namespace

std::array<uint8_t, rsa_public_layout::size> encode_rsa_public_blob(const rsa_public_blob& b,
                                                                    key_size_order order) {
    // 4 + 256 + 4 = 264 bytes. The layout has no reserved tail.
    std::array<uint8_t, rsa_public_layout::size> out{};
    byte_writer w(out);
    write_key_bits(w, b.key_bits, order);
    w.put_bytes(b.modulus);
    w.put_bytes(b.exponent);
    return out;
}

result<rsa_public_blob> decode_rsa_public_blob(std::span<const uint8_t> in, key_size_order order) {
    // This length check runs before any read, so the reader cannot run short below.
    if (in.size() != rsa_public_layout::size)
        return length_error(in.size(), rsa_public_layout::size);
    byte_reader r(in);
    rsa_public_blob b;
    b.key_bits = read_key_bits(r, order);
    b.modulus = r.get_array<rsa_public_layout::modulus_size>();
    b.exponent = r.get_array<rsa_public_layout::exponent_size>();
    if (!r.done()) return error::bad_format;
    return b;
}

std::array<uint8_t, rsa_private_layout::size> encode_rsa_private_blob(const rsa_private_blob& b,
                                                                      key_size_order order) {
    std::array<uint8_t, rsa_private_layout::size> out{};
    byte_writer w(out);
    write_key_bits(w, b.key_bits, order);
    w.put_bytes(b.private_exponent);
    // The field order must match the layout offsets 260, 388, 516, 644 and 772, each field 128
    // bytes long. That ends at 900, and the 4 zero bytes complete the 904.
    for (const auto* f : {&b.prime1, &b.prime2, &b.exponent1, &b.exponent2, &b.coefficient})
        w.put_bytes(*f);
    w.put_zeros(4);
    return out;
}

result<rsa_private_blob> decode_rsa_private_blob(std::span<const uint8_t> in,
                                                 key_size_order order) {
    if (in.size() != rsa_private_layout::size)
        return length_error(in.size(), rsa_private_layout::size);
    byte_reader r(in);
    rsa_private_blob b;
    b.key_bits = read_key_bits(r, order);
    b.private_exponent = r.get_array<rsa_private_layout::private_exponent_size>();
    for (auto* f : {&b.prime1, &b.prime2, &b.exponent1, &b.exponent2, &b.coefficient})
        *f = r.get_array<rsa_private_layout::crt_field_size>();
    // The reserved 4 bytes are skipped without checking that they are zero.
    r.skip(4);
    if (!r.done()) return error::bad_format;
    return b;
}

std::array<uint8_t, ec_public_layout::size> encode_ec_public_blob(const ec_public_blob& b,
                                                                  key_size_order order) {
    std::array<uint8_t, ec_public_layout::size> out{};
    byte_writer w(out);
    write_key_bits(w, b.key_bits, order);
    w.put_bytes(b.x);
    w.put_bytes(b.y);
    // Writes the reserved bytes at 140..143 (4 + 68 + 68 = 140).
    w.put_zeros(4);
    return out;
}

result<ec_public_blob> decode_ec_public_blob(std::span<const uint8_t> in, key_size_order order) {
    if (in.size() != ec_public_layout::size) return length_error(in.size(), ec_public_layout::size);
    byte_reader r(in);
    ec_public_blob b;
    b.key_bits = read_key_bits(r, order);
    b.x = r.get_array<ec_public_layout::coordinate_size>();
    b.y = r.get_array<ec_public_layout::coordinate_size>();
    r.skip(4);
    if (!r.done()) return error::bad_format;
    return b;
}

std::array<uint8_t, ec_private_layout::size> encode_ec_private_blob(const ec_private_blob& b,
                                                                    key_size_order order) {
    std::array<uint8_t, ec_private_layout::size> out{};
    byte_writer w(out);
    write_key_bits(w, b.key_bits, order);
    // 4 + 68 = 72 bytes, with no reserved tail.
    w.put_bytes(b.value);
    return out;
}

result<ec_private_blob> decode_ec_private_blob(std::span<const uint8_t> in, key_size_order order) {
    if (in.size() != ec_private_layout::size)
        return length_error(in.size(), ec_private_layout::size);
    byte_reader r(in);
    ec_private_blob b;
    b.key_bits = read_key_bits(r, order);
    b.value = r.get_array<ec_private_layout::value_size>();
    if (!r.done()) return error::bad_format;
    return b;
}

std::vector<uint8_t> encode_export_public_answer(const export_public_answer& a,
                                                 key_size_order order) {
    byte_builder out;
    // The header is always big-endian. The blob written follows the variant's held type, and
    // `algorithm` is not consulted.
    out.u32be(a.algorithm).u8(a.byte4).u8(a.byte5);
    if (const auto* rsa = std::get_if<rsa_public_blob>(&a.blob))
        out.bytes(encode_rsa_public_blob(*rsa, order));
    else
        out.bytes(encode_ec_public_blob(std::get<ec_public_blob>(a.blob), order));
    return out.take();
}

result<export_public_answer> decode_export_public_answer(std::span<const uint8_t> in,
                                                         key_size_order order) {
    byte_reader r(in);
    export_public_answer a;
    a.algorithm = r.get_u32be();
    a.byte4 = r.get_u8();
    a.byte5 = r.get_u8();
    // Input shorter than the 6-byte header gives too_short.
    if (!r.ok()) return error::too_short;
    // Everything after the header goes to one blob decoder, whose exact-length check reports
    // too_short or bad_length. Example: an EC answer must be 6 + 144 = 150 bytes.
    const auto blob = r.get_rest();
    // RSA is tested first. An algorithm in neither family is rejected.
    if (is_rsa_algorithm(a.algorithm)) {
        auto b = decode_rsa_public_blob(blob, order);
        if (!b) return b.err();
        a.blob = *b;
    } else if (is_ec_algorithm(a.algorithm)) {
        auto b = decode_ec_public_blob(blob, order);
        if (!b) return b.err();
        a.blob = *b;
    } else {
        return error::invalid_argument;
    }
    return a;
}

std::span<const uint8_t> strip_leading_zeros(std::span<const uint8_t> number) noexcept {
    // Example: {00, 00, 01, 02} gives {01, 02}. An all-zero or empty input gives an empty span.
    const auto first = std::find_if(number.begin(), number.end(), [](uint8_t v) { return v != 0; });
    return number.subspan(static_cast<size_t>(first - number.begin()));
}

bool right_align(std::span<uint8_t> field, std::span<const uint8_t> number) noexcept {
    const auto digits = strip_leading_zeros(number);
    // Returns before writing, so a field that is too small is left as it was.
    if (digits.size() > field.size()) return false;
    const size_t pad = field.size() - digits.size();
    // Example: a 4-byte field and {00, AB, CD} give digits {AB, CD} and pad 2, so the field
    // becomes {00, 00, AB, CD}.
    std::fill_n(field.begin(), pad, uint8_t{0});
    std::copy(digits.begin(), digits.end(), field.begin() + static_cast<std::ptrdiff_t>(pad));
    return true;
}

}  // namespace halvesta::protocol
