#pragma once
// The static function lists handed out by C_GetFunctionList and M_GetExtFunctionList.

#include "pkcs11/cryptoki.h"
#include "pkcs11/vendor_api.h"

namespace halvesta::pkcs11 {

extern CK_FUNCTION_LIST standard_function_list;
extern M_FUNCTION_LIST vendor_function_list;

}  // namespace halvesta::pkcs11
