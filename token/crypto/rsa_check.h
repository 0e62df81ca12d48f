// RSA private key consistency (internal to the card crypto).
#pragma once

#include "crypto/ossl.h"
#include "token/crypto/error.h"

namespace halvesta::token::crypto::detail {

struct rsa_private_numbers {
    ossl::bn_ptr n, e, d;
    ossl::bn_ptr p, q, dp, dq, qinv;  // all null, or all set
};

// Checks that the numbers form one RSA key: 1 < d < n, n = p * q with p != q both prime,
// e * d = 1 modulo p - 1 and q - 1, and the CRT values match. Without p and q they are first
// recovered from n, e and d (and the CRT values computed), so every accepted key has them.
status complete_rsa_key(rsa_private_numbers& k);

}  // namespace halvesta::token::crypto::detail
