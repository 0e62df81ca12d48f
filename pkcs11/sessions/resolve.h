#pragma once
// Resolution of a call to its session and the token of the session's slot.

#include "pkcs11/cryptoki.h"

namespace halvesta::pkcs11 {

class Pkcs11Core;
class pkcs11_session;
class pkcs11_token;

struct resolved {
    pkcs11_session* session = nullptr;
    pkcs11_token* token = nullptr;
};

// The token object the session was opened on, if it is still in the list.
pkcs11_token* token_of(Pkcs11Core& core, const pkcs11_session& session);

// The first session with `handle` (none: CKR_SESSION_HANDLE_INVALID), then the token holding
// its slot (none, the token was removed: CKR_DEVICE_REMOVED).
CK_RV resolve_session(Pkcs11Core& core, CK_SESSION_HANDLE handle, resolved& out);

}  // namespace halvesta::pkcs11
