// The refresh of a token's CK_TOKEN_INFO from the token.
#include "pkcs11/slots/token.h"

#include "pkcs11/text_field.h"
#include "pkcs11/slots/token_files.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/vexaapi.h"

#include <array>

namespace halvesta::pkcs11 {

namespace {

constexpr CK_FLAGS pin_flags =
    CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW |
    CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED |
    CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED;

// The flags one PIN's information sets; `full` is the retry limit formatting gives it.
struct pin_flag_set {
    uint8_t pin_id;
    uint8_t full;
    CK_FLAGS count_low, final_try, locked, to_be_changed;
};

constexpr std::array<pin_flag_set, 2> pin_flag_sets = {{
    {vexaapi::pin_id_user, 10, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
     CKF_USER_PIN_TO_BE_CHANGED},
    {vexaapi::pin_id_so, 15, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED,
     CKF_SO_PIN_TO_BE_CHANGED},
}};

uint32_t be32(std::span<const uint8_t> b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// The label and manufacturer are read on every refresh; the rest only while the information
// is not known to be valid. Text fields are blank-padded, whatever padding the token keeps.
uint32_t pkcs11_token::refresh_info() {
    if (device_ != nullptr && !is_present()) {
        close();  // unplugged and plugged in again: start from a fresh connection
        if (uint32_t rc = connect(); rc != 0) return rc;
    }
    if (uint32_t rc = connect(); rc != 0) return rc;

    std::array<uint8_t, token_info_size> block{};
    if (uint32_t rc = get_data_exact(device_, tag_token_info, block); rc != 0) return rc;
    set_padded(info_.manufacturerID, text_of(block.data(), 32));
    set_padded(info_.label, text_of(block.data() + 64, 32));
    if (info_valid_) return 0;

    std::array<uint8_t, 6> versions{};
    if (uint32_t rc = get_data_exact(device_, tag_versions, versions); rc != 0) return rc;
    info_.hardwareVersion = {versions[0], versions[1]};
    info_.firmwareVersion = {versions[2], versions[3]};

    std::array<uint8_t, 10> memory{};
    if (uint32_t rc = get_data_exact(device_, tag_memory, memory); rc != 0) return rc;
    info_.ulTotalPublicMemory = info_.ulTotalPrivateMemory = be32(std::span(memory).first(4));
    info_.ulFreePublicMemory = info_.ulFreePrivateMemory = be32(std::span(memory).subspan(4, 4));

    std::array<uint8_t, cardid_serial_size> serial{};
    if (uint32_t rc = read_cardid(device_, cardid_serial_offset, serial); rc != 0) return rc;
    set_padded(info_.serialNumber, text_of(serial.data(), serial.size()));

    if (uint32_t rc = read_pin_flags(); rc != 0) return rc;
    info_.ulMaxPinLen = 32;
    info_.ulMinPinLen = 8;
    info_valid_ = true;
    return 0;
}

// Computed afresh from the token, so a re-formatted or unblocked token loses flags that no
// longer hold. A token without the card application directory is not initialized.
uint32_t pkcs11_token::read_pin_flags() {
    info_.flags &= ~pin_flags;
    if (!is_initialized()) return 0;
    info_.flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    for (const pin_flag_set& set : pin_flag_sets) {
        vexaapi::vexaapi_pin_info pin{};
        if (uint32_t rc = vexaapi::vexaapi_get_pin_info(device_, set.pin_id, &pin); rc != 0) {
            return rc;
        }
        if (pin.tries < set.full) info_.flags |= set.count_low;
        if (pin.tries == 1) info_.flags |= set.final_try;
        if (pin.tries == 0) info_.flags |= set.locked;
        if (pin.must_change != 0) info_.flags |= set.to_be_changed;
    }
    return 0;
}

}  // namespace halvesta::pkcs11
