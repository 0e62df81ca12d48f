/*
 * Maps a session handle to its session and the token in that session's slot, leaving `out`
 * untouched unless both are found.
 */
#include "pkcs11/resolve.h"

#include "pkcs11/core.h"

namespace halvesta::pkcs11 {

CK_RV resolve_session(Pkcs11Core& core, CK_SESSION_HANDLE handle, resolved& out) {
    pkcs11_session* session = core.session_mgr().find(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    pkcs11_token* token = core.token_mgr().find_by_slot(session->slot_id());
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    out = {session, token};
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
