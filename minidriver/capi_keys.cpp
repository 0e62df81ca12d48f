/*
 * Converts keys between the token's structures, where numbers are right-aligned big-endian byte
 * arrays, and a little-endian blob layout. RSA and ECC public keys are written out as blobs. A
 * private RSA blob's total size is found from its fixed header, and the blob is then parsed into
 * public and private key structures. RSA numbers are byte-reversed whenever they cross between the
 * two layouts.
 */
#include "minidriver/capi_keys.h"

#include <algorithm>

namespace halvesta::minidriver {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    // Little-endian: 0x00010001 becomes 01 00 01 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(std::span<const uint8_t> in, size_t at) noexcept {
    // No bounds check here, so callers keep at+3 inside the span.
    return uint32_t{in[at]} | (uint32_t{in[at + 1]} << 8) | (uint32_t{in[at + 2]} << 16) |
           (uint32_t{in[at + 3]} << 24);
}

// The low `n` bytes of a right-aligned big-endian field, little-endian.
void append_reversed_tail(std::vector<uint8_t>& out, std::span<const uint8_t> field, size_t n) {
    // For a 2048-bit key, n is 256, so the last 256 bytes of the field are appended lowest byte
    // first.
    const auto tail = field.last(n);
    out.insert(out.end(), tail.rbegin(), tail.rend());
}

// A little-endian number into the low end of a big-endian field (the rest zero).
void put_reversed(std::span<uint8_t> field, std::span<const uint8_t> le) noexcept {
    std::fill(field.begin(), field.end(), uint8_t{0});
    // Zero-fills the field, then writes le from the field's end backwards, so le's first byte
    // lands last.
    std::copy(le.begin(), le.end(), field.rbegin());
}

}  // namespace

std::vector<uint8_t> rsa_public_key_blob(const protocol::rsa_public_blob& key, uint32_t alg_id) {
    const size_t n = key.key_bits / 8;
    // A key size of 0 bits, one that is not a multiple of 8, or a modulus field shorter than n
    // gives an empty blob.
    if (key.key_bits == 0 || key.key_bits % 8 != 0 || n > key.modulus.size()) return {};
    uint32_t e = 0;
    // Folds the exponent big-endian into 32 bits, so {01, 00, 01} gives 65537. Bytes beyond four
    // shift out.
    for (const uint8_t b : key.exponent) e = (e << 8) | b;
    std::vector<uint8_t> out;
    out.reserve(blob_header_size + rsa_pubkey_size + n);
    out.push_back(publickeyblob);
    out.push_back(blob_version);
    out.push_back(0);
    out.push_back(0);
    put_u32(out, alg_id);
    put_u32(out, rsa1_magic);
    put_u32(out, key.key_bits);
    put_u32(out, e);
    append_reversed_tail(out, key.modulus, n);
    return out;
}

std::vector<uint8_t> ecc_public_key_blob(const protocol::ec_public_blob& key) {
    uint32_t magic = 0;
    size_t n = 0;
    // Only 256-bit and 521-bit keys are accepted; 521 bits round up to 66 bytes. Unlike RSA, x and
    // y are copied in stored byte order, not reversed.
    if (key.key_bits == 256) {
        magic = eck1_magic;
        n = 32;
    } else if (key.key_bits == 521) {
        magic = eck5_magic;
        n = 66;
    } else {
        return {};
    }
    std::vector<uint8_t> out;
    out.reserve(ecc_header_size + 2 * n);
    put_u32(out, magic);
    put_u32(out, static_cast<uint32_t>(n));
    const auto x = std::span(key.x).last(n);
    const auto y = std::span(key.y).last(n);
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    return out;
}

size_t private_key_blob_size(std::span<const uint8_t, private_blob_header_size> header) noexcept {
    if (header[0] != privatekeyblob || get_u32(header, blob_header_size) != rsa2_magic) return 0;
    const uint32_t bits = get_u32(header, blob_header_size + 4);
    if (bits == 0 || bits % 16 != 0 || bits > max_import_bits) return 0;
    // 9 halves cover the modulus (2), five half-size values and the private exponent (2). For
    // example, 2048 bits gives the header plus 9*128 = 1152 bytes.
    return private_blob_header_size + 9 * (bits / 16);
}

std::optional<rsa_key_pair_blobs> parse_private_key_blob(std::span<const uint8_t> blob,
                                                         uint32_t key_bits) {
    constexpr size_t fixed = blob_header_size + rsa_pubkey_size;
    if (blob.size() < fixed || blob[0] != privatekeyblob) return std::nullopt;
    if (get_u32(blob, blob_header_size) != rsa2_magic) return std::nullopt;
    const uint32_t bits = get_u32(blob, blob_header_size + 4);
    const uint32_t e = get_u32(blob, blob_header_size + 8);
    rsa_key_pair_blobs out;
    const size_t n = bits / 8, half = bits / 16;
    // The bit size must equal the caller's key_bits and fill the token fields' sizes; the next
    // check then needs 2n+5*half bytes after the fixed part.
    if (bits != key_bits || bits % 16 != 0 || n > out.public_key.modulus.size() ||
        half > out.private_key.prime1.size() || e == 0)
        return std::nullopt;
    if (blob.size() - fixed < 2 * n + 5 * half) return std::nullopt;

    size_t at = fixed;
    const auto next = [&](size_t len) {
        const auto s = blob.subspan(at, len);
        at += len;
        return s;
    };
    out.public_key.key_bits = bits;
    // Reads in blob order: modulus, prime1, prime2, exponent1, exponent2, coefficient, and then
    // the private exponent.
    put_reversed(out.public_key.modulus, next(n));
    // The 32-bit exponent is stored big-endian into exponent[0..3].
    for (size_t i = 0; i < 4; ++i)
        out.public_key.exponent[3 - i] = static_cast<uint8_t>(e >> (8 * i));
    auto& k = out.private_key;
    k.key_bits = bits;
    put_reversed(k.prime1, next(half));
    put_reversed(k.prime2, next(half));
    put_reversed(k.exponent1, next(half));
    put_reversed(k.exponent2, next(half));
    put_reversed(k.coefficient, next(half));
    put_reversed(k.private_exponent, next(n));
    return out;
}

}  // namespace halvesta::minidriver
