/*
 * Opens and closes sessions and logs a token out, keeping the session list, the token's session
 * counts and its login in step. open_session and close_one pair session_opened with session_closed
 * on the token. When the count drops to zero while someone is logged in, log_out clears the
 * token's security state, the login and the private objects, and then every session of that token
 * takes its public state.
 */
#include "pkcs11/sessions/session_ops.h"

#include "pkcs11/sessions/session_mgr.h"
#include "pkcs11/slots/token_mgr.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::pkcs11 {

namespace {

// Matches by token instance, so sessions left over from an earlier token in the same slot are not
// counted.
bool security_officer_session_on(module_lists lists, const pkcs11_token& token) {
    for (const pkcs11_session* s : lists.sessions.on_token(token)) {
        if (s->state() == CKS_RW_SO_FUNCTIONS) return true;
    }
    return false;
}

// Closes one session: its token (if still there) counts it out and, after its last
// session, logs out.
void close_one(module_lists lists, pkcs11_session& session) {
    // token_of is null when the slot's token was removed or replaced; then only the session record
    // is dropped.
    if (pkcs11_token* token = token_of(lists, session)) {
        if (token->objects() != nullptr) token->objects()->drop_session(session.handle());
        token->session_closed(session.read_write());
        if (token->info().ulSessionCount == 0 && token->login() != login_state::nobody) {
            log_out(lists, *token);
        }
    }
    lists.sessions.close(session.handle());
}

}  // namespace

CK_RV open_session(module_lists lists, CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                   CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
    pkcs11_token* token = nullptr;
    if (CK_RV rv = lists.tokens.token_in_slot(slot, token); rv != CKR_OK) return rv;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    const bool read_write = (flags & CKF_RW_SESSION) != 0;
    if (!read_write && security_officer_session_on(lists, *token)) {
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    const std::optional<CK_STATE> state = state_for(token->login(), read_write);
    // Also refuses a read-only session when the token's login is the security officer but no SO
    // session is in this list.
    if (!state) return CKR_SESSION_READ_WRITE_SO_EXISTS;

    pkcs11_session* session =
        lists.sessions.add(slot, CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0),
                           token->instance(), application, notify);
    session->follow_login(*token);
    token->session_opened(read_write);
    *out = session->handle();
    return CKR_OK;
}

CK_RV close_session(module_lists lists, CK_SESSION_HANDLE handle) {
    pkcs11_session* session = lists.sessions.find(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    close_one(lists, *session);
    return CKR_OK;
}

CK_RV close_all_sessions(module_lists lists, CK_SLOT_ID slot) {
    const auto sessions = lists.sessions.on_slot(slot);
    // A slot id that names no slot is refused; sessions left on a slot whose token was pulled
    // (the slot gone with it) are still the application's to close.
    pkcs11_token* present = nullptr;
    if (sessions.empty() && lists.tokens.token_in_slot(slot, present) == CKR_SLOT_ID_INVALID) {
        return CKR_SLOT_ID_INVALID;
    }
    // Each close_one may already log out after the last session. The log_out after the loop also
    // clears the security state of the token now in the slot when it had no sessions.
    for (pkcs11_session* session : sessions) close_one(lists, *session);
    if (pkcs11_token* token = lists.tokens.find_by_slot(slot)) log_out(lists, *token);
    return CKR_OK;
}

CK_RV get_session_info(const resolved& r, CK_SESSION_INFO_PTR info) {
    const std::optional<CK_STATE> state = state_for(r.token->login(), r.session->read_write());
    if (!state) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    r.session->set_state(*state);
    info->slotID = r.session->slot_id();
    info->state = *state;
    info->flags = r.session->flags();
    info->ulDeviceError = 0;
    return CKR_OK;
}

void log_out(module_lists lists, pkcs11_token& token) {
    // The secure state is cleared only when a device is connected; the login and the sessions'
    // states are reset either way.
    if (token.device() != nullptr) vexaapi::vexaapi_clear_secure_state(token.device(), 0, 0);
    token.set_login(login_state::nobody);
    if (token.objects() != nullptr) token.objects()->drop_private();
    lists.sessions.follow_login(token);
}

}  // namespace halvesta::pkcs11
