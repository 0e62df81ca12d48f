// Session management entry points.
#include "pkcs11/entry.h"
#include "pkcs11/sessions/session_ops.h"

using namespace halvesta::pkcs11;

// No session exists yet, so open_session gets core.lists() and the raw slot id rather than a
// resolved session. phSession is passed on unchecked.
HALVESTA_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                    CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    trace::detail([&](trace::line& l) {
        l.number("slot", slotID).hex("flags", flags).output("session", phSession, phSession);
    });
    return with_core([&](Pkcs11Core& core) {
        return open_session(core.lists(), slotID, flags, pApplication, Notify, phSession);
    });
}

// Closing needs only the session: a session whose token has gone closes all the same.
HALVESTA_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    trace::detail([&](trace::line& l) { l.session(hSession); });
    return with_core([&](Pkcs11Core& core) { return close_session(core.lists(), hSession); });
}

// Like C_CloseSession, this works on the session lists directly. The slot id is not resolved here.
HALVESTA_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    trace::detail([&](trace::line& l) { l.number("slot", slotID); });
    // Whether an unknown slot id is an error is left to close_all_sessions.
    return with_core([&](Pkcs11Core& core) { return close_all_sessions(core.lists(), slotID); });
}

HALVESTA_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    trace::detail([&](trace::line& l) { l.session(hSession); });
    return with_core([&](Pkcs11Core& core) {
        // A null pInfo is reported before the session lookup, so it wins over an invalid handle.
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession,
                          [&](const resolved& r) { return get_session_info(r, pInfo); });
    });
}

HALVESTA_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                              CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    // Only the PIN length is traced, never the PIN.
    trace::detail(
        [&](trace::line& l) { l.session(hSession).user(userType).length("pinLen", ulPinLen); });
    return with_core([&](Pkcs11Core& core) {
        // The user type and PIN arguments are checked before the session lookup. A bad argument is
        // therefore reported even for an invalid handle.
        if (CK_RV rv = check_login_arguments(userType, pPin, ulPinLen); rv != CKR_OK) return rv;
        return on_session(core, hSession, [&](const resolved& r) {
            return login(core.lists(), r, userType, pPin, ulPinLen);
        });
    });
}

HALVESTA_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    trace::detail([&](trace::line& l) { l.session(hSession); });
    return with_core([&](Pkcs11Core& core) {
        // logout, like login, receives core.lists() alongside the resolved session, which
        // with_session's lambda could not reach.
        return on_session(core, hSession,
                          [&](const resolved& r) { return logout(core.lists(), r); });
    });
}

HALVESTA_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin,
                                CK_ULONG ulPinLen) {
    // Only the PIN length is traced, with no session field in the line.
    trace::detail([&](trace::line& l) { l.length("pinLen", ulPinLen); });
    return with_session(hSession, [&](const resolved& r) { return init_pin(r, pPin, ulPinLen); });
}

HALVESTA_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                               CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    // Both PIN lengths are traced, and neither PIN is.
    trace::detail(
        [&](trace::line& l) { l.length("oldPinLen", ulOldLen).length("newPinLen", ulNewLen); });
    return with_session(hSession, [&](const resolved& r) {
        return set_pin(r, pOldPin, ulOldLen, pNewPin, ulNewLen);
    });
}
