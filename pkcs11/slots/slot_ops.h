#pragma once
// The work of the slot, token and mechanism functions, called by the entry points under the
// module lock.

#include "pkcs11/cryptoki.h"

namespace halvesta::pkcs11 {

class device_port;
class pkcs11_token_mgr;

CK_RV get_slot_list(pkcs11_token_mgr& tokens, device_port& port, CK_BBOOL token_present,
                    CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV get_slot_info(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV get_token_info(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV init_token(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin,
                 CK_ULONG pin_length, CK_UTF8CHAR_PTR label);
CK_RV get_mechanism_list(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                         CK_ULONG_PTR count);
CK_RV get_mechanism_info(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                         CK_MECHANISM_INFO_PTR info);

}  // namespace halvesta::pkcs11
