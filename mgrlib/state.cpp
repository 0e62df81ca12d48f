/*
 * Holds the one process-wide library_state and the accessors that every export goes through.
 * loaded() throws when no module is loaded, token() bounds-checks the index, and session() and
 * own_session() open sessions on first use and cache them in the token entry. check turns a failed
 * return value into a thrown reason; for a removed token it first forgets the sessions, so the
 * next call opens fresh ones. forget_sessions closes the own() session only when proxied, because
 * otherwise it is the same handle as the p11() session.
 */
#include "mgrlib/state.h"

#include "mgrlib/errors.h"

namespace halvesta::mgrlib {

library_state& the_state() {
    static library_state* state = new library_state();  // kept to exit: exports may run late
    return *state;
}

const loaded_module& library_state::loaded() const {
    require(module != nullptr, errc::not_initialised);
    return *module;
}

token_entry& library_state::token(int idx) {
    // Called first, so that with no module loaded the reason is not_initialised rather than
    // no_token.
    loaded();
    require(idx >= 0 && static_cast<size_t>(idx) < tokens.size(), errc::no_token);
    return tokens[static_cast<size_t>(idx)];
}

CK_SESSION_HANDLE library_state::session(int idx) {
    token_entry& entry = token(idx);
    if (entry.session == CK_INVALID_HANDLE) {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        check(idx, loaded().p11().C_OpenSession(entry.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                nullptr, nullptr, &h));
        entry.session = h;
        if (!loaded().proxied()) entry.own_session = h;
    }
    return entry.session;
}

CK_SESSION_HANDLE library_state::own_session(int idx) {
    session(idx);
    token_entry& entry = token(idx);
    if (entry.own_session == CK_INVALID_HANDLE) {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        check(idx, loaded().own().C_OpenSession(entry.own_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                nullptr, nullptr, &h));
        entry.own_session = h;
    }
    return entry.own_session;
}

void library_state::check(int idx, CK_RV rv) {
    if (rv == CKR_OK) return;
    const errc reason = reason_of(rv);
    if (reason == errc::token_removed && idx >= 0 && static_cast<size_t>(idx) < tokens.size())
        forget_sessions(tokens[static_cast<size_t>(idx)]);
    fail(reason);
}

void library_state::forget_sessions(token_entry& entry) {
    if (module != nullptr) {
        if (entry.session != CK_INVALID_HANDLE) module->p11().C_CloseSession(entry.session);
        if (module->proxied() && entry.own_session != CK_INVALID_HANDLE)
            module->own().C_CloseSession(entry.own_session);
    }
    entry.session = CK_INVALID_HANDLE;
    entry.own_session = CK_INVALID_HANDLE;
    entry.standalone.clear();
}

}  // namespace halvesta::mgrlib
