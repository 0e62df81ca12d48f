#include "pkcs11/slots/slot_ops.h"

#include "pkcs11/core.h"
#include "pkcs11/device_result.h"
#include "pkcs11/text_field.h"
#include "pkcs11/slots/token_format.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace halvesta::pkcs11 {

namespace {

// Without a token, the slot list offers these slot ids.
constexpr CK_ULONG virtual_slots = 4;
constexpr auto not_found_retry = std::chrono::milliseconds(300);

}  // namespace

CK_RV get_slot_list(Pkcs11Core& core, CK_BBOOL token_present, CK_SLOT_ID_PTR list,
                    CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_token_mgr& tokens = core.token_mgr();
    if (tokens.count() == 0) {
        tokens.refresh(core.port());
        core.pending_slot_event = no_event;
        if (tokens.count() != 0) core.ensure_slot_monitor();
    }

    if (token_present == CK_FALSE) {
        if (list == nullptr) {
            *count = virtual_slots;
            return CKR_OK;
        }
        if (*count < virtual_slots) {
            *count = virtual_slots;
            return CKR_BUFFER_TOO_SMALL;
        }
        for (CK_ULONG i = 0; i < virtual_slots; ++i) list[i] = i;
        return CKR_OK;
    }

    const auto present = static_cast<CK_ULONG>(tokens.count());
    if (list == nullptr) {
        *count = present;
        return CKR_OK;
    }
    if (*count < present) {
        *count = present;
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = present;
    CK_SLOT_ID_PTR out = list;
    tokens.tokens().for_each([&out](const pkcs11_token& t) {
        *out++ = static_cast<CK_SLOT_ID>(t.slot_id());
    });
    return CKR_OK;
}

CK_RV get_slot_info(Pkcs11Core& core, CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    char description[80];
    std::snprintf(description, sizeof description, "Virtual Slot %lu", slot);
    set_padded(info->slotDescription, description);
    set_padded(info->manufacturerID, "Quorvex");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (core.token_mgr().find_by_slot(slot) != nullptr) info->flags |= CKF_TOKEN_PRESENT;
    info->hardwareVersion = {5, 0};
    info->firmwareVersion = {3, 12};
    return CKR_OK;
}

// The information is copied out whatever the refresh gave; a token that reported a missing
// file is given one more chance after a pause.
CK_RV get_token_info(Pkcs11Core& core, CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_token* token = core.token_mgr().find_by_slot(slot);
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    uint32_t rc = token->refresh_info();
    *info = token->info();
    if (vexaapi::is_not_found(rc)) {
        std::this_thread::sleep_for(not_found_retry);
        token = core.token_mgr().find_by_slot(slot);
        if (token == nullptr) return CKR_DEVICE_REMOVED;
        rc = token->refresh_info();
        *info = token->info();
    }
    return device_rv(rc);
}

CK_RV init_token(Pkcs11Core& core, CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pin_length,
                 CK_UTF8CHAR_PTR label) {
    pkcs11_token* token = core.token_mgr().find_by_slot(slot);
    if (token == nullptr) return CKR_SLOT_ID_INVALID;
    if (pin == nullptr || label == nullptr) return CKR_ARGUMENTS_BAD;
    if (token->info().ulSessionCount > 0) return CKR_SESSION_EXISTS;
    return initialize_token(*token, pin, pin_length, label);
}

CK_RV get_mechanism_list(Pkcs11Core& core, CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                         CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    const pkcs11_token* token = core.token_mgr().find_by_slot(slot);
    if (token == nullptr) return CKR_SLOT_ID_INVALID;
    return token->mechanisms().get_list(list, count);
}

CK_RV get_mechanism_info(Pkcs11Core& core, CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                         CK_MECHANISM_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const pkcs11_token* token = core.token_mgr().find_by_slot(slot);
    if (token == nullptr) return CKR_SLOT_ID_INVALID;
    return token->mechanisms().get_info(type, info);
}

}  // namespace halvesta::pkcs11
