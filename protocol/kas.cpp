/*
 * Implements the P-521 ephemeral key agreement and the codecs of the two key-agreement messages.
 * generate makes an ECDH key and copies its uncompressed public point into a key block, with each
 * 66-byte coordinate right-aligned in a 68-byte field. agree reverses that layout for the peer's
 * block, rebuilds 04 || X || Y and derives the shared X coordinate. derive_channel_keys and
 * derive_kek pass that secret through SSKDF-SHA-512 with 64 zero bytes of other info. Message
 * headers are big-endian, while the key size inside a key block is little-endian.
 */
#include "protocol/kas.h"

#include <algorithm>

#include "crypto/ec.h"
#include "crypto/secure.h"
#include "protocol/bytes.h"
#include "protocol/crypto.h"
#include "protocol/sym_keys.h"

namespace halvesta::protocol {

namespace {

// The key block carries 68-byte coordinates; P-521 uses the last 66 of them.
constexpr size_t coord_pad = key_block_coord_size - shared_secret_size;
// 1 + 2 * 66 = 133 bytes: the 0x04 prefix, then X and Y. coord_pad is 68 - 66 = 2 leading bytes
// per coordinate.
constexpr size_t point_size = 1 + 2 * shared_secret_size;

// Value-initialised, so all 64 bytes are zero.
const std::array<uint8_t, kas_other_info_size> zero_other_info{};

}  // namespace

// Holds the ECDH key behind a pointer, which keeps crypto/ec.h out of kas.h.
struct ephemeral_key::state {
    explicit state(crypto::ecdh_key k) noexcept : key(std::move(k)) {}
    crypto::ecdh_key key;
};

// 4 + 68 + 68 + 4 = 144 bytes, so the writer fills `out` exactly.
std::array<uint8_t, key_block_size> encode_key_block(const key_block& b) noexcept {
    std::array<uint8_t, key_block_size> out{};
    byte_writer w(out);
    w.put_u32le(b.key_bits);
    w.put_bytes(b.x);
    w.put_bytes(b.y);
    w.put_u32le(b.trailer);
    return out;
}

std::optional<key_block> decode_key_block(std::span<const uint8_t> raw) noexcept {
    byte_reader r(raw);
    key_block b;
    b.key_bits = r.get_u32le();
    b.x = r.get_array<key_block_coord_size>();
    b.y = r.get_array<key_block_coord_size>();
    b.trailer = r.get_u32le();
    if (!r.done()) return std::nullopt;
    return b;
}

ephemeral_key::ephemeral_key(std::unique_ptr<state> s, const key_block& b) noexcept
    : s_(std::move(s)), block_(b) {}
ephemeral_key::ephemeral_key(ephemeral_key&&) noexcept = default;
ephemeral_key& ephemeral_key::operator=(ephemeral_key&&) noexcept = default;
ephemeral_key::~ephemeral_key() = default;

result<ephemeral_key> ephemeral_key::generate() {
    // Checks that the curve can be set up before any key is generated, so a setup failure is
    // reported as its own error.
    if (crypto::curve_params(crypto::curve::p521) == nullptr) return error::curve_setup;
    auto key = crypto::ecdh_key::generate(crypto::curve::p521);
    if (!key) return error::key_generation;
    const auto point = key->public_point();  // 04 || X || Y
    // The copies below use fixed offsets into `point`, so any other length is rejected first.
    if (point.size() != point_size) return error::coordinate_export;
    key_block b;
    b.key_bits = p521_bits;
    // point[1..66] goes to x[2..67]. x[0] and x[1] keep the zeros from key_block's initialiser.
    std::copy_n(point.begin() + 1, shared_secret_size, b.x.begin() + coord_pad);
    std::copy_n(point.begin() + 1 + shared_secret_size, shared_secret_size,
                b.y.begin() + coord_pad);
    return ephemeral_key(std::make_unique<state>(std::move(*key)), b);
}

result<shared_secret> ephemeral_key::agree(const key_block& peer) const {
    // A coordinate that needs more than 66 bytes is not below the field prime.
    const auto zero = [](uint8_t v) { return v == 0; };
    // Rejects a peer block whose first two bytes of X or Y are nonzero, before the curve library
    // sees it.
    if (!std::all_of(peer.x.begin(), peer.x.begin() + coord_pad, zero) ||
        !std::all_of(peer.y.begin(), peer.y.begin() + coord_pad, zero))
        return error::invalid_point;
    // Only the first byte is set to 0x04; X and Y are filled in below.
    std::array<uint8_t, point_size> point{0x04};
    std::copy(peer.x.begin() + coord_pad, peer.x.end(), point.begin() + 1);
    std::copy(peer.y.begin() + coord_pad, peer.y.end(), point.begin() + 1 + shared_secret_size);
    shared_secret out{};
    // crypto::error::bad_key means the peer's point was refused, and maps to invalid_point. Any
    // other backend failure maps to point_multiplication.
    if (auto s = s_->key.derive(point, out); !s)
        return s.err() == crypto::error::bad_key ? error::invalid_point
                                                 : error::point_multiplication;
    return out;
}

result<channel_keys> derive_channel_keys(const shared_secret& z) {
    // Requests 64 bytes: the first 32 become the MAC key and the last 32 the encryption key.
    auto k = sskdf_sha512(z, zero_other_info, 64);
    if (!k) return k.err();
    channel_keys keys;
    std::copy_n(k->begin(), 32, keys.mac.begin());
    std::copy_n(k->begin() + 32, 32, keys.enc.begin());
    // Clears the KDF output once both halves have been copied out.
    crypto::wipe(*k);
    return keys;
}

result<std::vector<uint8_t>> derive_kek(const shared_secret& z, uint32_t key_type) {
    return sskdf_sha512(z, zero_other_info, sym_key_length(key_type));
}

std::vector<uint8_t> encode_kas_begin(const kas_begin& m) {
    // 5 bytes: the scheme as a big-endian u32, then the option byte.
    return byte_builder().u32be(m.scheme).u8(m.option).take();
}

std::optional<kas_begin> decode_kas_begin(std::span<const uint8_t> raw) noexcept {
    byte_reader r(raw);
    kas_begin m;
    m.scheme = r.get_u32be();
    m.option = r.get_u8();
    // done() accepts only input of exactly 5 bytes.
    if (!r.done()) return std::nullopt;
    return m;
}

std::vector<uint8_t> encode_kas_begin_answer(const kas_begin_answer& m) {
    return byte_builder().bytes(m.head).bytes(encode_key_block(m.block)).take();
}

std::optional<kas_begin_answer> decode_kas_begin_answer(std::span<const uint8_t> raw) noexcept {
    byte_reader r(raw);
    kas_begin_answer m;
    m.head = r.get_array<4>();
    auto block = decode_key_block(r.get_bytes(key_block_size));
    // Only ok() is tested, not done(), so bytes after the first 148 are accepted and dropped.
    if (!r.ok() || !block) return std::nullopt;
    m.block = *block;
    return m;
}

result<std::vector<uint8_t>> encode_kas_finish(const kas_finish& m) {
    if (m.other_info.size() > kas_identity_max) return error::invalid_argument;
    byte_builder b;
    b.u32be(m.scheme).u32be(m.hash);
    // The key type is written only when present, between the hash and the other info.
    if (m.key_type) b.u32be(*m.key_type);
    b.bytes(m.other_info).bytes(encode_key_block(m.block));
    return b.take();
}

std::optional<kas_finish> decode_kas_finish(std::span<const uint8_t> raw, bool with_key_type) {
    byte_reader r(raw);
    kas_finish m;
    m.scheme = r.get_u32be();
    m.hash = r.get_u32be();
    if (with_key_type) m.key_type = r.get_u32be();
    // The header is 12 bytes with a key type and 8 without. The last 144 bytes are the key block,
    // and everything between them is other info. Example: 216 bytes without a key type gives 216 -
    // 8 - 144 = 64.
    if (!r.ok() || r.remaining() < key_block_size) return std::nullopt;
    const size_t info_len = r.remaining() - key_block_size;
    if (info_len > kas_identity_max) return std::nullopt;
    if (!with_key_type && info_len != kas_other_info_size) return std::nullopt;
    auto info = r.get_bytes(info_len);
    m.other_info.assign(info.begin(), info.end());
    auto block = decode_key_block(r.get_bytes(key_block_size));
    if (!r.done() || !block) return std::nullopt;
    m.block = *block;
    return m;
}

}  // namespace halvesta::protocol
