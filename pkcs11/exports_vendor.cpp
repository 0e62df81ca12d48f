// Vendor entry points (M_GetExtFunctionList is with the general ones).
#include "pkcs11/entry.h"
#include "pkcs11/vendor/vendor_ops.h"
#include "pkcs11/vendor_api.h"

using namespace halvesta::pkcs11;

// The user is named by slot id, not by session, so get_user_info works from core.lists(). pInfo is
// passed on unchecked.
HALVESTA_EXPORT CK_RV M_GetUserInfo(CK_SLOT_ID slotID, CK_USER_TYPE userType, M_USER_INFO* pInfo) {
    trace::detail([&](trace::line& l) { l.number("slot", slotID).user(userType); });
    return with_core(
        [&](Pkcs11Core& core) { return get_user_info(core.lists(), slotID, userType, pInfo); });
}

// The SO PIN and the new user PIN are passed on as given. Only their lengths reach the trace.
HALVESTA_EXPORT CK_RV M_UnblockUserPin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pSOPin,
                                       CK_ULONG ulSOPinLen, CK_UTF8CHAR_PTR pNewUserPin,
                                       CK_ULONG ulNewUserPinLen) {
    trace::detail([&](trace::line& l) {
        l.length("soPinLen", ulSOPinLen).length("newPinLen", ulNewUserPinLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return unblock_user_pin(r, pSOPin, ulSOPinLen, pNewUserPin, ulNewUserPinLen);
    });
}

// There is no trace line, and pLabel goes to set_token_label unchecked.
HALVESTA_EXPORT CK_RV M_SetTokenLabel(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pLabel) {
    return with_session(hSession, [&](const resolved& r) { return set_token_label(r, pLabel); });
}

HALVESTA_EXPORT CK_RV M_FormatToken(CK_SESSION_HANDLE hSession, M_FORMAT_PARAMS* pFormatRecord) {
    trace::detail([&](trace::line& l) { l.session(hSession); });
    // with_core and on_session are used instead of with_session so that core.lists() is in reach
    // of the inner lambda.
    return with_core([&](Pkcs11Core& core) {
        return on_session(core, hSession, [&](const resolved& r) {
            // pFormatRecord is not checked here, so its handling is up to format_with_record.
            return format_with_record(core.lists(), r, pFormatRecord);
        });
    });
}

// The name pointer is passed on as given, with no trace line.
HALVESTA_EXPORT CK_RV M_CreateContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pszName) {
    return with_session(hSession, [&](const resolved& r) { return create_container(r, pszName); });
}

// This is the mirror of M_CreateContainer, with the same unchecked name pointer.
HALVESTA_EXPORT CK_RV M_DeleteContainer(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pszName) {
    return with_session(hSession, [&](const resolved& r) { return delete_container(r, pszName); });
}

HALVESTA_EXPORT CK_RV M_EnumContainer(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pBuffer,
                                      CK_ULONG_PTR pulLen) {
    // Neither pBuffer nor pulLen is checked here. What a null buffer means is up to
    // enum_containers.
    return with_session(hSession,
                        [&](const resolved& r) { return enum_containers(r, pBuffer, pulLen); });
}

// The unnamed CK_VOID_PTR argument is ignored. The four output pointers go to container_info
// unchecked.
HALVESTA_EXPORT CK_RV M_GetContainerInfo(CK_SESSION_HANDLE hSession, CK_CHAR_PTR pszName,
                                         CK_VOID_PTR, CK_ULONG_PTR pulSigKeyBits,
                                         CK_ULONG_PTR pulExchKeyBits, CK_BYTE_PTR pSigCertPresent,
                                         CK_BYTE_PTR pExchCertPresent) {
    return with_session(hSession, [&](const resolved& r) {
        return container_info(r, pszName, pulSigKeyBits, pulExchKeyBits, pSigCertPresent,
                              pExchCertPresent);
    });
}

HALVESTA_EXPORT CK_RV M_ReloadObjects(CK_SESSION_HANDLE hSession) {
    // The lambda captures nothing, as only the resolved session is needed.
    return with_session(hSession, [](const resolved& r) { return reload_objects(r); });
}

HALVESTA_EXPORT CK_RV M_RemoteUnblockPin(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pUnblockCode,
                                         CK_ULONG ulCodeLen, CK_UTF8CHAR_PTR pNewUserPin,
                                         CK_ULONG ulNewUserPinLen) {
    // Only the unblock code's length and the new PIN's length are traced, never their contents.
    trace::detail([&](trace::line& l) {
        l.length("codeLen", ulCodeLen).length("newPinLen", ulNewUserPinLen);
    });
    return with_session(hSession, [&](const resolved& r) {
        return remote_unblock_pin(r, pUnblockCode, ulCodeLen, pNewUserPin, ulNewUserPinLen);
    });
}

HALVESTA_EXPORT CK_RV M_GetTokenExtInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pOut) {
    trace::detail([&](trace::line& l) { l.number("slot", slotID); });
    // The token is named by slot id, so this works from core.lists(). Nothing here bounds how much
    // is written to pOut.
    return with_core(
        [&](Pkcs11Core& core) { return get_token_ext_info(core.lists(), slotID, pOut); });
}

HALVESTA_EXPORT CK_RV M_CheckUserLogin(CK_SESSION_HANDLE hSession) {
    // There is no trace line. The result is whatever check_user_login reports for the resolved
    // session.
    return with_session(hSession, [](const resolved& r) { return check_user_login(r); });
}

HALVESTA_EXPORT CK_RV M_UpdateSessionState(CK_SESSION_HANDLE hSession) {
    trace::detail([&](trace::line& l) { l.session(hSession); });
    // Like C_CloseSession, this passes the raw handle and core.lists() rather than a resolved
    // session.
    return with_core(
        [&](Pkcs11Core& core) { return update_session_state(core.lists(), hSession); });
}
