// Elliptic curves: the named prime curves we use, and ECDH key pairs on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/ossl.h"

namespace halvesta::crypto {

enum class curve : uint8_t { p256, p384, p521 };

// Bytes of one coordinate (and of an ECDH shared secret): 32, 48, 66.
size_t coordinate_size(curve c) noexcept;
// OpenSSL's name of the curve ("P-256", ...).
const char* curve_name(curve c) noexcept;
// The curve named by DER-encoded parameters holding its object identifier (as PKCS#11's
// CKA_EC_PARAMS and X.509 carry it); nullopt for any other curve or encoding.
std::optional<curve> curve_of_params(std::span<const uint8_t> der) noexcept;

// The curve of an OpenSSL EC key; nullopt for another curve or kind of key.
std::optional<curve> curve_of_key(const EVP_PKEY* key) noexcept;

// Parameters-only key of the curve, made once per process (null if the curve is unavailable).
EVP_PKEY* curve_params(curve c) noexcept;

// A public key from the point 04 || X || Y (or a compressed point). Refuses (error::bad_key)
// a point whose coordinates are not below the field prime or that is not on the curve.
result<ossl::pkey_ptr> ec_public_key(curve c, std::span<const uint8_t> point);

// An ECDH key pair. Move-only; the private scalar is wiped when OpenSSL frees it.
class ecdh_key {
public:
    static result<ecdh_key> generate(curve c);
    // From a known private scalar (big-endian, at most coordinate_size bytes): for published
    // test vectors and fixed keys.
    static result<ecdh_key> from_private(curve c, std::span<const uint8_t> scalar);

    curve on_curve() const noexcept { return curve_; }
    // Our public point, 04 || X || Y.
    std::span<const uint8_t> public_point() const noexcept { return point_; }

    // Z = X coordinate of (our scalar x the peer's point), coordinate_size bytes into `z`
    // (error::bad_length for another size). A peer point off the curve gives error::bad_key.
    status derive(std::span<const uint8_t> peer_point, std::span<uint8_t> z) const;

private:
    static result<ecdh_key> adopt(curve c, ossl::pkey_ptr key);
    ecdh_key(curve c, ossl::pkey_ptr key, std::vector<uint8_t> point) noexcept
        : curve_(c), key_(std::move(key)), point_(std::move(point)) {}
    curve curve_;
    ossl::pkey_ptr key_;
    std::vector<uint8_t> point_;
};

}  // namespace halvesta::crypto
