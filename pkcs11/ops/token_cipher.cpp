// The token cipher context's bookkeeping: each call checked against the running operation and
// its direction, then handed to the streaming handler; wrapping and unwrapping through it.
#include "pkcs11/ops/token_cipher.h"

#include "pkcs11/objects/object.h"
#include "pkcs11/ops/secret_vector.h"
#include "pkcs11/ops/soft/soft_support.h"

namespace halvesta::pkcs11 {

// The handler is bound to the token so each data call can reach the device. decrypting_ stays
// false until init sets it.
pkcs11_corvane_symetric_ctx::pkcs11_corvane_symetric_ctx(const ctx_args& args)
    : pkcs11_key_ctx(args), handler_(args.token) {}

CK_RV pkcs11_corvane_symetric_ctx::step(bool decrypting, std::span<const uint8_t> in,
                                        CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    // A call in the other direction than the running operation, such as an encrypt update after
    // decrypt_init, is refused as not initialized. Otherwise the piece goes to the handler, which
    // decides how much output it gives.
    if (decrypting != decrypting_) return CKR_OPERATION_NOT_INITIALIZED;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return handler_.update(in, out, out_len);
}

CK_RV pkcs11_corvane_symetric_ctx::ending(bool decrypting, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (decrypting != decrypting_) return CKR_OPERATION_NOT_INITIALIZED;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = handler_.final(out, out_len);
    // The operation ends unless this was a length query (null out) or the buffer was too small, so
    // the caller can retry with a larger one. Any other error also ends it.
    if (out != nullptr && rv != CKR_BUFFER_TOO_SMALL) mark_finished();
    return rv;
}

CK_RV pkcs11_corvane_symetric_ctx::whole(bool decrypting, std::span<const uint8_t> in,
                                         CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (decrypting != decrypting_) return CKR_OPERATION_NOT_INITIALIZED;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = handler_.single(in, out, out_len);
    // The same ending rule applies to a single-part call.
    if (out != nullptr && rv != CKR_BUFFER_TOO_SMALL) mark_finished();
    return rv;
}

CK_RV pkcs11_corvane_symetric_ctx::encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                                  CK_ULONG_PTR out_len) {
    return step(false, in, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                                  CK_ULONG_PTR out_len) {
    return step(true, in, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return ending(false, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return ending(true, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                           CK_ULONG_PTR out_len) {
    return whole(false, in, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::decrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                           CK_ULONG_PTR out_len) {
    return whole(true, in, out, out_len);
}

CK_RV pkcs11_corvane_symetric_ctx::wrap_key(pkcs11_object& key, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    // Wrapping restarts this context as an encryption with its own key and mechanism. Only keys
    // whose CKA_TOKEN is true are wrapped, and their CKA_VALUE is encrypted in one call.
    if (CK_RV rv = encrypt_init(); rv != CKR_OK) return rv;
    if (key.attributes().flag(CKA_TOKEN) != std::optional<bool>(true))
        return CKR_FUNCTION_NOT_SUPPORTED;
    std::span<const uint8_t> value;
    // SIZE_MAX lets a value of any length through.
    if (CK_RV rv = key_value(&key, SIZE_MAX, value); rv != CKR_OK) return rv;
    return encrypt(value, out, out_len);
}

CK_RV pkcs11_corvane_symetric_ctx::unwrap_key(std::span<const uint8_t> wrapped,
                                              pkcs11_object& key) {
    // Restarts the context as a decryption under the unwrapping key before the wrapped bytes are
    // processed.
    if (CK_RV rv = decrypt_init(); rv != CKR_OK) return rv;
    secret_vector plain(wrapped.size());
    // plain is as long as the wrapped bytes. length carries that capacity in and the decrypted
    // length out, and only that prefix is handed on as the key.
    auto length = static_cast<CK_ULONG>(plain.size());
    CK_RV rv = decrypt(wrapped, plain.data(), &length);
    // Only a successful decrypt fills the key, so on failure the new object's attributes are left
    // untouched.
    if (rv == CKR_OK) rv = fill_unwrapped_key(key, std::span(plain).first(length));
    return rv;
}

}  // namespace halvesta::pkcs11
