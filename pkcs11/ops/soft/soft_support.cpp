/*
 * Helpers shared by the software contexts. soft_rv turns a host crypto error into one CK_RV, and
 * key_value hands out a key's CKA_VALUE within a bound. token_random_bytes and store_changed_key
 * pass straight through to the token. fill_unwrapped_key writes decrypted key material onto a new
 * object. For a private key the plaintext is parsed as DER RSA, and each number is stored
 * left-padded to a width derived from the modulus length.
 */
#include "pkcs11/ops/soft/soft_support.h"

#include "crypto/rsa_private.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/ops/secret_vector.h"
#include "pkcs11/sessions/session_ops.h"

#include <algorithm>
#include <vector>

namespace halvesta::pkcs11 {

CK_RV soft_rv(crypto::error e) {
    switch (e) {
        case crypto::error::invalid_argument: return CKR_KEY_SIZE_RANGE;
        case crypto::error::bad_length: return CKR_DATA_LEN_RANGE;
        case crypto::error::bad_padding: return CKR_ENCRYPTED_DATA_INVALID;
        case crypto::error::bad_key: return CKR_DATA_INVALID;
        case crypto::error::unsupported: return CKR_MECHANISM_INVALID;
        case crypto::error::integrity: return CKR_WRAPPED_KEY_INVALID;
        case crypto::error::not_certificate:
        // Errors with no closer code, such as not_certificate, fall through to
        // CKR_FUNCTION_FAILED.
        case crypto::error::backend: return CKR_FUNCTION_FAILED;
    }
    // Reached only for a value outside the listed enumerators.
    return CKR_FUNCTION_FAILED;
}

CK_RV key_value(const pkcs11_object* key, std::size_t max, std::span<const uint8_t>& out) {
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    const pkcs11_attribute* value = key->attributes().find(CKA_VALUE);
    if (value == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (value->value.size() > max) return CKR_BUFFER_TOO_SMALL;
    // out is set only on success and views the attribute's own bytes, so it stays valid only while
    // that attribute does.
    out = value->value;
    return CKR_OK;
}

CK_RV token_random_bytes(pkcs11_token& token, std::span<uint8_t> out) {
    // The span's size is narrowed to CK_ULONG for the token call.
    return token_random(token, out.data(), static_cast<CK_ULONG>(out.size()));
}

CK_RV store_changed_key(pkcs11_token& token, pkcs11_object& key) {
    // Session keys live only in memory, so only token objects are rewritten in the token's object
    // store.
    if (!key.is_token()) return CKR_OK;
    return objects_of(token).update(key);
}

namespace {

// A number left-padded with zeros to `width` bytes (cut from the left when longer, which a
// well-formed key never needs).
secret_vector padded(const std::vector<uint8_t>& v, std::size_t width) {
    secret_vector out(width, 0);
    const std::size_t n = std::min(width, v.size());
    // Copies the last n bytes of v to the end of out. For example, v = {01 00 01} with width 4
    // gives {00 01 00 01}, and with width 2 it gives {00 01}.
    std::copy(v.end() - static_cast<std::ptrdiff_t>(n), v.end(),
              out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

CK_RV fill_rsa(pkcs11_attribute_mgr& a, std::span<const uint8_t> der) {
    auto numbers = crypto::parse_rsa_private_der(der);
    if (!numbers) return CKR_DATA_INVALID;
    const std::size_t b = numbers->n.size();
    // b is the modulus length in bytes. The primes, CRT exponents and coefficient get half of it,
    // rounded up, so a 257-byte modulus gives 129.
    const std::size_t half = (b + 1) / 2;
    struct part {
        CK_ATTRIBUTE_TYPE type;
        const std::vector<uint8_t>& value;
        std::size_t width;
    };
    const part parts[] = {
        {CKA_MODULUS, numbers->n, b},         {CKA_PRIME_1, numbers->p, half},
        {CKA_PRIME_2, numbers->q, half},      {CKA_EXPONENT_1, numbers->dp, half},
        {CKA_EXPONENT_2, numbers->dq, half},  {CKA_COEFFICIENT, numbers->qinv, half},
        {CKA_PUBLIC_EXPONENT, numbers->e, 4}, {CKA_PRIVATE_EXPONENT, numbers->d, b},
    };
    for (const part& p : parts) {
        // The width is raised to the number's own length, so padded here only pads and never cuts.
        // A 3-byte e becomes 4 bytes with one leading zero.
        const secret_vector v = padded(p.value, std::max(p.width, p.value.size()));
        a.set(p.type, v);
    }
    return CKR_OK;
}

}  // namespace

CK_RV fill_unwrapped_key(pkcs11_object& key, std::span<const uint8_t> plain) {
    pkcs11_attribute_mgr& a = key.attributes();
    switch (key.object_class()) {
        case CKO_SECRET_KEY:
            a.set(CKA_VALUE, plain);
            // The length is taken from the plaintext itself, for example 32 for 32 decrypted
            // bytes.
            a.set_ulong(CKA_VALUE_LEN, static_cast<CK_ULONG>(plain.size()));
            return CKR_OK;
        case CKO_PRIVATE_KEY: return fill_rsa(a, plain);
        default: return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
    }
}

}  // namespace halvesta::pkcs11
