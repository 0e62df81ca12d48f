// The refresh of a token's CK_TOKEN_INFO from the token.
#include "pkcs11/slots/token.h"

#include "pkcs11/slots/pin_flags.h"

#include "cardfs/file_io.h"
#include "pkcs11/slots/token_files.h"
#include "pkcs11/text_field.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/result_class.h"
#include "vexaapi/vexaapi.h"

#include <array>
#include <utility>

namespace halvesta::pkcs11 {

namespace {

constexpr CK_FLAGS pin_flags =
    CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW |
    CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED |
    CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED;

constexpr uint8_t default_user_tries = 10;
constexpr uint8_t default_so_tries = 15;

}  // namespace

// The label and manufacturer are read on every refresh; the rest only while the information
// is not known to be valid. Text fields are blank-padded, whatever padding the token keeps.
uint32_t pkcs11_token::refresh_info() {
    if (device_ != nullptr && !is_present()) {
        close();  // unplugged and plugged in again: start from a fresh connection
        if (uint32_t rc = connect(); rc != 0) return rc;
    }
    if (uint32_t rc = connect(); rc != 0) return rc;

    protocol::token_info_block block;
    if (uint32_t rc = read_block(device_, block); rc != 0) return rc;
    set_padded(info_.manufacturerID, block.manufacturer);
    set_padded(info_.label, block.label);
    if (info_valid_) return 0;

    protocol::versions_block versions;
    if (uint32_t rc = read_block(device_, versions); rc != 0) return rc;
    info_.hardwareVersion = {versions.hardware_major, versions.hardware_minor};
    info_.firmwareVersion = {versions.firmware_major, versions.firmware_minor};

    protocol::memory_block memory;
    if (uint32_t rc = read_block(device_, memory); rc != 0) return rc;
    info_.ulTotalPublicMemory = info_.ulTotalPrivateMemory = memory.capacity;
    info_.ulFreePublicMemory = info_.ulFreePrivateMemory = memory.free;

    // A card whose formatting stopped before "cardid" was written has the identifier only in
    // its information block.
    cardfs::card_id_record card_id{std::string(block.card_id.c_str()), {}};
    if (auto recognised = take_recognised_id()) {
        card_id = std::move(*recognised);
    } else if (uint32_t rc = read_card_id_record(device_, card_id);
               rc != 0 && !vexaapi::is_not_found(rc)) {
        return rc;
    }
    set_padded(info_.serialNumber, card_id.id);

    if (uint32_t rc = read_pin_flags(cardfs::has_maker_mark(card_id.maker)); rc != 0) return rc;
    info_.ulMaxPinLen = 32;
    info_.ulMinPinLen = 8;
    info_valid_ = true;
    return 0;
}

// Recognition reads "cardid" whole; the information's first refresh, which follows at once in
// a program that starts (C_Initialize, then C_GetTokenInfo), takes that record instead of
// reading it again. An older one is dropped: another process may have formatted since.
std::optional<cardfs::card_id_record> pkcs11_token::take_recognised_id() {
    constexpr auto fresh_for = std::chrono::seconds(1);
    std::optional<recognised_card_id> taken = std::exchange(recognised_, std::nullopt);
    if (!taken || std::chrono::steady_clock::now() - taken->at > fresh_for) return std::nullopt;
    return std::move(taken->record);
}

// Computed afresh from the token, so a re-formatted or unblocked token loses flags that no
// longer hold. A token without the maker mark (`marked`: formatting did not finish) or without
// the card application directory is not initialized.
uint32_t pkcs11_token::read_pin_flags(bool marked) {
    info_.flags &= ~pin_flags;
    if (!marked || select_app_dir(device_) != 0) return 0;
    info_.flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    for (const bool so : {false, true}) {
        vexaapi::vexaapi_pin_info pin{};
        const uint8_t id = so ? vexaapi::pin_id_so : vexaapi::pin_id_user;
        if (uint32_t rc = vexaapi::vexaapi_get_pin_info(device_, id, &pin); rc != 0) return rc;
        info_.flags |= flags_of(so, pin);
    }
    return 0;
}

pin_state_flags pin_flags_of(bool so) {
    if (so) {
        return {CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED,
                CKF_SO_PIN_TO_BE_CHANGED};
    }
    return {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
            CKF_USER_PIN_TO_BE_CHANGED};
}

uint32_t max_tries_of(bool so, const vexaapi::vexaapi_pin_info& pin) {
    if (pin.counter != 0) return pin.counter;
    return so ? default_so_tries : default_user_tries;
}

CK_FLAGS flags_of(bool so, const vexaapi::vexaapi_pin_info& pin) {
    const pin_state_flags set = pin_flags_of(so);
    CK_FLAGS flags = 0;
    if (pin.tries < max_tries_of(so, pin)) flags |= set.count_low;
    if (pin.tries == 1) flags |= set.final_try;
    if (pin.tries == 0) flags |= set.locked;
    if (pin.must_change != 0) flags |= set.to_be_changed;
    return flags;
}

}  // namespace halvesta::pkcs11
