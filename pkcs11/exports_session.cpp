// Session management entry points.
#include "pkcs11/entry.h"

using namespace halvesta::pkcs11;

HALVESTA_EXPORT CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY,
                                    CK_SESSION_HANDLE_PTR) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG,
                               CK_UTF8CHAR_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}
