// Functions this module does not offer: operation state, signatures with message recovery,
// and the legacy parallel-function calls. They answer under the module lock like the rest.
#include "pkcs11/entry.h"

using namespace halvesta::pkcs11;

namespace {

// `function`: the export's name for the trace.
CK_RV not_supported(const char* function = __builtin_FUNCTION()) {
    return with_core([](Pkcs11Core&) { return CKR_FUNCTION_NOT_SUPPORTED; }, function);
}

CK_RV not_parallel(const char* function = __builtin_FUNCTION()) {
    return with_core([](Pkcs11Core&) { return CKR_FUNCTION_NOT_PARALLEL; }, function);
}

}  // namespace

HALVESTA_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return not_supported();
}

HALVESTA_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                                          CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return not_supported();
}

HALVESTA_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return not_supported();
}

HALVESTA_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                    CK_ULONG_PTR) {
    return not_supported();
}

HALVESTA_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return not_supported();
}

HALVESTA_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) {
    return not_supported();
}

HALVESTA_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
    return not_parallel();
}

HALVESTA_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
    return not_parallel();
}
