// The update steps pass the data to the context in the slot. An update that fails (a short
// output buffer aside) ends its operation; a composed call that fails ends both of its
// operations.
#include "pkcs11/ops/update_ops.h"

#include "pkcs11/ops/operations.h"

#include <span>

namespace halvesta::pkcs11 {

namespace {

std::span<const uint8_t> part(CK_BYTE_PTR data, CK_ULONG length) {
    if (data == nullptr) return {};
    return {data, static_cast<std::size_t>(length)};
}

// A NULL part with a length of 0 is no data, which an update takes (and gives nothing for).
template <class Step>
CK_RV update_step(const resolved& r, op_kind kind, CK_BYTE_PTR data, CK_ULONG length,
                  bool length_query, Step step) {
    if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
    return run_update(r, kind, length_query, step);
}

// Two update steps in one call: the first step's result is returned when it fails or when
// there is no output buffer (a length query), else the second step's. A failure other than a
// short buffer or a missing argument ends both operations, so neither goes on with input the
// other did not take.
template <class First, class Second>
CK_RV composed(const resolved& r, op_kind first_kind, op_kind second_kind, bool length_query,
               First first, Second second) {
    CK_RV rv = first();
    if (rv == CKR_OK && !length_query) rv = second();
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ARGUMENTS_BAD) {
        end_operation_of(r, first_kind);
        end_operation_of(r, second_kind);
    }
    return rv;
}

}  // namespace

CK_RV encrypt_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    if (pulEncryptedPartLen == nullptr) return CKR_ARGUMENTS_BAD;
    return update_step(
        r, op_kind::encrypt, pPart, ulPartLen, pEncryptedPart == nullptr, [&](pkcs11_key_ctx& c) {
            return c.encrypt_update(part(pPart, ulPartLen), pEncryptedPart, pulEncryptedPartLen);
        });
}

CK_RV decrypt_update(const resolved& r, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                     CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    if (pulPartLen == nullptr) return CKR_ARGUMENTS_BAD;
    return update_step(r, op_kind::decrypt, pEncryptedPart, ulEncryptedPartLen, pPart == nullptr,
                       [&](pkcs11_key_ctx& c) {
                           return c.decrypt_update(part(pEncryptedPart, ulEncryptedPartLen), pPart,
                                                   pulPartLen);
                       });
}

CK_RV digest_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update_step(r, op_kind::digest, pPart, ulPartLen, false,
                       [&](pkcs11_key_ctx& c) { return c.digest_update(part(pPart, ulPartLen)); });
}

CK_RV sign_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update_step(r, op_kind::sign, pPart, ulPartLen, false,
                       [&](pkcs11_key_ctx& c) { return c.sign_update(part(pPart, ulPartLen)); });
}

CK_RV verify_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update_step(r, op_kind::verify, pPart, ulPartLen, false,
                       [&](pkcs11_key_ctx& c) { return c.verify_update(part(pPart, ulPartLen)); });
}

CK_RV digest_encrypt_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return composed(
        r, op_kind::encrypt, op_kind::digest, pEncryptedPart == nullptr,
        [&] { return encrypt_update(r, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); },
        [&] { return digest_update(r, pPart, ulPartLen); });
}

CK_RV sign_encrypt_update(const resolved& r, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return composed(
        r, op_kind::encrypt, op_kind::sign, pEncryptedPart == nullptr,
        [&] { return encrypt_update(r, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); },
        [&] { return sign_update(r, pPart, ulPartLen); });
}

CK_RV decrypt_digest_update(const resolved& r, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen) {
    return composed(
        r, op_kind::decrypt, op_kind::digest, pPart == nullptr,
        [&] { return decrypt_update(r, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); },
        [&] { return digest_update(r, pPart, *pulPartLen); });
}

CK_RV decrypt_verify_update(const resolved& r, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen) {
    return composed(
        r, op_kind::decrypt, op_kind::verify, pPart == nullptr,
        [&] { return decrypt_update(r, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); },
        [&] { return verify_update(r, pPart, *pulPartLen); });
}

}  // namespace halvesta::pkcs11
