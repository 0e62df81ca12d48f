#pragma once
// One PKCS#11 session: its handle and the slot it was opened on.

#include "pkcs11/cryptoki.h"

namespace halvesta::pkcs11 {

class pkcs11_session {
public:
    pkcs11_session(CK_SESSION_HANDLE handle, CK_SLOT_ID slot_id, CK_FLAGS flags)
        : handle_(handle), slot_id_(slot_id), flags_(flags) {}
    pkcs11_session(const pkcs11_session&) = delete;
    pkcs11_session& operator=(const pkcs11_session&) = delete;
    virtual ~pkcs11_session() = default;

    CK_SESSION_HANDLE handle() const { return handle_; }
    CK_SLOT_ID slot_id() const { return slot_id_; }
    CK_FLAGS flags() const { return flags_; }

private:
    CK_SESSION_HANDLE handle_;
    CK_SLOT_ID slot_id_;
    CK_FLAGS flags_;
};

}  // namespace halvesta::pkcs11
