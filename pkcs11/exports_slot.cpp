// Slot and token management entry points.
#include "pkcs11/entry.h"

using namespace halvesta::pkcs11;

HALVESTA_EXPORT CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) {
    return with_core(not_built_core);
}

HALVESTA_EXPORT CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return with_core(not_built_core);
}

// Takes no lock while it waits; only the taking of an event runs under the module lock.
HALVESTA_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    return guarded([&] { return module::instance().wait_for_slot_event(flags, pSlot); });
}
