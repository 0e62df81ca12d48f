#pragma once
// The work of the session, login and random-number functions, called by the entry points
// under the module lock with the session and its token resolved (or a slot id).

#include "pkcs11/cryptoki.h"
#include "pkcs11/sessions/resolve.h"

namespace halvesta::pkcs11 {

class pkcs11_token;

CK_RV open_session(module_lists lists, CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                   CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out);
CK_RV close_session(module_lists lists, CK_SESSION_HANDLE handle);
CK_RV close_all_sessions(module_lists lists, CK_SLOT_ID slot);
CK_RV get_session_info(const resolved& r, CK_SESSION_INFO_PTR info);

// Clears the token's security state, forgets the login and what was loaded under it, and
// gives the token's sessions their public states.
void log_out(module_lists lists, pkcs11_token& token);

// Asks the token whether a PIN is verified on it (by any process): its security state.
bool pin_verified_on_token(const pkcs11_token& token);

CK_RV login(module_lists lists, const resolved& r, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
            CK_ULONG pin_length);
CK_RV logout(module_lists lists, const resolved& r);
CK_RV set_pin(const resolved& r, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_length,
              CK_UTF8CHAR_PTR new_pin, CK_ULONG new_length);
CK_RV init_pin(const resolved& r, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length);

CK_RV generate_random(const resolved& r, CK_BYTE_PTR out, CK_ULONG length);
// The same random bytes for a caller that has the token but no session (new secret keys).
CK_RV token_random(pkcs11_token& token, CK_BYTE_PTR out, CK_ULONG length);

// Argument checks made before the session is looked up.
CK_RV check_login_arguments(CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length);

}  // namespace halvesta::pkcs11
