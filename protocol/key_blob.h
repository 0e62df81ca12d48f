// Key blobs of the asymmetric key commands: RSA and elliptic-curve public blobs, the private
// blobs that travel (wrapped) in a private-key import, and the public-key export answer.
// One encode and one decode per layout, shared by the host and the card.
//
// Every blob starts with the key size in bits. The card sends and receives it big-endian
// (key_size_order::wire); the host keeps it little-endian (key_size_order::host). All other
// numbers are big-endian and right-aligned in their fields (left-padded with zeros).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "protocol/algorithms.h"
#include "protocol/result.h"

namespace halvesta::protocol {

enum class key_size_order : uint8_t {
    wire,  // big-endian, as the card sends and receives it
    host,  // little-endian, as the host keeps it
};

// Named offsets and sizes of each layout.
namespace rsa_public_layout {
inline constexpr size_t key_bits = 0;
inline constexpr size_t modulus = 4;
inline constexpr size_t modulus_size = 256;
inline constexpr size_t exponent = 260;
inline constexpr size_t exponent_size = 4;
inline constexpr size_t size = 264;
}  // namespace rsa_public_layout

namespace rsa_private_layout {
inline constexpr size_t key_bits = 0;
inline constexpr size_t private_exponent = 4;
inline constexpr size_t private_exponent_size = 256;
inline constexpr size_t prime1 = 260;
inline constexpr size_t prime2 = 388;
inline constexpr size_t exponent1 = 516;
inline constexpr size_t exponent2 = 644;
inline constexpr size_t coefficient = 772;
inline constexpr size_t crt_field_size = 128;
inline constexpr size_t reserved = 900;  // 4 zero bytes
inline constexpr size_t size = 904;
}  // namespace rsa_private_layout

namespace ec_public_layout {
inline constexpr size_t key_bits = 0;
inline constexpr size_t x = 4;
inline constexpr size_t y = 72;
inline constexpr size_t coordinate_size = 68;
inline constexpr size_t reserved = 140;  // 4 zero bytes
inline constexpr size_t size = 144;
}  // namespace ec_public_layout

namespace ec_private_layout {
inline constexpr size_t key_bits = 0;
inline constexpr size_t value = 4;
inline constexpr size_t value_size = 68;
inline constexpr size_t size = 72;
}  // namespace ec_private_layout

namespace export_public_layout {
inline constexpr size_t algorithm = 0;  // 4 bytes, big-endian
inline constexpr size_t byte4 = 4;
inline constexpr size_t byte5 = 5;
inline constexpr size_t blob = 6;
inline constexpr size_t header_size = 6;
}  // namespace export_public_layout

struct rsa_public_blob {
    uint32_t key_bits = 0;
    std::array<uint8_t, rsa_public_layout::modulus_size> modulus{};
    std::array<uint8_t, rsa_public_layout::exponent_size> exponent{};
    bool operator==(const rsa_public_blob&) const = default;
};

struct rsa_private_blob {
    using crt_field = std::array<uint8_t, rsa_private_layout::crt_field_size>;
    uint32_t key_bits = 0;
    std::array<uint8_t, rsa_private_layout::private_exponent_size> private_exponent{};
    crt_field prime1{};
    crt_field prime2{};
    crt_field exponent1{};
    crt_field exponent2{};
    crt_field coefficient{};
    bool operator==(const rsa_private_blob&) const = default;
};

struct ec_public_blob {
    uint32_t key_bits = 0;
    std::array<uint8_t, ec_public_layout::coordinate_size> x{};
    std::array<uint8_t, ec_public_layout::coordinate_size> y{};
    bool operator==(const ec_public_blob&) const = default;
};

struct ec_private_blob {
    uint32_t key_bits = 0;
    std::array<uint8_t, ec_private_layout::value_size> value{};
    bool operator==(const ec_private_blob&) const = default;
};

// The "AsymExportPub" answer: algorithm, two bytes the card defines, then the public blob.
struct export_public_answer {
    uint32_t algorithm = 0;
    uint8_t byte4 = 0;
    uint8_t byte5 = 0;
    std::variant<rsa_public_blob, ec_public_blob> blob;
    bool operator==(const export_public_answer&) const = default;
};

// Encoders write the whole fixed layout (reserved bytes zero).
std::array<uint8_t, rsa_public_layout::size> encode_rsa_public_blob(const rsa_public_blob& b,
                                                                    key_size_order order);
std::array<uint8_t, rsa_private_layout::size> encode_rsa_private_blob(const rsa_private_blob& b,
                                                                      key_size_order order);
std::array<uint8_t, ec_public_layout::size> encode_ec_public_blob(const ec_public_blob& b,
                                                                  key_size_order order);
std::array<uint8_t, ec_private_layout::size> encode_ec_private_blob(const ec_private_blob& b,
                                                                    key_size_order order);
// The blob's key size is written in `order`; the header is always big-endian.
std::vector<uint8_t> encode_export_public_answer(const export_public_answer& a,
                                                 key_size_order order);

// Decoders take exactly one blob: a shorter input is error::too_short, a longer one
// error::bad_length. Reserved bytes are not interpreted. They check layout only; whether the
// numbers form a usable key is the cryptography's business.
result<rsa_public_blob> decode_rsa_public_blob(std::span<const uint8_t> in, key_size_order order);
result<rsa_private_blob> decode_rsa_private_blob(std::span<const uint8_t> in, key_size_order order);
result<ec_public_blob> decode_ec_public_blob(std::span<const uint8_t> in, key_size_order order);
result<ec_private_blob> decode_ec_private_blob(std::span<const uint8_t> in, key_size_order order);
// The blob's layout follows the algorithm (RSA: 264 bytes, EC: 144 bytes); any other
// algorithm is error::invalid_argument.
result<export_public_answer> decode_export_public_answer(std::span<const uint8_t> in,
                                                         key_size_order order);

// Number fields. `right_align` copies a big-endian number (leading zeros dropped) into the
// field's low end and zeros the rest; false, with the field untouched, when it does not fit.
bool right_align(std::span<uint8_t> field, std::span<const uint8_t> number) noexcept;
// The number without its leading zero bytes (empty for zero).
std::span<const uint8_t> strip_leading_zeros(std::span<const uint8_t> number) noexcept;

}  // namespace halvesta::protocol
