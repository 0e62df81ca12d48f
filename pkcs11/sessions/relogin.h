#pragma once
// Keeping this process's user login when another process clears the token's security state
// (its C_Logout or C_Finalize, a failed PIN try, a reset of the card). The token keeps one
// security state for every process; this process holds the PIN of its own user login in
// locked memory (pkcs11_token::hold_pin) and proves it once more when a command is refused for
// want of it. docs/login.md gives the reasoning.

#include <cstdint>
#include <functional>

namespace halvesta::pkcs11 {

class pkcs11_token;

// Runs a token command. When the token answers that its security state does not allow it and
// this process has its user logged in, the held PIN is proven once and the command runs once
// more. A proof that fails for any reason but a lost token (a PIN changed elsewhere, a blocked
// PIN, a token formatted elsewhere) is never tried again: this process's user is logged out
// (the token's login and the held PIN are forgotten, private objects dropped; the sessions
// take their public states at their next call) and the first answer stands. No proof is made
// when the token reports one try left (a wrong held PIN would block the PIN): the user is
// logged out the same way.
uint32_t keeping_login(pkcs11_token& token, const std::function<uint32_t()>& command);

// The proof alone, for callers that retry by themselves (reads of private objects): true when
// this process has its user logged in and the held PIN was proven again; a failed proof ends
// the login as above.
bool prove_login_again(pkcs11_token& token);

// Before a write of stored objects (keys, certificates and their containers need a verified
// PIN on the token, and private objects were allowed under this process's login): when
// this process has its user logged in and the token says no PIN is verified, the held PIN is
// proven once. One exchange with the token while a user is logged in, none otherwise. False
// when the proof failed: the login the write was allowed under has ended, so it is not made.
bool ensure_login(pkcs11_token& token);

// Whether a write that needs a verified PIN may go ahead: with this process's user logged in,
// as ensure_login (the held PIN proven again when another process cleared the token's
// state); otherwise whether the token says another process's PIN is verified.
bool pin_verified_for_write(pkcs11_token& token);

}  // namespace halvesta::pkcs11
