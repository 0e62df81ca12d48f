// The update steps pass the data to the context in the slot; the operation stays active
// whatever the context answers.
#include "pkcs11/sessions/update_ops.h"

#include "pkcs11/ops/operations.h"

#include <span>

namespace halvesta::pkcs11 {

namespace {

std::span<const uint8_t> part(CK_BYTE_PTR data, CK_ULONG length) {
    return {data, static_cast<std::size_t>(length)};
}

template <class Step>
CK_RV update_step(const resolved& r, op_kind kind, CK_BYTE_PTR data, Step step) {
    if (data == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_key_ctx* context = context_for(r, kind);
    if (context == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    return step(*context);
}

}  // namespace

CK_RV encrypt_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    if (pulEncryptedPartLen == nullptr) return CKR_ARGUMENTS_BAD;
    return update_step(r, op_kind::encrypt, pPart, [&](pkcs11_key_ctx& c) {
        return c.encrypt_update(part(pPart, ulPartLen), pEncryptedPart, pulEncryptedPartLen);
    });
}

CK_RV decrypt_update(const resolved& r, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                     CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    if (pulPartLen == nullptr) return CKR_ARGUMENTS_BAD;
    return update_step(r, op_kind::decrypt, pEncryptedPart, [&](pkcs11_key_ctx& c) {
        return c.decrypt_update(part(pEncryptedPart, ulEncryptedPartLen), pPart, pulPartLen);
    });
}

CK_RV digest_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update_step(r, op_kind::digest, pPart, [&](pkcs11_key_ctx& c) {
        return c.digest_update(part(pPart, ulPartLen));
    });
}

CK_RV sign_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update_step(r, op_kind::sign, pPart,
                       [&](pkcs11_key_ctx& c) { return c.sign_update(part(pPart, ulPartLen)); });
}

CK_RV verify_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update_step(r, op_kind::verify, pPart, [&](pkcs11_key_ctx& c) {
        return c.verify_update(part(pPart, ulPartLen));
    });
}

}  // namespace halvesta::pkcs11
