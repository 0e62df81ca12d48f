// Login, logout and the PIN functions.
#include "pkcs11/device_result.h"
#include "pkcs11/pin_buffer.h"
#include "pkcs11/sessions/session_mgr.h"
#include "pkcs11/sessions/session_ops.h"
#include "pkcs11/slots/token_files.h"
#include "pkcs11/slots/token_mgr.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/vexaapi.h"

#include <array>
#include <optional>

namespace halvesta::pkcs11 {

namespace {

constexpr CK_ULONG pin_min = 8;
constexpr CK_ULONG pin_max = 32;

bool pin_length_ok(CK_ULONG length) {
    return length >= pin_min && length <= pin_max;
}

// The PINs live in the card application directory's parent; naming them from anywhere else
// (the MF after a reset) would reach the MF's device keys, which share their ids.
uint32_t ready_for_pins(pkcs11_token& token) {
    if (uint32_t rc = token.connect(); rc != 0) return rc;
    return select_app_dir(token.device());
}

// The checks before a PIN is sent. The user PIN is initialized exactly when the card
// application directory exists (what CKF_USER_PIN_INITIALIZED of the token information says):
// a user login selects that directory, which the PIN commands need first anyway, and keeps
// the result in `ready`, rather than reading the whole token information for one flag.
CK_RV login_prechecks(pkcs11_token& token, CK_USER_TYPE user, std::optional<uint32_t>& ready) {
    const login_state login = token.login();
    if (user == CKU_USER) {
        ready = ready_for_pins(token);
        if (vexaapi::is_not_found(*ready)) return CKR_USER_PIN_NOT_INITIALIZED;
        if (login == login_state::security_officer) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (login == login_state::user) return CKR_USER_ALREADY_LOGGED_IN;
    } else if (user == CKU_SO) {
        if (token.read_only_session_open()) return CKR_SESSION_READ_ONLY_EXISTS;
        if (login == login_state::user) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (login == login_state::security_officer) return CKR_USER_ALREADY_LOGGED_IN;
    } else if (user == CKU_CONTEXT_SPECIFIC) {
        // Proving the user PIN again is for a user who is logged in: verified for nobody, it
        // would leave the token user-verified for every process while this one records nobody.
        if (login != login_state::user) return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

}  // namespace

CK_RV check_login_arguments(CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length) {
    if (user > CKU_CONTEXT_SPECIFIC) return CKR_USER_TYPE_INVALID;
    if (pin == nullptr && pin_length != 0) return CKR_USER_TYPE_INVALID;
    if (pin_length > pin_max) return CKR_PIN_LEN_RANGE;
    return CKR_OK;
}

// A context-specific login proves the user PIN again for one operation of a logged-in user:
// it leaves the token's login as it was.
CK_RV login(module_lists lists, const resolved& r, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
            CK_ULONG pin_length) {
    pkcs11_token& token = *r.token;
    std::optional<uint32_t> ready;
    if (CK_RV rv = login_prechecks(token, user, ready); rv != CKR_OK) return rv;

    const pin_buffer<256> text(pin, pin_length);
    const uint8_t pin_id = user == CKU_SO ? vexaapi::pin_id_so : vexaapi::pin_id_user;
    uint32_t rc = ready ? *ready : ready_for_pins(token);
    if (rc == 0) {
        uint32_t tries = 0;
        rc = vexaapi::vexaapi_verify_pin_text(token.device(), pin_id, text.text().data(),
                                              text.length(), &tries);
    }
    // Only success logs anyone in: a wrong or blocked PIN, any other status and any transport
    // failure leave the login as it was. Either way the PIN's counter may have moved, so the
    // token information's PIN flags are read again when next asked for.
    const CK_RV rv = device_rv(rc);
    token.invalidate_info();
    if (rv == CKR_OK && user != CKU_CONTEXT_SPECIFIC) {
        token.set_login(user == CKU_SO ? login_state::security_officer : login_state::user);
    }
    // Only the user's PIN is held (sessions/relogin.h), the one just proven; an SO login lasts
    // as long as the token's own state.
    if (rv == CKR_OK && user != CKU_SO) token.hold_pin(text.text());
    lists.sessions.follow_login(token);
    return rv;
}

bool pin_verified_on_token(const pkcs11_token& token) {
    if (token.device() == nullptr) return false;
    protocol::security_state_block state;
    return read_block(token.device(), state) == 0 && state.pin_state != 0;
}

// Other processes share the token's security state, so the token is asked whether anyone is
// logged in rather than this process's record.
CK_RV logout(module_lists lists, const resolved& r) {
    pkcs11_token& token = *r.token;
    const bool verified = pin_verified_on_token(token);
    log_out(lists, token);
    return verified ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CK_RV set_pin(const resolved& r, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_length,
              CK_UTF8CHAR_PTR new_pin, CK_ULONG new_length) {
    const CK_STATE state = r.session->state();
    if (state != CKS_RW_PUBLIC_SESSION && state != CKS_RW_USER_FUNCTIONS &&
        state != CKS_RW_SO_FUNCTIONS) {
        return CKR_SESSION_READ_ONLY;
    }
    if (!pin_length_ok(old_length) || !pin_length_ok(new_length)) return CKR_PIN_LEN_RANGE;
    if (old_pin == nullptr || new_pin == nullptr) return CKR_ARGUMENTS_BAD;

    const bool so = state == CKS_RW_SO_FUNCTIONS;
    const pin_buffer<64> old_text(old_pin, old_length);
    const pin_buffer<64> new_text(new_pin, new_length);
    pkcs11_token& token = *r.token;
    uint32_t rc = token.connect();
    if (rc == 0) {
        rc = vexaapi::vexaapi_device_auth(token.device(), vexaapi::device_key_id_user_admin);
        if (rc != 0) return device_auth_rv(rc);
    }
    if (rc == 0) rc = select_app_dir(token.device());
    if (rc == 0) {
        uint32_t tries = 0;
        rc = vexaapi::vexaapi_change_pin_text(
            token.device(), so ? vexaapi::pin_id_so : vexaapi::pin_id_user, old_text.text().data(),
            old_text.length(), new_text.text().data(), new_text.length(), &tries);
    }
    if (rc == 0) {
        if (so) token.set_login(login_state::security_officer);
        // A held user PIN follows its change, so that proving it again never costs a try.
        if (!so && token.login() == login_state::user) token.hold_pin(new_text.text());
        token.invalidate_info();  // the must-change mark may have gone
        return CKR_OK;
    }
    return pin_step_rv(rc);
}

// The new user PIN must fit the token's PIN length range: a shorter or longer one could
// never be given as the old PIN of a change.
CK_RV init_pin(const resolved& r, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length) {
    if (r.session->state() != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    if (!pin_length_ok(pin_length)) return CKR_PIN_LEN_RANGE;
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;

    const pin_buffer<64> text(pin, pin_length);
    pkcs11_token& token = *r.token;
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    if (uint32_t rc =
            vexaapi::vexaapi_device_auth(token.device(), vexaapi::device_key_id_user_admin);
        rc != 0) {
        return device_auth_rv(rc);
    }
    if (uint32_t rc = select_app_dir(token.device()); rc != 0) return device_rv(rc);
    const uint32_t rc =
        vexaapi::vexaapi_set_user_pin(token.device(), text.text().data(), text.length());
    if (rc != 0) return device_rv(rc);
    token.set_flags(CKF_USER_PIN_INITIALIZED);
    token.invalidate_info();
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
