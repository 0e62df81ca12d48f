// Shared fixtures of the card cryptography tests: hex, cached keys, OpenSSL reference calls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/ossl.h"
#include "token/crypto/asym_key.h"

namespace halvesta::token::crypto::testing {

std::vector<uint8_t> hex(std::string_view s);

// One generated key per algorithm, made once per test run.
const private_key& generated_key(uint32_t algorithm);

// The public key as the card exports it, read back through the blob decoder.
public_key exported_public(const private_key& k);

// OpenSSL's own verification of a card signature (r || s for EC) over `input`.
bool openssl_verify(EVP_PKEY* pub, uint32_t scheme, std::span<const uint8_t> input,
                    std::span<const uint8_t> signature);

// Public RSA operation with the given padding (RSA_NO_PADDING or RSA_PKCS1_PADDING).
std::vector<uint8_t> rsa_public_encrypt(EVP_PKEY* pub, int padding, std::span<const uint8_t> in);

std::vector<uint8_t> bn_to_bytes(const BIGNUM* v, size_t width);

}  // namespace halvesta::token::crypto::testing
