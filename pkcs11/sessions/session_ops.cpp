#include "pkcs11/sessions/session_ops.h"

#include "pkcs11/core.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::pkcs11 {

namespace {

bool security_officer_session_on(Pkcs11Core& core, const pkcs11_token& token) {
    for (const pkcs11_session* s : core.session_mgr().on_token(token)) {
        if (s->state() == CKS_RW_SO_FUNCTIONS) return true;
    }
    return false;
}

// Closes one session: its token (if still there) counts it out and, after its last
// session, logs out.
void close_one(Pkcs11Core& core, pkcs11_session& session) {
    if (pkcs11_token* token = token_of(core, session)) {
        if (token->objects() != nullptr) token->objects()->drop_session(session.handle());
        token->session_closed(session.read_write());
        if (token->info().ulSessionCount == 0 && token->login() != login_state::nobody) {
            log_out(core, *token);
        }
    }
    core.session_mgr().close(session.handle());
}

}  // namespace

CK_RV open_session(Pkcs11Core& core, CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                   CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
    pkcs11_token* token = nullptr;
    if (CK_RV rv = core.token_mgr().token_in_slot(slot, token); rv != CKR_OK) return rv;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    const bool read_write = (flags & CKF_RW_SESSION) != 0;
    if (!read_write && security_officer_session_on(core, *token)) {
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    const std::optional<CK_STATE> state = state_for(token->login(), read_write);
    if (!state) return CKR_SESSION_READ_WRITE_SO_EXISTS;

    pkcs11_session* session =
        core.session_mgr().add(slot, CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0),
                               token->instance(), application, notify);
    session->follow_login(*token);
    token->session_opened(read_write);
    *out = session->handle();
    return CKR_OK;
}

CK_RV close_session(Pkcs11Core& core, CK_SESSION_HANDLE handle) {
    pkcs11_session* session = core.session_mgr().find(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    close_one(core, *session);
    return CKR_OK;
}

CK_RV close_all_sessions(Pkcs11Core& core, CK_SLOT_ID slot) {
    for (pkcs11_session* session : core.session_mgr().on_slot(slot)) close_one(core, *session);
    if (pkcs11_token* token = core.token_mgr().find_by_slot(slot)) log_out(core, *token);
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

void log_out(Pkcs11Core& core, pkcs11_token& token) {
    if (token.device() != nullptr) vexaapi::vexaapi_clear_secure_state(token.device(), 0, 0);
    token.set_login(login_state::nobody);
    if (token.objects() != nullptr) token.objects()->drop_private();
    core.session_mgr().follow_login(token);
}

}  // namespace halvesta::pkcs11
