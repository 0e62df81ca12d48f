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

// What the data of a token's data command (signing, decryption, raw private-key work, the
// token's cipher) stands for.
enum class token_data : uint8_t {
    plain,       // data to sign or encrypt
    ciphertext,  // data to decrypt (a block whose padding does not open)
    number,      // a raw block taken as a number below the modulus: too large is a length
};

// A data command's result: the token refusing its data as wrong (6A80) or of a wrong length
// (6700) is the caller's data at fault, named for the data: plain CKR_DATA_INVALID /
// CKR_DATA_LEN_RANGE, ciphertext CKR_ENCRYPTED_DATA_INVALID / CKR_ENCRYPTED_DATA_LEN_RANGE, a
// number CKR_DATA_LEN_RANGE. Every other result maps as device_rv.
CK_RV data_rv(uint32_t rc, token_data what);

}  // namespace halvesta::pkcs11
