#pragma once
// Key facts taken with OpenSSL: a certificate's or a private key's public half (for matching a
// certificate to a container and for CKA_ID), and a private key's components as PKCS#11
// attribute values, wiped when they go.

#include "pkcs11/cryptoki.h"

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace halvesta::mgrlib {

struct public_key_facts {
    int type = 0;  // HMGR_KEY_RSA or HMGR_KEY_ECC
    int bits = 0;
    std::vector<uint8_t> modulus;  // RSA, big-endian, no leading zeros
    std::vector<uint8_t> exponent;
    std::vector<uint8_t> ec_params;  // DER object identifier of the curve
    std::vector<uint8_t> ec_point;   // 04 X Y
};

// Throws error(unsupported_key) for a key that is neither RSA nor EC on P-256 or P-521.
public_key_facts public_facts_of(EVP_PKEY* key);
// The identifier that ties a key, its certificate and the store's view of them: SHA-1 of the
// modulus (RSA) or of the point (EC), as NSS computes it.
std::vector<uint8_t> key_id_of(const public_key_facts& facts);
// Whether a token's public key values (CKA_MODULUS, or CKA_EC_POINT raw or DER-wrapped) are
// those of `facts`.
bool same_public_key(const public_key_facts& facts, std::span<const uint8_t> modulus,
                     std::span<const uint8_t> ec_point);

// A private key's components as attribute values (RSA: modulus, exponents, primes, CRT parts;
// EC: curve and private value), wiped when destroyed.
class private_key_material {
public:
    explicit private_key_material(EVP_PKEY* key);
    private_key_material(const private_key_material&) = delete;
    private_key_material& operator=(const private_key_material&) = delete;
    ~private_key_material();

    const public_key_facts& facts() const noexcept { return facts_; }
    const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>>& values() const noexcept {
        return values_;
    }

private:
    public_key_facts facts_;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> values_;
};

}  // namespace halvesta::mgrlib
