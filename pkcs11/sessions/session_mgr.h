#pragma once
// The list of open sessions and the session handle counter (handles start at 1000 and are
// never reused). Runs under the module lock.

#include "pkcs11/cryptoki.h"
#include "pkcs11/node_list.h"
#include "pkcs11/sessions/session.h"

#include <vector>

namespace halvesta::pkcs11 {

inline constexpr CK_ULONG first_handle = 1000;

class pkcs11_session_mgr {
public:
    pkcs11_session_mgr() = default;
    pkcs11_session_mgr(const pkcs11_session_mgr&) = delete;
    pkcs11_session_mgr& operator=(const pkcs11_session_mgr&) = delete;
    virtual ~pkcs11_session_mgr();

    // The first session with this handle, walking from the head; nullptr if none.
    pkcs11_session* find(CK_SESSION_HANDLE handle) const;

    // Opens a session record with the next handle, on the token object `token_instance`.
    pkcs11_session* add(CK_SLOT_ID slot_id, CK_FLAGS flags, uint64_t token_instance = 0,
                        CK_VOID_PTR application = nullptr, CK_NOTIFY notify = nullptr);

    // CKR_OK, or CKR_SESSION_HANDLE_INVALID for an unknown handle.
    CK_RV close(CK_SESSION_HANDLE handle);
    void close_all();

    // The sessions on a slot, in opening order (also those of a token that has gone).
    std::vector<pkcs11_session*> on_slot(CK_SLOT_ID slot_id) const;
    // The sessions opened on this token object, in opening order.
    std::vector<pkcs11_session*> on_token(const pkcs11_token& token) const;
    // Every session of the token takes the state the token's login gives it.
    void follow_login(const pkcs11_token& token) const;

    std::size_t count() const { return sessions_.size(); }

private:
    pkcs11_node_list<pkcs11_session> sessions_;
    CK_SESSION_HANDLE next_handle_ = first_handle;
};

// Object handles: one process-wide counter from 1000, never reused.
CK_OBJECT_HANDLE next_object_handle();

}  // namespace halvesta::pkcs11
