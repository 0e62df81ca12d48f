#pragma once
// The one translation of device and token results (0, the device layer's local codes, PC/SC
// errors, token status words) into PKCS#11 results. It stands on the command layer's
// classification (vexaapi/result_class.h): no other file of the module looks at a status word.
// Callers that give a class a meaning of their own (a missing file, a command the token does
// not know) ask the classification before calling this.

#include "pkcs11/cryptoki.h"
#include "vexaapi/result_class.h"

#include <cstdint>

namespace halvesta::pkcs11 {

using vexaapi::classify;
using vexaapi::result_class;

// Any command's result. Only 0 gives CKR_OK; a wrong PIN (63Cx) gives CKR_PIN_INCORRECT, a
// blocked PIN (6983 or 63C0) CKR_PIN_LOCKED, so a PIN verification maps through here too.
CK_RV device_rv(uint32_t rc);

// A PIN proven as a step of something else (the SO PIN of C_InitToken, the old PIN of
// C_SetPIN, the PIN or code of an unblock): a wrong PIN gives CKR_PIN_INCORRECT, a blocked one
// CKR_PIN_LOCKED; every other failure is no PIN fault (a pulled token CKR_DEVICE_REMOVED).
// The class table already says all of that, so it is device_rv under the step's name.
inline CK_RV pin_step_rv(uint32_t rc) {
    return device_rv(rc);
}

// A device authentication ("ExternalAuth" with a device key: before C_SetPIN, C_InitPIN and a
// short C_GenerateRandom, and in formatting, whose only other proof is of the SO PIN it has just
// set). A wrong or blocked device key is the token's state, no PIN of the caller's: it gives
// CKR_DEVICE_ERROR. Every other result maps as device_rv.
CK_RV device_auth_rv(uint32_t rc);

// A private-key decryption on the token ("AsymEnDecrypt"): the token refuses a block whose
// padding does not open (wrong data), which is the caller's ciphertext at fault:
// CKR_ENCRYPTED_DATA_INVALID. Every other result maps as device_rv.
CK_RV token_decrypt_rv(uint32_t rc);

}  // namespace halvesta::pkcs11
