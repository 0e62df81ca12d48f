// Slot and token management entry points.
#include "pkcs11/entry.h"
#include "pkcs11/slots/slot_ops.h"

using namespace halvesta::pkcs11;

// With a null pSlotList, PKCS#11 callers ask only for the count in *pulCount. That check is left
// to get_slot_list.
HALVESTA_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                    CK_ULONG_PTR pulCount) {
    trace::detail([&](trace::line& l) {
        l.number("tokenPresent", tokenPresent).output("count", pSlotList, pulCount);
    });
    return with_slots([&](Pkcs11Core& core) {
        // get_slot_list is the only slot call here that receives the device port as well as the
        // token manager.
        return get_slot_list(core.token_mgr(), core.port(), tokenPresent, pSlotList, pulCount);
    });
}

// pInfo is passed on unchecked, as in C_GetTokenInfo.
HALVESTA_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    trace::detail([&](trace::line& l) { l.number("slot", slotID); });
    return with_slots(
        [&](Pkcs11Core& core) { return get_slot_info(core.token_mgr(), slotID, pInfo); });
}

HALVESTA_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    trace::detail([&](trace::line& l) { l.number("slot", slotID); });
    return with_slots(
        [&](Pkcs11Core& core) { return get_token_info(core.token_mgr(), slotID, pInfo); });
}

// The list and count pointers follow the same two-call pattern as C_GetSlotList.
HALVESTA_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                         CK_ULONG_PTR pulCount) {
    trace::detail([&](trace::line& l) {
        l.number("slot", slotID).output("count", pMechanismList, pulCount);
    });
    return with_slots([&](Pkcs11Core& core) {
        return get_mechanism_list(core.token_mgr(), slotID, pMechanismList, pulCount);
    });
}

HALVESTA_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                         CK_MECHANISM_INFO_PTR pInfo) {
    // The mechanism type is traced through its own formatter rather than as a plain number.
    trace::detail([&](trace::line& l) { l.number("slot", slotID).mechanism_type(type); });
    return with_slots([&](Pkcs11Core& core) {
        return get_mechanism_info(core.token_mgr(), slotID, type, pInfo);
    });
}

HALVESTA_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                  CK_UTF8CHAR_PTR pLabel) {
    // The trace holds the SO PIN length only. Neither the PIN nor pLabel is traced.
    trace::detail([&](trace::line& l) { l.number("slot", slotID).length("soPinLen", ulPinLen); });
    return with_slots([&](Pkcs11Core& core) {
        return init_token(core.token_mgr(), slotID, pPin, ulPinLen, pLabel);
    });
}

// Takes no lock while it waits; only the taking of an event runs under the module lock.
HALVESTA_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    trace::detail([&](trace::line& l) { l.hex("flags", flags).output("slot", pSlot, pSlot); });
    // module::wait_for_slot_event accepts flags of 0 or CKF_DONT_BLOCK. With CKF_DONT_BLOCK and no
    // pending event it returns CKR_NO_EVENT. A C_Finalize during a blocking wait changes the
    // finalize epoch, so the wait ends with CKR_CRYPTOKI_NOT_INITIALIZED. The unnamed reserved
    // argument is ignored.
    return guarded([&] { return module::instance().wait_for_slot_event(flags, pSlot); });
}
