#pragma once
// The ECDSA work of the token and the host: "AsymSign" with the key's private file, ECDSA
// verification on the host, and a key pair generated into a container.

#include "pkcs11/cryptoki.h"
#include "pkcs11/ops/ecdsa/ec_key.h"

#include <cstdint>
#include <span>

namespace halvesta::pkcs11 {

class pkcs11_object;
class pkcs11_token;

// Signs `input` (a digest of `algorithm`, or for 0 the caller's data) with the private key;
// r || s goes to `out`, exactly the curve's signature length.
CK_RV ecdsa_token_sign(pkcs11_token& token, const pkcs11_object& key, const ec_curve_info& curve,
                       uint32_t algorithm, std::span<const uint8_t> input,
                       std::span<uint8_t> out);

// Verifies r || s over `input` (truncated to the order's size as ECDSA does) with the public
// key's point (read from the token when the object does not hold it yet).
// CKR_SIGNATURE_INVALID for a signature that does not verify.
CK_RV ecdsa_host_verify(pkcs11_token& token, pkcs11_object& key, const ec_curve_info& curve,
                        std::span<const uint8_t> input, std::span<const uint8_t> signature);

// Generates a key pair on the curve of the public template's CKA_EC_PARAMS in the container
// both templates agree on, and gives both objects their key attributes.
CK_RV ecdsa_generate_pair(pkcs11_token& token, pkcs11_object& public_key,
                          pkcs11_object& private_key);

}  // namespace halvesta::pkcs11
