#pragma once
// The work of the M_* vendor functions, called by their entry points under the module lock.

#include "pkcs11/cryptoki.h"
#include "pkcs11/sessions/resolve.h"
#include "pkcs11/vendor_api.h"

namespace halvesta::pkcs11 {

// PIN state and unblocking.
CK_RV get_user_info(module_lists lists, CK_SLOT_ID slot, CK_USER_TYPE user, M_USER_INFO* info);
CK_RV unblock_user_pin(const resolved& r, CK_UTF8CHAR_PTR so_pin, CK_ULONG so_pin_length,
                       CK_UTF8CHAR_PTR new_pin, CK_ULONG new_pin_length);
CK_RV remote_unblock_pin(const resolved& r, CK_BYTE_PTR code, CK_ULONG code_length,
                         CK_UTF8CHAR_PTR new_pin, CK_ULONG new_pin_length);

// The token as a whole.
CK_RV set_token_label(const resolved& r, CK_UTF8CHAR_PTR label);
CK_RV format_with_record(module_lists lists, const resolved& r, const M_FORMAT_PARAMS* record);
CK_RV reload_objects(const resolved& r);
CK_RV get_token_ext_info(module_lists lists, CK_SLOT_ID slot, CK_BYTE_PTR out);

// Key containers.
CK_RV create_container(const resolved& r, CK_CHAR_PTR name);
CK_RV delete_container(const resolved& r, CK_CHAR_PTR name);
CK_RV enum_containers(const resolved& r, CK_BYTE_PTR out, CK_ULONG_PTR length);
CK_RV container_info(const resolved& r, CK_CHAR_PTR name, CK_ULONG_PTR signature_bits,
                     CK_ULONG_PTR exchange_bits, CK_BYTE_PTR signature_cert,
                     CK_BYTE_PTR exchange_cert);

// The login state shared with other processes.
CK_RV check_user_login(const resolved& r);
CK_RV update_session_state(module_lists lists, CK_SESSION_HANDLE session);

}  // namespace halvesta::pkcs11
