/*
 * Derives a session's PKCS#11 state from the token's login and the session's read/write flag, and
 * an access level from that state. It also manages the session's operation contexts: the contexts
 * list owns each context, and the three slot pointers only borrow from it.
 */
#include "pkcs11/sessions/session.h"

#include <utility>

namespace halvesta::pkcs11 {

std::optional<CK_STATE> state_for(login_state login, bool read_write) {
    switch (login) {
        case login_state::security_officer:
            // No state exists for a read-only session under a security officer login, so callers
            // either refuse the call or keep the old state.
            if (!read_write) return std::nullopt;
            return CKS_RW_SO_FUNCTIONS;
        case login_state::user: return read_write ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        case login_state::nobody: break;
    }
    return read_write ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

access_level access_of(CK_STATE state) {
    switch (state) {
        case CKS_RW_PUBLIC_SESSION: return access_level::rw_public;
        case CKS_RO_USER_FUNCTIONS: return access_level::ro_user;
        case CKS_RW_USER_FUNCTIONS: return access_level::rw_user;
        case CKS_RW_SO_FUNCTIONS: return access_level::rw_so;
        default: return access_level::ro_public;
    }
}

pkcs11_session::pkcs11_session(CK_SESSION_HANDLE handle, CK_SLOT_ID slot_id, CK_FLAGS flags,
                               uint64_t token_instance, CK_VOID_PTR application, CK_NOTIFY notify)
    : application_(application),
      notify_(notify),
      flags_(flags),
      handle_(handle),
      slot_id_(slot_id),
      token_instance_(token_instance) {
    // With login nobody, state_for always returns a value, so this dereference is sound.
    state_ = *state_for(login_state::nobody, read_write());
}

pkcs11_session::~pkcs11_session() {
    // The slot pointers are cleared before the list that owns their contexts is emptied.
    slots_.fill(nullptr);
    contexts_.clear();
}

void pkcs11_session::follow_login(login_state login) {
    if (std::optional<CK_STATE> state = state_for(login, read_write())) state_ = *state;
}

void pkcs11_session::end_operation(op_slot slot) {
    pkcs11_context*& held = slots_[index(slot)];
    if (held == nullptr) return;
    discard(std::exchange(held, nullptr));
}

void pkcs11_session::discard(pkcs11_context* context) {
    contexts_.remove(context);
}

}  // namespace halvesta::pkcs11
