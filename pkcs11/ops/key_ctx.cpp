/*
 * Implements the base operation context: the output-length rule shared by all families, the copy
 * of the mechanism parameter, lookup of the key by handle, default operations that only track
 * active and finished state and refuse the real work, and single-part helpers. The helpers chain
 * init, update and final through virtual calls, so a family's overrides run in that order.
 */
#include "pkcs11/ops/key_ctx.h"

#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"

namespace halvesta::pkcs11 {

// Checks come in a fixed order: a null length pointer first, then a null buffer, which is a length
// query, then a buffer that is too small. For example, needed 64 with *out_len 32 stores 64 and
// gives CKR_BUFFER_TOO_SMALL. On success *out_len is left unchanged; the caller stores the real
// length.
bool output_fits(CK_BYTE_PTR out, CK_ULONG_PTR out_len, size_t needed, CK_RV& rv) {
    if (out_len == nullptr) {
        rv = CKR_ARGUMENTS_BAD;
        return false;
    }
    if (out == nullptr) {
        *out_len = ck_ulong(needed);
        rv = CKR_OK;
        return false;
    }
    if (*out_len < needed) {
        *out_len = ck_ulong(needed);
        rv = CKR_BUFFER_TOO_SMALL;
        return false;
    }
    rv = CKR_OK;
    return true;
}

namespace {
std::vector<uint8_t> copy_parameter(const CK_MECHANISM& m) {
    // A null pointer or a zero length both give an empty copy. A non-null pointer with length 0
    // still makes parameter_given_ true, so the two cases can be told apart.
    if (m.pParameter == nullptr || m.ulParameterLen == 0) return {};
    const auto* p = static_cast<const uint8_t*>(m.pParameter);
    return {p, p + m.ulParameterLen};
}
}  // namespace

// Only the handle is kept, not the object pointer, so a key destroyed during the operation is seen
// as nullptr by key() instead of being used after removal.
pkcs11_key_ctx::pkcs11_key_ctx(const ctx_args& args)
    : type_(args.mechanism.mechanism),
      parameter_(copy_parameter(args.mechanism)),
      parameter_given_(args.mechanism.pParameter != nullptr),
      key_handle_(args.key != nullptr ? args.key->handle() : CK_INVALID_HANDLE),
      token_(args.token) {}

pkcs11_key_ctx::~pkcs11_key_ctx() = default;

pkcs11_object* pkcs11_key_ctx::key() const {
    if (key_handle_ == CK_INVALID_HANDLE) return nullptr;
    // The lookup runs on every call, so callers must check for nullptr each time rather than keep
    // the result.
    return objects_of(token_).list().find(key_handle_);
}

// Base behaviour: an init marks the operation active, an update needs an active operation, a
// final marks it finished. What a family does not override produces nothing, so a final or
// single-part call it does not serve is refused: no call answers success with no output, and
// no signature verifies by default.

CK_RV pkcs11_key_ctx::encrypt_init() {
    mark_active();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::encrypt_update(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) {
    return require_active();
}
CK_RV pkcs11_key_ctx::encrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) {
    // The final ends the operation even though it is refused, so a later update gets
    // CKR_OPERATION_NOT_INITIALIZED until the next init.
    mark_finished();
    return CKR_FUNCTION_NOT_SUPPORTED;
}
// Single-part calls in the base change no state, so a refused call leaves any multi-part operation
// in the session as it was.
CK_RV pkcs11_key_ctx::encrypt(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::decrypt_init() {
    mark_active();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::decrypt_update(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) {
    return require_active();
}
CK_RV pkcs11_key_ctx::decrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) {
    mark_finished();
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::decrypt(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::digest_init() {
    mark_active();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::digest_update(std::span<const uint8_t>) {
    return require_active();
}
CK_RV pkcs11_key_ctx::digest_final(CK_BYTE_PTR, CK_ULONG_PTR) {
    mark_finished();
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::digest(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::sign_init() {
    mark_active();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::sign_update(std::span<const uint8_t>) {
    return require_active();
}
CK_RV pkcs11_key_ctx::sign_final(CK_BYTE_PTR, CK_ULONG_PTR) {
    mark_finished();
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::sign(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::verify_init() {
    mark_active();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::verify(std::span<const uint8_t>, std::span<const uint8_t>) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::verify_update(std::span<const uint8_t>) {
    return require_active();
}
CK_RV pkcs11_key_ctx::verify_final(std::span<const uint8_t>) {
    mark_finished();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Key-management calls have no active or finished state to track; each is refused outright unless
// the family overrides it.
CK_RV pkcs11_key_ctx::generate_key(pkcs11_object&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::generate_key_pair(pkcs11_object&, pkcs11_object&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::wrap_key(pkcs11_object&, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::unwrap_key(std::span<const uint8_t>, pkcs11_object&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::derive_key(pkcs11_object&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::shared_sign(std::span<const uint8_t> data, CK_BYTE_PTR sig,
                                  CK_ULONG_PTR sig_len) {
    // The calls are virtual, so a family's own init, update and final run. In the base, sign_init
    // begins with mark_active, which clears `finished`, so a context whose earlier operation
    // finished can sign again.
    if (CK_RV rv = sign_init(); rv != CKR_OK) return rv;
    if (CK_RV rv = sign_update(data); rv != CKR_OK) return rv;
    return sign_final(sig, sig_len);
}

CK_RV pkcs11_key_ctx::shared_verify(std::span<const uint8_t> data, std::span<const uint8_t> sig) {
    // Like shared_sign: a family that does not override verify_final ends here with its refusal,
    // never with CKR_OK.
    if (CK_RV rv = verify_init(); rv != CKR_OK) return rv;
    if (CK_RV rv = verify_update(data); rv != CKR_OK) return rv;
    return verify_final(sig);
}

}  // namespace halvesta::pkcs11
