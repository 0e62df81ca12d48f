#pragma once
// What the software contexts share: the one mapping of host crypto errors to CK_RV, reading a
// key's value with its bounds, random key bytes from the token, and writing a changed key back
// to the token.

#include "crypto/error.h"
#include "pkcs11/cryptoki.h"

#include <cstdint>
#include <span>

namespace halvesta::pkcs11 {

class pkcs11_object;
class pkcs11_token;

// A host crypto error as the result of a cipher, digest or MAC operation.
CK_RV soft_rv(crypto::error e);

// The key's CKA_VALUE: no key (it left the token's list) CKR_KEY_HANDLE_INVALID, no value
// CKR_ATTRIBUTE_TYPE_INVALID, longer than `max` CKR_BUFFER_TOO_SMALL.
CK_RV key_value(const pkcs11_object* key, std::size_t max, std::span<const uint8_t>& out);

// Fills `out` with random bytes drawn from the token.
CK_RV token_random_bytes(pkcs11_token& token, std::span<uint8_t> out);

// Writes a key whose attributes a key-management call set back to the token when it is a
// token object; session objects need nothing.
CK_RV store_changed_key(pkcs11_token& token, pkcs11_object& key);

// Sets CKA_VALUE (and CKA_VALUE_LEN) on a new secret key, or the RSA numbers of a DER private
// key on a new private key; any other class CKR_WRAPPING_KEY_TYPE_INCONSISTENT, a private key
// that does not parse CKR_DATA_INVALID. Used by every unwrap after decryption.
CK_RV fill_unwrapped_key(pkcs11_object& key, std::span<const uint8_t> plain);

}  // namespace halvesta::pkcs11
