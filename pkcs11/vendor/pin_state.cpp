// The PIN state record and the two ways of unblocking the user PIN.
#include "pkcs11/device_result.h"
#include "pkcs11/pin_buffer.h"
#include "pkcs11/sessions/resolve.h"
#include "pkcs11/sessions/session_mgr.h"
#include "pkcs11/slots/pin_flags.h"
#include "pkcs11/slots/token.h"
#include "pkcs11/slots/token_files.h"
#include "pkcs11/slots/token_mgr.h"
#include "pkcs11/vendor/vendor_ops.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/vexaapi.h"

#include <cstring>

namespace halvesta::pkcs11 {

namespace {

constexpr CK_ULONG pin_min = 8;
constexpr CK_ULONG pin_max = 32;

// The new user PIN: its characters up to the first zero byte, 8 to 32 of them, checked
// before anything reaches the token.
CK_RV check_new_pin(const pin_buffer<64>& pin) {
    return pin.length() < pin_min ? CKR_PIN_LEN_RANGE : CKR_OK;
}

CK_RV ready_for_pins(pkcs11_token& token) {
    uint32_t rc = token.connect();
    if (rc == 0) rc = select_app_dir(token.device());
    return device_rv(rc);
}

}  // namespace

CK_RV get_user_info(module_lists lists, CK_SLOT_ID slot, CK_USER_TYPE user, M_USER_INFO* info) {
    pkcs11_token* token = lists.tokens.find_by_slot(slot);
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    if (info == nullptr) return CKR_OK;
    if (user != CKU_SO && user != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (CK_RV rv = ready_for_pins(*token); rv != CKR_OK) return rv;
    const bool so = user == CKU_SO;
    vexaapi::vexaapi_pin_info pin{};
    const uint32_t rc = vexaapi::vexaapi_get_pin_info(
        token->device(), so ? vexaapi::pin_id_so : vexaapi::pin_id_user, &pin);
    if (rc != 0) return device_rv(rc);

    // The record's flags replace what the token information last said of this PIN.
    const pin_state_flags flags = pin_flags_of(so);
    token->clear_flags(flags.count_low | flags.final_try | flags.locked);
    info->triesLeft = pin.tries;
    info->maxTries = max_tries_of(so, pin);
    info->mustChange = pin.must_change != 0 ? 1 : 0;
    if (pin.tries < info->maxTries) {
        info->countLow = 1;
        token->set_flags(flags.count_low);
    }
    if (pin.tries == 1) {
        info->finalTry = 1;
        token->set_flags(flags.final_try);
    }
    if (pin.tries == 0) {
        info->locked = 1;
        token->set_flags(flags.locked);
    }
    return CKR_OK;
}

// The token checks the SO PIN; no login is needed in the session. A wrong or blocked SO PIN
// reads as such, a lost token as removed: the one PIN-step mapping.
CK_RV unblock_user_pin(const resolved& r, CK_UTF8CHAR_PTR so_pin, CK_ULONG so_pin_length,
                       CK_UTF8CHAR_PTR new_pin, CK_ULONG new_pin_length) {
    if (new_pin_length > pin_max) return CKR_PIN_LEN_RANGE;
    if (so_pin == nullptr || new_pin == nullptr) return CKR_ARGUMENTS_BAD;
    const pin_buffer<64> fresh(new_pin, new_pin_length);
    if (CK_RV rv = check_new_pin(fresh); rv != CKR_OK) return rv;
    // The SO PIN ends at its first zero byte, within its length when one is given. Without a
    // length it is read byte by byte up to its terminator and at most pin_max bytes: nothing
    // beyond the caller's text is touched.
    CK_ULONG so_length = so_pin_length;
    if (so_length == 0) {
        while (so_length < pin_max && so_pin[so_length] != 0) ++so_length;
    }
    const pin_buffer<pin_max + 1> so(so_pin, so_length);
    pkcs11_token& token = *r.token;
    if (CK_RV rv = ready_for_pins(token); rv != CKR_OK) return rv;
    uint32_t tries = 0;
    const uint32_t rc = vexaapi::vexaapi_unblock_pin_with_so(
        token.device(), so.text().data(), so.length(), fresh.text().data(), fresh.length(), &tries);
    token.invalidate_info();
    return rc == 0 ? CKR_OK : pin_step_rv(rc);
}

// The code is the administrator's answer to the token's last challenge; the module only
// passes it on.
CK_RV remote_unblock_pin(const resolved& r, CK_BYTE_PTR code, CK_ULONG code_length,
                         CK_UTF8CHAR_PTR new_pin, CK_ULONG new_pin_length) {
    if (new_pin_length > pin_max) return CKR_PIN_LEN_RANGE;
    if (code == nullptr || new_pin == nullptr) return CKR_ARGUMENTS_BAD;
    const pin_buffer<64> fresh(new_pin, new_pin_length);
    if (CK_RV rv = check_new_pin(fresh); rv != CKR_OK) return rv;
    if (code_length == 0 || code_length > 256) return CKR_ARGUMENTS_BAD;
    pkcs11_token& token = *r.token;
    if (CK_RV rv = ready_for_pins(token); rv != CKR_OK) return rv;
    uint32_t value = 0;
    const uint32_t rc = vexaapi::vexaapi_unblock_pin_with_code(
        token.device(), code, static_cast<uint32_t>(code_length), fresh.text().data(),
        fresh.length(), &value);
    token.invalidate_info();
    return rc == 0 ? CKR_OK : pin_step_rv(rc);
}

}  // namespace halvesta::pkcs11
