#pragma once
// What the ECDSA contexts read from a key object: its curve (from CKA_EC_PARAMS) with the
// sizes that follow, and its public point.

#include "crypto/ec.h"
#include "pkcs11/cryptoki.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvesta::pkcs11 {

class pkcs11_object;

struct ec_curve_info {
    crypto::curve curve;
    uint32_t bits;                 // 256 or 521
    std::size_t coordinate;        // bytes of one coordinate: 32 or 66
    std::size_t signature_length;  // r || s: 64 or 132
};

// The curves keys are made and used on.
const ec_curve_info* ec_curve_of_bits(uint32_t bits);

// The curve of the key's CKA_EC_PARAMS: absent CKR_ATTRIBUTE_TYPE_INVALID, longer than 256
// bytes CKR_BUFFER_TOO_SMALL, any other curve or encoding CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV ec_curve_of_key(const pkcs11_object& key, const ec_curve_info*& out);

// The key's uncompressed point 04 X Y from CKA_EC_POINT in either form (raw or its DER OCTET
// STRING); CKR_ATTRIBUTE_VALUE_INVALID for anything else, CKR_ATTRIBUTE_TYPE_INVALID when
// absent.
CK_RV ec_point_of_key(const pkcs11_object& key, const ec_curve_info& curve,
                      std::vector<uint8_t>& out);

}  // namespace halvesta::pkcs11
