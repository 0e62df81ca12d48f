// The numbers of an RSA private key given as DER (PKCS#1 RSAPrivateKey, or PKCS#8 holding
// one), for a key unwrapped on the host and handed on as PKCS#11 attributes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.h"

namespace halvesta::crypto {

// Each number big-endian without leading zeros; the holder wipes them when it goes.
struct rsa_private_numbers {
    rsa_private_numbers() = default;
    rsa_private_numbers(const rsa_private_numbers&) = delete;
    rsa_private_numbers& operator=(const rsa_private_numbers&) = delete;
    rsa_private_numbers(rsa_private_numbers&&) = default;
    rsa_private_numbers& operator=(rsa_private_numbers&&) = default;
    ~rsa_private_numbers();

    std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
};

// error::bad_key for bytes that are not exactly one RSA private key with all its CRT numbers.
result<rsa_private_numbers> parse_rsa_private_der(std::span<const uint8_t> der);

}  // namespace halvesta::crypto
