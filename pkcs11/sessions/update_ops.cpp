// The sessions hold no operations yet, so every update step reports the function as
// unsupported.
#include "pkcs11/sessions/update_ops.h"

namespace halvesta::pkcs11 {

CK_RV encrypt_update(const resolved&, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV decrypt_update(const resolved&, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV digest_update(const resolved&, CK_BYTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV sign_update(const resolved&, CK_BYTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV verify_update(const resolved&, CK_BYTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace halvesta::pkcs11
