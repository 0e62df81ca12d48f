// Object management and object search entry points.
#include "pkcs11/entry.h"

using namespace halvesta::pkcs11;

HALVESTA_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG,
                                     CK_OBJECT_HANDLE_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                                   CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE,
                                          CK_ATTRIBUTE_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE,
                                          CK_ATTRIBUTE_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR, CK_ULONG,
                                    CK_ULONG_PTR) {
    return with_session(hSession, not_built);
}

HALVESTA_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return with_session(hSession, not_built);
}
