#pragma once
// What a session holds for its operations: the contexts of the cryptographic operations
// (one per active operation, at most one per operation slot) and the search in progress.
// The concrete contexts and the object finder derive from these.

#include "pkcs11/cryptoki.h"

namespace halvesta::pkcs11 {

class pkcs11_context {
public:
    pkcs11_context() = default;
    pkcs11_context(const pkcs11_context&) = delete;
    pkcs11_context& operator=(const pkcs11_context&) = delete;
    virtual ~pkcs11_context() = default;
};

class pkcs11_find_context {
public:
    pkcs11_find_context() = default;
    pkcs11_find_context(const pkcs11_find_context&) = delete;
    pkcs11_find_context& operator=(const pkcs11_find_context&) = delete;
    virtual ~pkcs11_find_context() = default;
};

// The three operation slots: encryption and decryption share the cipher slot, signing and
// verifying the signature slot.
enum class op_slot { digest = 0, cipher = 1, signature = 2 };

// Whether a single-part or final call leaves its operation active: a too-small buffer, or a
// successful length query (no output buffer).
constexpr bool keeps_operation(CK_RV rv, bool length_query) {
    return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && length_query);
}

// Whether an update leaves its operation active: it succeeded (a length query included) or
// found the output buffer too small.
constexpr bool update_keeps_operation(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL;
}

}  // namespace halvesta::pkcs11
