#pragma once
// One PKCS#11 session: its handle, the slot (and token) it was opened on, its state, the
// contexts of its operations and its search.

#include "pkcs11/cryptoki.h"
#include "pkcs11/node_list.h"
#include "pkcs11/sessions/operation_context.h"
#include "pkcs11/slots/token.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace halvesta::pkcs11 {

// What a session may see and change (the object rooms use it).
enum class access_level : int { ro_public = 0, rw_public = 1, ro_user = 2, rw_user = 3, rw_so = 4 };

// The state of a session of this kind under this login; none for a read-only session while
// the security officer is logged in.
std::optional<CK_STATE> state_for(login_state login, bool read_write);
access_level access_of(CK_STATE state);

class pkcs11_session {
public:
    pkcs11_session(CK_SESSION_HANDLE handle, CK_SLOT_ID slot_id, CK_FLAGS flags,
                   uint64_t token_instance, CK_VOID_PTR application = nullptr,
                   CK_NOTIFY notify = nullptr);
    pkcs11_session(const pkcs11_session&) = delete;
    pkcs11_session& operator=(const pkcs11_session&) = delete;
    virtual ~pkcs11_session();

    CK_SESSION_HANDLE handle() const { return handle_; }
    CK_SLOT_ID slot_id() const { return slot_id_; }
    CK_FLAGS flags() const { return flags_; }
    bool read_write() const { return (flags_ & CKF_RW_SESSION) != 0; }
    // The token object the session was opened on; a later token in the same slot is another.
    uint64_t token_instance() const { return token_instance_; }
    // What the application gave C_OpenSession; the module never calls back.
    CK_VOID_PTR application_data() const { return application_; }
    CK_NOTIFY notify_callback() const { return notify_; }

    CK_STATE state() const { return state_; }
    void set_state(CK_STATE state) { state_ = state; }
    access_level access() const { return access_of(state_); }

    // Takes the state that the token's login gives this session. A read-only session while
    // the security officer is logged in keeps its state.
    void follow_login(login_state login);
    // The same, and remembers which change of the token's login it followed.
    void follow_login(const pkcs11_token& token) {
        follow_login(token.login());
        login_epoch_ = token.login_epoch();
    }
    // False once the token's login changed without the session following it (a login this
    // process forgot during an operation, sessions/relogin.h).
    bool follows(const pkcs11_token& token) const { return login_epoch_ == token.login_epoch(); }

    // Operation slots. begin_operation keeps `context` in the session's list, runs `init` on
    // it and puts it into the slot on success; a failed init deletes it again.
    pkcs11_context* active(op_slot slot) const { return slots_[index(slot)]; }
    template <class Init>
    CK_RV begin_operation(op_slot slot, std::unique_ptr<pkcs11_context> context, Init init);
    // Ends the slot's operation: its context leaves the list and is deleted.
    void end_operation(op_slot slot);

    std::unique_ptr<pkcs11_find_context> finder;

private:
    static std::size_t index(op_slot slot) { return static_cast<std::size_t>(slot); }
    void discard(pkcs11_context* context);

    CK_VOID_PTR application_;
    CK_NOTIFY notify_;
    CK_STATE state_ = CKS_RO_PUBLIC_SESSION;
    CK_FLAGS flags_;
    CK_SESSION_HANDLE handle_;
    CK_SLOT_ID slot_id_;
    uint64_t token_instance_;
    uint64_t login_epoch_ = 0;
    pkcs11_node_list<pkcs11_context> contexts_;
    std::array<pkcs11_context*, 3> slots_{};
};

template <class Init>
CK_RV pkcs11_session::begin_operation(op_slot slot, std::unique_ptr<pkcs11_context> context,
                                      Init init) {
    if (active(slot) != nullptr) return CKR_OPERATION_ACTIVE;
    if (context == nullptr) return CKR_MECHANISM_INVALID;
    pkcs11_context* held = &contexts_.append(std::move(context));
    CK_RV rv = CKR_GENERAL_ERROR;
    try {
        rv = init(*held);
    } catch (...) {
        discard(held);
        throw;
    }
    if (rv != CKR_OK) {
        discard(held);
        return rv;
    }
    slots_[index(slot)] = held;
    return CKR_OK;
}

// Ends the slot's operation when it goes out of scope, unless the call's result keeps it
// (keep_if for single-part and final calls, keep_update for updates): every error path ends
// the operation.
class operation_end {
public:
    operation_end(pkcs11_session& session, op_slot slot) : session_(session), slot_(slot) {}
    operation_end(const operation_end&) = delete;
    operation_end& operator=(const operation_end&) = delete;
    ~operation_end() {
        if (!keep_) session_.end_operation(slot_);
    }
    CK_RV keep_if(CK_RV rv, bool length_query) {
        keep_ = keeps_operation(rv, length_query);
        return rv;
    }
    CK_RV keep_update(CK_RV rv) {
        keep_ = update_keeps_operation(rv);
        return rv;
    }

private:
    pkcs11_session& session_;
    op_slot slot_;
    bool keep_ = false;
};

}  // namespace halvesta::pkcs11
