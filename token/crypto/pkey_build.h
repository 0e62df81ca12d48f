// Building OpenSSL keys from numbers and reading numbers back (internal to the card crypto).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/ossl.h"
#include "token/crypto/asym_key.h"

namespace halvesta::token::crypto::detail {

ossl::bn_ptr bn_from(std::span<const uint8_t> big_endian);
// The number right-aligned in `width` bytes; empty when it does not fit.
std::vector<uint8_t> bn_bytes(const BIGNUM* n, size_t width);
// One named BIGNUM parameter of a key; null when absent.
ossl::bn_ptr get_bn(EVP_PKEY* key, const char* name);

struct rsa_numbers {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    // The rest only for a private key.
    const BIGNUM* d = nullptr;
    const BIGNUM* p = nullptr;
    const BIGNUM* q = nullptr;
    const BIGNUM* dp = nullptr;
    const BIGNUM* dq = nullptr;
    const BIGNUM* qinv = nullptr;
};
result<pkey_ref> rsa_key(const rsa_numbers& v);

// EC key on `curve` from the uncompressed point 04 || X || Y, with the private scalar if given.
result<pkey_ref> ec_key(const char* curve, std::span<const uint8_t> point, const BIGNUM* scalar);

// Which of the four algorithms an OpenSSL key is; nullptr for anything else.
const asym_algorithm* algorithm_of(EVP_PKEY* key);

}  // namespace halvesta::token::crypto::detail
