/*
 * Reads what the ECDSA contexts need from an EC key object. The curve comes from CKA_EC_PARAMS
 * through ec_bits_of_params and a two-row table of P-256 and P-521 sizes. The point is normalised
 * by raw_ec_point with that curve's coordinate length, so the curve must be found first.
 */
#include "pkcs11/ops/ecdsa/ec_key.h"

#include "pkcs11/objects/key_import.h"
#include "pkcs11/objects/object.h"

#include <array>

namespace halvesta::pkcs11 {

namespace {

constexpr std::size_t params_max = 256;

// Signature length is twice the coordinate: 2 × 32 = 64 for P-256, and 2 × 66 = 132 for P-521,
// since 521 bits round up to 66 bytes.
constexpr std::array<ec_curve_info, 2> curves = {{
    {crypto::curve::p256, 256, 32, 64},
    {crypto::curve::p521, 521, 66, 132},
}};

}  // namespace

const ec_curve_info* ec_curve_of_bits(uint32_t bits) {
    for (const ec_curve_info& c : curves) {
        if (c.bits == bits) return &c;
    }
    return nullptr;
}

CK_RV ec_curve_of_key(const pkcs11_object& key, const ec_curve_info*& out) {
    // Nulled first so a failed lookup never leaves an earlier curve in out.
    out = nullptr;
    const pkcs11_attribute* params = key.attributes().find(CKA_EC_PARAMS);
    if (params == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (params->value.size() > params_max) return CKR_BUFFER_TOO_SMALL;
    const std::optional<uint32_t> bits = ec_bits_of_params(params->value);
    if (!bits) return CKR_ATTRIBUTE_VALUE_INVALID;
    out = ec_curve_of_bits(*bits);
    return out != nullptr ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV ec_point_of_key(const pkcs11_object& key, const ec_curve_info& curve,
                      std::vector<uint8_t>& out) {
    const pkcs11_attribute* point = key.attributes().find(CKA_EC_POINT);
    if (point == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    std::optional<std::vector<uint8_t>> raw = raw_ec_point(point->value, curve.coordinate);
    if (!raw) return CKR_ATTRIBUTE_VALUE_INVALID;
    out = std::move(*raw);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
