// The token as a whole: label, formatting, reloading its objects, the extended information,
// and the login state shared with other processes.
#include "pkcs11/device_result.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/sessions/relogin.h"
#include "pkcs11/sessions/session_mgr.h"
#include "pkcs11/sessions/session_ops.h"
#include "pkcs11/slots/token.h"
#include "pkcs11/slots/token_files.h"
#include "pkcs11/slots/token_format.h"
#include "pkcs11/slots/token_mgr.h"
#include "pkcs11/vendor/vendor_ops.h"
#include "vexaapi/vexaapi.h"

#include <cstring>
#include <string_view>

namespace halvesta::pkcs11 {

namespace {

constexpr std::size_t label_max = 32;

}  // namespace

CK_RV set_token_label(const resolved& r, CK_UTF8CHAR_PTR label) {
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    const auto* text = reinterpret_cast<const char*>(label);
    const std::string_view given(text, strnlen(text, label_max));
    // The token keeps no empty label; one blank reads as no label (the field is blank-padded).
    return write_label(*r.token, given.empty() ? std::string_view(" ") : given);
}

// Any open session may format its token (the token asks for its device key, not a PIN). The
// SO that formatting leaves verified is cleared again, and nobody is logged in afterwards.
CK_RV format_with_record(module_lists lists, const resolved& r, const M_FORMAT_PARAMS* record) {
    if (record == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_token& token = *r.token;
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    CK_RV rv = format_token(token, *record);
    if (rv == CKR_OK) {
        rv = write_label(token, std::string_view(record->label, strnlen(record->label, label_max)));
    }
    if (token.device() != nullptr) vexaapi::vexaapi_clear_secure_state(token.device(), 0, 0);
    token.set_login(login_state::nobody);
    lists.sessions.follow_login(token);
    return rv;
}

CK_RV reload_objects(const resolved& r) {
    pkcs11_token& token = *r.token;
    token.invalidate_info();
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    objects_of(token).reload();
    return CKR_OK;
}

CK_RV get_token_ext_info(module_lists lists, CK_SLOT_ID slot, CK_BYTE_PTR out) {
    pkcs11_token* token = lists.tokens.find_by_slot(slot);
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if (uint32_t rc = token->connect(); rc != 0) return device_rv(rc);
    protocol::versions_block versions;
    if (uint32_t rc = read_block(token->device(), versions); rc != 0) return device_rv(rc);
    const auto bytes = versions.encode();
    out[0] = bytes[4];
    out[1] = bytes[5];
    return CKR_OK;
}

CK_RV check_user_login(const resolved& r) {
    if (uint32_t rc = r.token->connect(); rc != 0) return device_rv(rc);
    return pin_verified_for_write(*r.token) ? CKR_OK : CKR_SESSION_READ_ONLY;
}

// Lets a session of this process act for a user whom another process logged in on the
// token. The token must say a PIN is verified: a session never gains the user's access
// while nobody is logged in. The private objects are read from then on (until this
// application logs out); the session sees them while it keeps the user's state.
CK_RV update_session_state(module_lists lists, CK_SESSION_HANDLE handle) {
    resolved r;
    if (CK_RV rv = resolve_session(lists, handle, r); rv != CKR_OK) return rv;
    if (uint32_t rc = r.token->connect(); rc != 0) return device_rv(rc);
    if (!pin_verified_on_token(*r.token)) return CKR_USER_NOT_LOGGED_IN;
    r.session->set_state(r.session->read_write() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS);
    objects_of(*r.token).adopt_login();
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
