// Vendor entry points (M_GetExtFunctionList is with the general ones).
#include "pkcs11/entry.h"
#include "pkcs11/vendor_api.h"

using namespace halvesta::pkcs11;

HALVESTA_EXPORT CK_RV M_GetUserInfo(CK_SLOT_ID, CK_USER_TYPE, M_USER_INFO*) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV M_UnblockUserPin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG,
                                       CK_UTF8CHAR_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_SetTokenLabel(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_FormatToken(CK_SESSION_HANDLE hSession, M_FORMAT_PARAMS*) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_CreateContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_DeleteContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_EnumContainer(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_GetContainerInfo(CK_SESSION_HANDLE hSession, CK_CHAR_PTR, CK_VOID_PTR,
                                         CK_ULONG_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_BYTE_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_ReloadObjects(CK_SESSION_HANDLE hSession) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_RemoteUnblockPin(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG,
                                         CK_UTF8CHAR_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV M_GetTokenExtInfo(CK_SLOT_ID, CK_BYTE_PTR) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV M_CheckUserLogin(CK_SESSION_HANDLE hSession) {
    return with_session(hSession, not_built);
}

// Looks the session up only: the token of its slot plays no part.
HALVESTA_EXPORT CK_RV M_UpdateSessionState(CK_SESSION_HANDLE hSession) {
    return with_core([&](Pkcs11Core& core) {
        if (core.session_mgr().find(hSession) == nullptr) return CKR_SESSION_HANDLE_INVALID;
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
