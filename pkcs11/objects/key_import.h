#pragma once
// Key material an application gives in a key object, turned into the token's import blobs
// (RSA public and private blobs, the EC private blob, the EC public blob), and the forms of an
// EC point. Everything is checked before the token is touched; the blobs are wiped when they go.

#include "pkcs11/cryptoki.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvesta::device {
class device_base;
}

namespace halvesta::pkcs11 {

class pkcs11_attribute_mgr;

enum class key_import_kind { none, rsa_pair, ec_private, ec_public };

class key_blobs {
public:
    key_blobs() = default;
    key_blobs(const key_blobs&) = delete;
    key_blobs& operator=(const key_blobs&) = delete;
    ~key_blobs();

    key_import_kind kind = key_import_kind::none;
    uint32_t bits = 0;
    std::vector<uint8_t> public_blob;   // host order
    std::vector<uint8_t> private_blob;  // host order
};

// A private key object's material: RSA (all of CKA_MODULUS, CKA_PUBLIC_EXPONENT,
// CKA_PRIVATE_EXPONENT and the CRT parts, or the first three alone) or EC (CKA_VALUE on the
// curve of CKA_EC_PARAMS). Missing material leaves kind none; material the token cannot take
// gives CKR_ATTRIBUTE_VALUE_INVALID; a key type other than RSA or EC
// CKR_ATTRIBUTE_VALUE_INVALID as well.
CK_RV prepare_private_import(const pkcs11_attribute_mgr& key, key_blobs& out);
// An EC public key object's point (DER or raw) on the curve of CKA_EC_PARAMS.
CK_RV prepare_public_import(const pkcs11_attribute_mgr& key, key_blobs& out);

// Puts prepared material into container n's key files of the usage and records it there.
// Returns the token's or file procedure's result (0 when there was nothing to import).
uint32_t import_prepared(device::device_base& device, uint32_t n, uint32_t usage,
                         const key_blobs& blobs);

// Drops the private components from an object once the token has them.
void drop_private_components(pkcs11_attribute_mgr& key);

// The key size of a curve named by CKA_EC_PARAMS (256 or 521); nothing for any other.
std::optional<uint32_t> ec_bits_of_params(std::span<const uint8_t> params);
// The EC parameters of a key size (256 or 521); empty for any other.
std::span<const uint8_t> ec_params_of_bits(uint32_t bits);
// The uncompressed point 04 X Y with coordinates of `coordinate` bytes, from either that raw
// form or its DER OCTET STRING; nothing for anything else.
std::optional<std::vector<uint8_t>> raw_ec_point(std::span<const uint8_t> point,
                                                 std::size_t coordinate);
// The DER OCTET STRING of a raw point.
std::vector<uint8_t> der_ec_point(std::span<const uint8_t> raw);
// Coordinate size in bytes of a key size (32 for 256, 66 for 521).
std::size_t ec_coordinate_size(uint32_t bits);

}  // namespace halvesta::pkcs11
