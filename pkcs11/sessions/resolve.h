#pragma once
// Resolution of a call to its session and the token of the session's slot.

#include "pkcs11/cryptoki.h"

namespace halvesta::pkcs11 {

class pkcs11_session;
class pkcs11_session_mgr;
class pkcs11_token;
class pkcs11_token_mgr;

// The two lists the session functions work on, handed down by the module's core.
struct module_lists {
    pkcs11_token_mgr& tokens;
    pkcs11_session_mgr& sessions;
};

struct resolved {
    pkcs11_session* session = nullptr;
    pkcs11_token* token = nullptr;
};

// The token object the session was opened on, if it is still in the list.
pkcs11_token* token_of(module_lists lists, const pkcs11_session& session);

// The first session with `handle` (none: CKR_SESSION_HANDLE_INVALID), then the token holding
// its slot (none, the token was removed: CKR_DEVICE_REMOVED).
CK_RV resolve_session(module_lists lists, CK_SESSION_HANDLE handle, resolved& out);

}  // namespace halvesta::pkcs11
