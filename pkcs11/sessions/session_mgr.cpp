/*
 * Keeps the open sessions in a node list that owns them and hands out handles from a counter that
 * only grows. Sessions are found by handle, slot or token instance, and follow_login pushes a
 * token's login to every session opened on that token object.
 */
#include "pkcs11/sessions/session_mgr.h"

#include <atomic>
#include <memory>

namespace halvesta::pkcs11 {

pkcs11_session_mgr::~pkcs11_session_mgr() {
    close_all();
}

pkcs11_session* pkcs11_session_mgr::find(CK_SESSION_HANDLE handle) const {
    return sessions_.find_if([handle](const pkcs11_session& s) { return s.handle() == handle; });
}

// The session takes the current counter value, which is then incremented: the first session gets
// 1000, the next 1001.
pkcs11_session* pkcs11_session_mgr::add(CK_SLOT_ID slot_id, CK_FLAGS flags, uint64_t token_instance,
                                        CK_VOID_PTR application, CK_NOTIFY notify) {
    pkcs11_session& session = sessions_.append(std::make_unique<pkcs11_session>(
        next_handle_, slot_id, flags, token_instance, application, notify));
    ++next_handle_;
    return &session;
}

CK_RV pkcs11_session_mgr::close(CK_SESSION_HANDLE handle) {
    pkcs11_session* session = find(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    // Only the record goes here; the token's session counts and its logout are handled by the
    // caller.
    sessions_.remove(session);
    return CKR_OK;
}

void pkcs11_session_mgr::close_all() {
    sessions_.clear();
}

std::vector<pkcs11_session*> pkcs11_session_mgr::on_slot(CK_SLOT_ID slot_id) const {
    std::vector<pkcs11_session*> found;
    sessions_.for_each([&](pkcs11_session& s) {
        if (s.slot_id() == slot_id) found.push_back(&s);
    });
    return found;
}

std::vector<pkcs11_session*> pkcs11_session_mgr::on_token(const pkcs11_token& token) const {
    std::vector<pkcs11_session*> found;
    sessions_.for_each([&](pkcs11_session& s) {
        if (s.token_instance() == token.instance()) found.push_back(&s);
    });
    return found;
}

void pkcs11_session_mgr::follow_login(const pkcs11_token& token) const {
    for (pkcs11_session* s : on_token(token)) s->follow_login(token);
}

CK_OBJECT_HANDLE next_object_handle() {
    // The counter is shared by every session manager and thread: the atomic fetch_add gives each
    // caller a distinct handle.
    static std::atomic<CK_OBJECT_HANDLE> counter{first_handle};
    return counter.fetch_add(1);
}

}  // namespace halvesta::pkcs11
