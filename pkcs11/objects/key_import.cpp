/*
 * Checks key material from a key object's attributes and packs it into the token's import blobs,
 * which import_prepared hands to the matching cardfs import for a container.
 * prepare_private_import picks RSA or EC by CKA_KEY_TYPE, and prepare_public_import takes an EC
 * point. Each either leaves kind none when the material is absent, fails with
 * CKR_ATTRIBUTE_VALUE_INVALID before the token is touched, or fills the blobs, bits and kind.
 * Intermediate structures are wiped, and key_blobs wipes its blobs when destroyed; the point
 * helpers convert between raw and DER forms.
 */
#include "pkcs11/objects/key_import.h"

#include "cardfs/keys.h"
#include "cardfs/layout.h"
#include "crypto/secure.h"
#include "pkcs11/objects/attributes.h"
#include "protocol/key_blob.h"

#include <algorithm>
#include <array>

namespace halvesta::pkcs11 {

namespace {

using protocol::key_size_order;
using protocol::right_align;
using protocol::strip_leading_zeros;

constexpr std::array<uint8_t, 10> p256_params{0x06, 0x08, 0x2A, 0x86, 0x48,
                                              0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<uint8_t, 7> p521_params{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

// Longest EC CKA_VALUE and CKA_EC_POINT looked at at all; longer ones import nothing.
constexpr std::size_t ec_input_max = 1024;

// The attributes drop_private_components removes: the RSA private parts and the EC private value.
constexpr std::array<CK_ATTRIBUTE_TYPE, 7> private_components{
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2, CKA_EXPONENT_1,
    CKA_EXPONENT_2,       CKA_COEFFICIENT, CKA_VALUE};

// Equal only when both lengths and all bytes agree, so a prefix of a known parameter encoding does
// not match.
bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

template <std::size_t N>
void store(std::vector<uint8_t>& out, std::array<uint8_t, N> encoded) {
    // The array is taken by value so the copy in this frame can be wiped once its bytes are in
    // out.
    out.assign(encoded.begin(), encoded.end());
    crypto::wipe(encoded);
}

CK_RV prepare_rsa(const pkcs11_attribute_mgr& key, key_blobs& out) {
    // The CRT parts are used only when all five are present; with any of them missing the key goes
    // in with the three base parts alone.
    const bool has_crt = key.has(CKA_PRIME_1) && key.has(CKA_PRIME_2) && key.has(CKA_EXPONENT_1) &&
                         key.has(CKA_EXPONENT_2) && key.has(CKA_COEFFICIENT);
    // Without these three there is nothing to import: CKR_OK with kind left none.
    if (!key.has(CKA_MODULUS) || !key.has(CKA_PUBLIC_EXPONENT) || !key.has(CKA_PRIVATE_EXPONENT))
        return CKR_OK;
    const auto modulus = strip_leading_zeros(key.bytes(CKA_MODULUS));
    // Size in bits from the modulus without leading zeros, e.g. a 256-byte modulus with one extra
    // leading zero byte gives 2048.
    const auto bits = static_cast<uint32_t>(modulus.size() * 8);
    if (!protocol::is_rsa_algorithm(cardfs::algorithm_of_size(bits)))
        return CKR_ATTRIBUTE_VALUE_INVALID;

    crypto::wiped<protocol::rsa_public_blob> pub;
    pub.value.key_bits = bits;
    crypto::wiped<protocol::rsa_private_blob> pri;
    pri.value.key_bits = bits;
    // Any part that right_align refuses makes the whole key invalid, before anything is encoded.
    bool fits = right_align(pub.value.modulus, modulus) &&
                right_align(pub.value.exponent, key.bytes(CKA_PUBLIC_EXPONENT)) &&
                right_align(pri.value.private_exponent, key.bytes(CKA_PRIVATE_EXPONENT));
    if (has_crt) {
        fits = fits && right_align(pri.value.prime1, key.bytes(CKA_PRIME_1)) &&
               right_align(pri.value.prime2, key.bytes(CKA_PRIME_2)) &&
               right_align(pri.value.exponent1, key.bytes(CKA_EXPONENT_1)) &&
               right_align(pri.value.exponent2, key.bytes(CKA_EXPONENT_2)) &&
               right_align(pri.value.coefficient, key.bytes(CKA_COEFFICIENT));
    }
    if (!fits) return CKR_ATTRIBUTE_VALUE_INVALID;
    store(out.public_blob, protocol::encode_rsa_public_blob(pub.value, key_size_order::host));
    store(out.private_blob, protocol::encode_rsa_private_blob(pri.value, key_size_order::host));
    out.bits = bits;
    out.kind = key_import_kind::rsa_pair;
    return CKR_OK;
}

CK_RV prepare_ec_private(const pkcs11_attribute_mgr& key, key_blobs& out) {
    const auto value = key.bytes(CKA_VALUE);
    // An absent or oversized value imports nothing rather than failing.
    if (value.empty() || value.size() > ec_input_max) return CKR_OK;
    const auto bits = ec_bits_of_params(key.bytes(CKA_EC_PARAMS));
    if (!bits) return CKR_ATTRIBUTE_VALUE_INVALID;
    crypto::wiped<protocol::ec_private_blob> pri;
    pri.value.key_bits = *bits;
    if (!right_align(pri.value.value, value)) return CKR_ATTRIBUTE_VALUE_INVALID;
    store(out.private_blob, protocol::encode_ec_private_blob(pri.value, key_size_order::host));
    out.bits = *bits;
    out.kind = key_import_kind::ec_private;
    return CKR_OK;
}

}  // namespace

key_blobs::~key_blobs() {
    crypto::wipe(public_blob);
    crypto::wipe(private_blob);
}

std::optional<uint32_t> ec_bits_of_params(std::span<const uint8_t> params) {
    if (equal(params, p256_params)) return 256;
    if (equal(params, p521_params)) return 521;
    return std::nullopt;
}

std::span<const uint8_t> ec_params_of_bits(uint32_t bits) {
    if (bits == 256) return p256_params;
    if (bits == 521) return p521_params;
    return {};
}

std::size_t ec_coordinate_size(uint32_t bits) {
    // 521 bits do not fill whole bytes: 256 gives 32, 521 gives 65 + 1 = 66.
    return bits / 8 + (bits == 521 ? 1 : 0);
}

std::optional<std::vector<uint8_t>> raw_ec_point(std::span<const uint8_t> point,
                                                 std::size_t coordinate) {
    const std::size_t raw_size = 1 + 2 * coordinate;
    // With 32-byte coordinates a 65-byte input starting 04 is taken as already raw, before any DER
    // reading.
    if (point.size() == raw_size && point[0] == 0x04)
        return std::vector<uint8_t>(point.begin(), point.end());
    // DER OCTET STRING: 04, a short or one-byte long length, the raw point.
    if (point.size() < 2 || point[0] != 0x04) return std::nullopt;
    std::size_t header = 2;
    std::size_t length = point[1];
    // Long form with one length byte: a 133-byte point for 521 bits arrives as 04 81 85 04 ...;
    // other long forms are refused.
    if (point[1] == 0x81 && point.size() >= 3) {
        header = 3;
        length = point[2];
    } else if (point[1] >= 0x80) {
        return std::nullopt;
    }
    // The length must equal the raw size and fill the input exactly, and the content must itself
    // start with 04.
    if (length != raw_size || point.size() != header + length || point[header] != 0x04)
        return std::nullopt;
    return std::vector<uint8_t>(point.begin() + static_cast<std::ptrdiff_t>(header), point.end());
}

std::vector<uint8_t> der_ec_point(std::span<const uint8_t> raw) {
    std::vector<uint8_t> out{0x04};
    // Lengths of 128 and up take the 81 form, e.g. 133 bytes give 04 81 85 while 65 bytes give 04
    // 41.
    if (raw.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(raw.size()));
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

CK_RV prepare_private_import(const pkcs11_attribute_mgr& key, key_blobs& out) {
    // An object without CKA_KEY_TYPE is handled as RSA.
    switch (key.ulong_value(CKA_KEY_TYPE).value_or(CKK_RSA)) {
        case CKK_RSA: return prepare_rsa(key, out);
        case CKK_EC: return prepare_ec_private(key, out);
        default: return CKR_ATTRIBUTE_VALUE_INVALID;
    }
}

CK_RV prepare_public_import(const pkcs11_attribute_mgr& key, key_blobs& out) {
    const auto point = key.bytes(CKA_EC_POINT);
    if (point.empty() || point.size() > ec_input_max) return CKR_OK;
    const auto bits = ec_bits_of_params(key.bytes(CKA_EC_PARAMS));
    if (!bits) return CKR_ATTRIBUTE_VALUE_INVALID;
    const std::size_t w = ec_coordinate_size(*bits);
    const auto raw = raw_ec_point(point, w);
    if (!raw) return CKR_ATTRIBUTE_VALUE_INVALID;
    protocol::ec_public_blob pub;
    pub.key_bits = *bits;
    // Drops the leading 04; the first w bytes are X and the rest Y.
    const auto coordinates = std::span(*raw).subspan(1);
    if (!right_align(pub.x, coordinates.first(w)) || !right_align(pub.y, coordinates.subspan(w)))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    store(out.public_blob, protocol::encode_ec_public_blob(pub, key_size_order::host));
    out.bits = *bits;
    out.kind = key_import_kind::ec_public;
    return CKR_OK;
}

uint32_t import_prepared(device::device_base& device, uint32_t n, uint32_t usage,
                         const key_blobs& blobs) {
    switch (blobs.kind) {
        case key_import_kind::rsa_pair:
            return cardfs::import_key_pair(device, n, usage, blobs.bits, blobs.public_blob,
                                           blobs.private_blob);
        case key_import_kind::ec_private:
            return cardfs::import_ec_private_key(device, n, usage, blobs.bits, blobs.private_blob);
        case key_import_kind::ec_public:
            return cardfs::import_ec_public_key(device, n, usage, blobs.bits, blobs.public_blob);
        // Kind none imports nothing and reports 0.
        case key_import_kind::none: break;
    }
    return 0;
}

void drop_private_components(pkcs11_attribute_mgr& key) {
    for (const CK_ATTRIBUTE_TYPE type : private_components) key.remove(type);
}

}  // namespace halvesta::pkcs11
