#pragma once
// Formatting a token from a format parameter record (C_InitToken builds one from a template,
// the vendor formatting function takes the caller's), and C_InitToken's own steps around it.

#include "pkcs11/cryptoki.h"
#include "pkcs11/vendor_api.h"

#include <string_view>

namespace halvesta::pkcs11 {

class pkcs11_token;

// The record C_InitToken formats with: the template with the caller's label (32 blank-padded
// bytes, or fewer up to a NUL) and SO PIN.
M_FORMAT_PARAMS init_token_record(const CK_UTF8CHAR* label, const CK_UTF8CHAR* so_pin,
                                  CK_ULONG so_pin_length);

// CKR_PIN_LEN_RANGE unless both PINs of the record have 8 to 32 characters.
CK_RV check_format_record(const M_FORMAT_PARAMS& record);

// Checks the record before anything on the token is touched, then formats the token and
// creates the object index files. The token's cached objects and information are dropped.
CK_RV format_token(pkcs11_token& token, const M_FORMAT_PARAMS& record);

// C_InitToken on a token without sessions: an initialized token must be given its SO PIN.
CK_RV initialize_token(pkcs11_token& token, const CK_UTF8CHAR* so_pin, CK_ULONG so_pin_length,
                       const CK_UTF8CHAR* label);

// Writes the token label (at most 32 characters); needs a verified PIN on the token.
CK_RV write_label(pkcs11_token& token, std::string_view label);

}  // namespace halvesta::pkcs11
