/*
 * Answers the slot, token and mechanism queries from the token manager. token_in_slot resolves a
 * slot id to its token, and mechanism questions go to that token's list. The slot list gives
 * either the fixed slots, numbered from 0, or the ids of the tokens present, and it refreshes the
 * manager from the device port only when it holds no token. Token information is refreshed from
 * the card on each call.
 */
#include "pkcs11/slots/slot_ops.h"

#include "pkcs11/device_result.h"
#include "pkcs11/slots/token_format.h"
#include "pkcs11/slots/token_mgr.h"
#include "pkcs11/text_field.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace halvesta::pkcs11 {

namespace {

constexpr auto not_found_retry = std::chrono::milliseconds(300);

}  // namespace

CK_RV get_slot_list(pkcs11_token_mgr& tokens, device_port& port, CK_BBOOL token_present,
                    CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // A manager that already holds tokens is answered as it stands, without asking the device
    // port.
    if (tokens.count() == 0) tokens.refresh(port);

    // Every answer sets the count: a caller that passed a larger buffer reads only the ids
    // written.
    if (token_present == CK_FALSE) {
        // The capacity is read before *count is overwritten. With list null, the count alone is
        // the answer.
        const bool fits = *count >= fixed_slot_count;
        *count = fixed_slot_count;
        if (list == nullptr) return CKR_OK;
        if (!fits) return CKR_BUFFER_TOO_SMALL;
        // Ids are simply 0 to fixed_slot_count minus 1, whether or not a token sits in each slot.
        for (CK_ULONG i = 0; i < fixed_slot_count; ++i) list[i] = i;
        return CKR_OK;
    }

    const auto present = static_cast<CK_ULONG>(tokens.count());
    if (list == nullptr) {
        *count = present;
        return CKR_OK;
    }
    // E.g. two tokens and *count 1: stores 2, returns CKR_BUFFER_TOO_SMALL and writes no id.
    if (*count < present) {
        *count = present;
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = present;
    CK_SLOT_ID_PTR out = list;
    // Written in the manager's list order; each id is the token's own slot id, not its position in
    // the list.
    tokens.tokens().for_each(
        [&out](const pkcs11_token& t) { *out++ = static_cast<CK_SLOT_ID>(t.slot_id()); });
    return CKR_OK;
}

// A fixed slot is described with or without a token; any other id only while its token is in.
CK_RV get_slot_info(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_token* token = nullptr;
    // Only CKR_SLOT_ID_INVALID stops here. Otherwise the slot is described, and CKF_TOKEN_PRESENT
    // depends only on whether a token was set.
    if (CK_RV rv = tokens.token_in_slot(slot, token); rv == CKR_SLOT_ID_INVALID) {
        return rv;
    }
    char description[80];
    // snprintf truncates to the 80-byte buffer; %lu matches CK_SLOT_ID, an unsigned long. Slot 3
    // gives "Virtual Slot 3", which set_padded then pads.
    std::snprintf(description, sizeof description, "Virtual Slot %lu", slot);
    set_padded(info->slotDescription, description);
    set_padded(info->manufacturerID, "Quorvex");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (token != nullptr) info->flags |= CKF_TOKEN_PRESENT;
    info->hardwareVersion = {5, 0};
    info->firmwareVersion = {3, 12};
    return CKR_OK;
}

// The information is copied out whatever the refresh gave; a token that reported a missing
// file is given one more chance after a pause.
CK_RV get_token_info(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_token* token = nullptr;
    if (CK_RV rv = tokens.token_in_slot(slot, token); rv != CKR_OK) return rv;
    // The information is copied even when the refresh fails, so the caller gets the held values
    // along with device_rv's error.
    uint32_t rc = token->refresh_info();
    *info = token->info();
    if (vexaapi::is_not_found(rc)) {
        std::this_thread::sleep_for(not_found_retry);
        // After the pause, the token is found again by slot rather than through the earlier
        // pointer. If no token is in the slot, the answer is CKR_DEVICE_REMOVED, and info keeps
        // the first refresh's values.
        token = tokens.find_by_slot(slot);
        if (token == nullptr) return CKR_DEVICE_REMOVED;
        rc = token->refresh_info();
        *info = token->info();
    }
    return device_rv(rc);
}

CK_RV init_token(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin,
                 CK_ULONG pin_length, CK_UTF8CHAR_PTR label) {
    pkcs11_token* token = nullptr;
    if (CK_RV rv = tokens.token_in_slot(slot, token); rv != CKR_OK) return rv;
    if (pin == nullptr || label == nullptr) return CKR_ARGUMENTS_BAD;
    // The count comes from the token's session_opened and session_closed. Any open session,
    // read-only or not, blocks initialization.
    if (token->info().ulSessionCount > 0) return CKR_SESSION_EXISTS;
    return initialize_token(*token, pin, pin_length, label);
}

CK_RV get_mechanism_list(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                         CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_token* token = nullptr;
    if (CK_RV rv = tokens.token_in_slot(slot, token); rv != CKR_OK) return rv;
    return token->mechanisms().get_list(list, count);
}

CK_RV get_mechanism_info(pkcs11_token_mgr& tokens, CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                         CK_MECHANISM_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_token* token = nullptr;
    // A fixed slot with no token gets token_in_slot's failure; the mechanism list needs a token.
    if (CK_RV rv = tokens.token_in_slot(slot, token); rv != CKR_OK) return rv;
    return token->mechanisms().get_info(type, info);
}

}  // namespace halvesta::pkcs11
