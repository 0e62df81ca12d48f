// The "contInfo" container record (566 bytes, record n at 566 × n of the 4528-byte file):
// the key-pair identifiers, the certificate-present bytes and, for the signature and the
// exchange key pair, a public-key block, a private-key block and a certificate block. The
// minidriver reads the same records (byte 201, the signature public key's type, tells RSA 0
// from EC 3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halvesta::cardfs {

namespace container_layout {
inline constexpr size_t magic = 0;
inline constexpr size_t signature_id = 4;
inline constexpr size_t signature_id_length = 68;
inline constexpr size_t exchange_id = 69;
inline constexpr size_t exchange_id_length = 133;
inline constexpr size_t id_size = 64;
inline constexpr size_t signature_cert_present = 134;
inline constexpr size_t exchange_cert_present = 135;
inline constexpr size_t signature_half = 136;  // public block, private block, certificate block
inline constexpr size_t exchange_half = 351;
inline constexpr size_t size = 566;
inline constexpr size_t file_size = 8 * size;

// Within a half.
inline constexpr size_t public_block = 0;
inline constexpr size_t private_block = 73;
inline constexpr size_t cert_block = 146;
inline constexpr size_t keys_size = 146;  // public and private blocks: what removing keys clears
inline constexpr size_t half_size = 215;

// Within a key block (73 bytes) and a certificate block (69 bytes).
inline constexpr size_t label = 0;
inline constexpr size_t label_size = 64;
inline constexpr size_t label_length = 64;
inline constexpr size_t key_type = 65;
inline constexpr size_t key_flags = 69;
inline constexpr size_t key_block_size = 73;
inline constexpr size_t cert_flags = 65;
inline constexpr size_t cert_block_size = 69;
}  // namespace container_layout

static_assert(container_layout::signature_half + container_layout::half_size ==
              container_layout::exchange_half);
static_assert(container_layout::exchange_half + container_layout::half_size ==
              container_layout::size);

inline constexpr std::array<uint8_t, 4> container_magic{0x32, 0x6E, 0x6F, 0x63};  // "2noc"
inline constexpr uint32_t key_type_rsa = 0;                                       // CKK_RSA
inline constexpr uint32_t key_type_ec = 3;                                        // CKK_EC

// Flags of a default record's blocks (from zero: public 0xF2, private 0x6FB, certificate 6).
inline constexpr uint32_t default_public_flags = 0xF2;
inline constexpr uint32_t default_private_flags = 0x6FB;
inline constexpr uint32_t default_cert_flags = 0x06;

struct key_block {
    std::array<uint8_t, container_layout::label_size> label{};
    uint8_t label_length = 0;
    uint32_t key_type = 0;
    uint32_t flags = 0;
    bool operator==(const key_block&) const = default;
};

struct cert_block {
    std::array<uint8_t, container_layout::label_size> label{};
    uint8_t label_length = 0;
    uint32_t flags = 0;
    bool operator==(const cert_block&) const = default;
};

struct container_half {
    key_block public_key;
    key_block private_key;
    cert_block certificate;
    bool operator==(const container_half&) const = default;
};

struct container_record {
    std::array<uint8_t, 4> magic{};
    std::array<uint8_t, container_layout::id_size> signature_id{};
    uint8_t signature_id_length = 0;
    std::array<uint8_t, container_layout::id_size> exchange_id{};
    uint8_t exchange_id_length = 0;
    uint8_t signature_cert_present = 0;
    uint8_t exchange_cert_present = 0;
    container_half signature;
    container_half exchange;

    bool has_magic() const noexcept { return magic == container_magic; }
    // Usage 2 (signature) or 1 (exchange); anything else falls to the exchange fields.
    container_half& half(uint32_t usage) noexcept;
    uint8_t& cert_present(uint32_t usage) noexcept;
    // The identifiers (CKA_ID) as far as their length bytes go, never beyond the field.
    std::span<const uint8_t> signature_key_id() const noexcept;
    std::span<const uint8_t> exchange_key_id() const noexcept;
    bool operator==(const container_record&) const = default;
};

// The magic and the flags of the six blocks; everything else zero.
container_record default_container_record() noexcept;

std::array<uint8_t, container_layout::size> encode_container_record(
    const container_record& r) noexcept;
std::optional<container_record> decode_container_record(std::span<const uint8_t> in) noexcept;

// The label of a block as far as its length byte goes, never beyond the field.
std::span<const uint8_t> label_of(const key_block& b) noexcept;
std::span<const uint8_t> label_of(const cert_block& b) noexcept;

}  // namespace halvesta::cardfs
