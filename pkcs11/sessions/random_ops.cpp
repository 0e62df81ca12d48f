// Random numbers from the token.
#include "pkcs11/device_result.h"
#include "pkcs11/sessions/session_ops.h"
#include "pkcs11/slots/token.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/vexaapi.h"

#include <algorithm>

namespace halvesta::pkcs11 {

namespace {

// Requests up to this many bytes use the plain challenge command, which needs device
// authentication first; longer ones use the extended command without it.
constexpr CK_ULONG short_random_max = 32;  // one challenge, after device authentication
constexpr CK_ULONG random_piece = 1024;

}  // namespace

CK_RV generate_random(const resolved& r, CK_BYTE_PTR out, CK_ULONG length) {
    return token_random(*r.token, out, length);
}

CK_RV token_random(pkcs11_token& token, CK_BYTE_PTR out, CK_ULONG length) {
    // Zero bytes succeed before `out` is checked, so a null buffer is accepted then.
    if (length == 0) return CKR_OK;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    device::device_base* device = token.device();

    if (length <= short_random_max) {
        if (uint32_t rc = vexaapi::vexaapi_device_auth(device, vexaapi::device_key_id_user_admin);
            rc != 0) {
            return device_auth_rv(rc);
        }
        return device_rv(
            vexaapi::vexaapi_get_challenge(device, static_cast<uint32_t>(length), out));
    }
    // Longer requests are read in pieces of at most random_piece bytes: 2500 bytes take 1024, 1024
    // and 452. A failing piece returns at once, with the earlier pieces already written to `out`.
    for (CK_ULONG done = 0; done < length;) {
        const auto piece = static_cast<uint32_t>(std::min(length - done, random_piece));
        if (uint32_t rc = vexaapi::vexaapi_get_challenge_ext(device, piece, out + done); rc != 0) {
            return device_rv(rc);
        }
        done += piece;
    }
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
