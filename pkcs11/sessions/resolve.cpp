#include "pkcs11/sessions/resolve.h"

#include "pkcs11/sessions/session_mgr.h"
#include "pkcs11/slots/token_mgr.h"

namespace halvesta::pkcs11 {

// A token that now holds the session's slot but is not the one the session was opened on
// (the first was unplugged, another took its slot id) counts as removed.
pkcs11_token* token_of(module_lists lists, const pkcs11_session& session) {
    pkcs11_token* token = lists.tokens.find_by_slot(session.slot_id());
    if (token == nullptr || token->instance() != session.token_instance()) return nullptr;
    return token;
}

CK_RV resolve_session(module_lists lists, CK_SESSION_HANDLE handle, resolved& out) {
    pkcs11_session* session = lists.sessions.find(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    pkcs11_token* token = token_of(lists, *session);
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    if (!session->follows(*token)) session->follow_login(*token);
    out = {session, token};
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
