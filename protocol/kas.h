// P-521 key agreement pieces used by both sides: ephemeral keys, the 144-byte key block in
// which each side sends its public point, the shared X coordinate, the derivation of channel
// keys and key-encryption keys, and the codecs of the two key-agreement messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/channel_keys.h"
#include "protocol/result.h"

namespace halvesta::protocol {

inline constexpr size_t key_block_size = 144;
inline constexpr size_t key_block_coord_size = 68;
inline constexpr uint32_t p521_bits = 521;
inline constexpr size_t shared_secret_size = 66;
// Other info of both derivations: two 32-byte zero strings, no identity string.
inline constexpr size_t kas_other_info_size = 64;
inline constexpr size_t kas_identity_max = 512;
// Step-1 answer: 4 uninterpreted bytes, then the key block.
inline constexpr size_t kas_begin_answer_min = 4 + key_block_size;

// Key block: key size in bits (little-endian), X and Y (68 bytes each, big-endian, left-padded
// with zeros), 4 trailing bytes (zero when we send; not interpreted when received).
struct key_block {
    uint32_t key_bits = p521_bits;
    std::array<uint8_t, key_block_coord_size> x{};
    std::array<uint8_t, key_block_coord_size> y{};
    uint32_t trailer = 0;

    bool operator==(const key_block&) const = default;
};

std::array<uint8_t, key_block_size> encode_key_block(const key_block& b) noexcept;
// Exactly 144 bytes; the point itself is checked when it is used (ephemeral_key::agree).
std::optional<key_block> decode_key_block(std::span<const uint8_t> raw) noexcept;

using shared_secret = std::array<uint8_t, shared_secret_size>;

// An ephemeral P-521 key pair (crypto/ec.h). Move-only; the private scalar is freed, and
// wiped, with the object.
class ephemeral_key {
public:
    static result<ephemeral_key> generate();

    ephemeral_key(ephemeral_key&&) noexcept;
    ephemeral_key& operator=(ephemeral_key&&) noexcept;
    ~ephemeral_key();

    // Our public point as a key block (key size 521, trailer 0).
    const key_block& public_block() const noexcept { return block_; }
    // Z = X coordinate of (our private key x peer point), 66 bytes big-endian. Fails with
    // error::invalid_point when the peer's X, Y is not a point of P-521.
    result<shared_secret> agree(const key_block& peer) const;

private:
    struct state;
    ephemeral_key(std::unique_ptr<state> s, const key_block& b) noexcept;
    std::unique_ptr<state> s_;
    key_block block_;
};

// K = SSKDF-SHA-512(Z, 64 zero bytes, 64 bytes); MAC key = K[0..31], encryption key = K[32..63].
result<channel_keys> derive_channel_keys(const shared_secret& z);
// Key-encryption key of "SessionKeyKAS" for key type T: as many bytes as T's key length (the
// symmetric key table; 0 bytes, empty, for a type not in it), same KDF and other info.
result<std::vector<uint8_t>> derive_kek(const shared_secret& z, uint32_t key_type);

// Step 1 request (both KAS commands, P1 00): scheme identifier (4 bytes) and one byte.
struct kas_begin {
    uint32_t scheme = 0;
    uint8_t option = 0;

    bool operator==(const kas_begin&) const = default;
};
std::vector<uint8_t> encode_kas_begin(const kas_begin& m);
std::optional<kas_begin> decode_kas_begin(std::span<const uint8_t> raw) noexcept;

// Step 1 answer: 4 leading bytes (not interpreted by the host) and the token's key block.
struct kas_begin_answer {
    std::array<uint8_t, 4> head{};
    key_block block;

    bool operator==(const kas_begin_answer&) const = default;
};
std::vector<uint8_t> encode_kas_begin_answer(const kas_begin_answer& m);
// At least 148 bytes; bytes beyond 148 are ignored, as the host's parser does.
std::optional<kas_begin_answer> decode_kas_begin_answer(std::span<const uint8_t> raw) noexcept;

// Step 2 request (P1 01): scheme, hash, key type ("SessionKeyKAS" only), the identity record's
// bytes (the KDF's other info; at most 512), the host key block (last 144 bytes).
struct kas_finish {
    uint32_t scheme = 0;
    uint32_t hash = 0;
    std::optional<uint32_t> key_type;  // present for "SessionKeyKAS"
    std::vector<uint8_t> other_info;
    key_block block;

    bool operator==(const kas_finish&) const = default;
};
// Fails (error::invalid_argument) when the identity record exceeds 512 bytes.
result<std::vector<uint8_t>> encode_kas_finish(const kas_finish& m);
// with_key_type: the "SessionKeyKAS" layout. "SecureMessageKAS" carries exactly 64 bytes of
// other info (216 bytes in all).
std::optional<kas_finish> decode_kas_finish(std::span<const uint8_t> raw, bool with_key_type);

}  // namespace halvesta::protocol
