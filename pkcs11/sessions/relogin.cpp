#include "pkcs11/sessions/relogin.h"

#include "pkcs11/sessions/session_ops.h"
#include "pkcs11/slots/token.h"
#include "pkcs11/slots/token_files.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/result_class.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::pkcs11 {

namespace {

using vexaapi::classify;
using vexaapi::result_class;

// Forgets this process's user login without touching the token's state (which holds no
// proof of it now): set_login wipes the held PIN.
void forget_login(pkcs11_token& token) {
    token.set_login(login_state::nobody);
    if (token.objects() != nullptr) token.objects()->drop_private();
}

// One proof of the held PIN. True when the user is verified again.
bool prove_again(pkcs11_token& token) {
    const std::span<const uint8_t> pin = token.held_pin();
    if (pin.empty()) {
        forget_login(token);
        return false;
    }
    uint32_t rc = token.connect();
    // PINs are named from the card application directory (after a reset the MF is current,
    // whose ids are the device keys).
    if (rc == 0) rc = select_app_dir(token.device());
    // A proof that could block the PIN (one try left) is not made: the held PIN may be one that
    // another application has changed since.
    vexaapi::vexaapi_pin_info state{};
    if (rc == 0 &&
        vexaapi::vexaapi_get_pin_info(token.device(), vexaapi::pin_id_user, &state) == 0 &&
        state.tries <= 1) {
        forget_login(token);
        return false;
    }
    uint32_t tries = 0;
    if (rc == 0)
        rc = vexaapi::vexaapi_verify_pin_text(token.device(), vexaapi::pin_id_user, pin.data(),
                                              static_cast<uint32_t>(pin.size()), &tries);
    token.invalidate_info();  // the PIN's counter may have moved
    if (rc == 0) return true;
    if (classify(rc).kind != result_class::card_removed) forget_login(token);
    return false;
}

}  // namespace

uint32_t keeping_login(pkcs11_token& token, const std::function<uint32_t()>& command) {
    const uint32_t rc = command();
    if (classify(rc).kind != result_class::not_logged_in || !prove_login_again(token)) return rc;
    return command();
}

bool prove_login_again(pkcs11_token& token) {
    return token.login() == login_state::user && prove_again(token);
}

bool ensure_login(pkcs11_token& token) {
    if (token.login() != login_state::user || token.device() == nullptr) return true;
    if (pin_verified_on_token(token)) return true;
    // A token that went away keeps the login; the write then fails on its own.
    return prove_again(token) || token.login() == login_state::user;
}

bool pin_verified_for_write(pkcs11_token& token) {
    if (token.login() == login_state::user && token.device() != nullptr) return ensure_login(token);
    return pin_verified_on_token(token);
}

}  // namespace halvesta::pkcs11
