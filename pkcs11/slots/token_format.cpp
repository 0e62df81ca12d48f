#include "pkcs11/slots/token_format.h"

#include "cardfs/file_io.h"
#include "cardfs/format.h"
#include "cardfs/objects.h"
#include "crypto/secure.h"
#include "device/device_api.h"
#include "pkcs11/device_result.h"
#include "pkcs11/pin_buffer.h"
#include "pkcs11/slots/token.h"
#include "pkcs11/slots/token_files.h"
#include "pkcs11/text_field.h"
#include "vexaapi/pin_procedures.h"
#include "vexaapi/vexaapi.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace halvesta::pkcs11 {

namespace {

constexpr std::size_t field = 32;
constexpr std::size_t pin_min = 8;
constexpr uint8_t keep_option = 0xFF;

template <std::size_t N>
void copy_text(char (&to)[N], std::string_view text) {
    std::memset(to, 0, N);
    std::memcpy(to, text.data(), std::min(N, text.size()));
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

bool pin_field_ok(const char (&pin)[field]) {
    const std::size_t length = text_of(pin, field).size();
    return length >= pin_min && length <= field;
}

// The format wipes its copy of the record's PINs when it is done.
struct wiped_record {
    M_FORMAT_PARAMS record;
    ~wiped_record() { crypto::wipe_object(record); }
};

// The module's own step after formatting: the object index files in the key directory, sent
// on the channel formatting opened.
uint32_t object_files_step(device::device_base& device) {
    if (uint32_t rc = cardfs::select_key_dir(device); rc != 0) return rc;
    return cardfs::create_object_files(device);
}

uint32_t format_steps(pkcs11_token& token, const M_FORMAT_PARAMS& record) {
    if (uint32_t rc = token.connect(); rc != 0) return rc;
    device::device_base& device = *token.device();

    protocol::token_info_block block;
    if (uint32_t rc = read_block(&device, block); rc != 0) return rc;

    uint8_t option = record.restrictedAlgorithms;
    if (option > 1) {
        protocol::settings_block settings;
        if (uint32_t rc = read_block(&device, settings); rc != 0) return rc;
        option = settings.option == 1 ? 1 : 0;
    }

    cardfs::format_params params;
    params.texts = {text_of(record.manufacturer, field), text_of(record.product, field),
                    text_of(record.label, field)};
    params.card_id_source = block.card_id;
    params.option = option;
    params.so_pin = text_of(record.soPin, field);
    params.so_tries = record.soPinRetries;
    params.user_pin = text_of(record.userPin, field);
    params.user_tries = record.userPinRetries;
    params.cd_option = record.cdOption;
    return cardfs::format_token(device, params, object_files_step);
}

}  // namespace

M_FORMAT_PARAMS init_token_record(const CK_UTF8CHAR* label, const CK_UTF8CHAR* so_pin,
                                  CK_ULONG so_pin_length) {
    M_FORMAT_PARAMS record{};
    copy_text(record.label, trim_blanks(text_of(label, field)));
    copy_text(record.manufacturer, "Quorvex");
    copy_text(record.product, "Quorvex");
    std::memcpy(record.soPin, so_pin, std::min<CK_ULONG>(so_pin_length, field));
    copy_text(record.userPin, "50738216");
    record.userPinRetries = 10;
    record.soPinRetries = 15;
    record.restrictedAlgorithms = keep_option;
    record.cdOption = 0;
    return record;
}

CK_RV check_format_record(const M_FORMAT_PARAMS& record) {
    return pin_field_ok(record.soPin) && pin_field_ok(record.userPin) ? CKR_OK : CKR_PIN_LEN_RANGE;
}

// Formatting switches the process-wide secure-messaging flag only within its own steps: later
// plain commands never depend on a channel that another process may replace.
CK_RV format_token(pkcs11_token& token, const M_FORMAT_PARAMS& record) {
    if (CK_RV rv = check_format_record(record); rv != CKR_OK) return rv;
    token.drop_loaded();
    token.invalidate_info();
    const uint32_t rc = format_steps(token, record);
    if (rc != 0) return device_auth_rv(rc);  // its proofs are of device keys (and its own SO PIN)
    token.set_flags(CKF_TOKEN_INITIALIZED);
    token.invalidate_info();
    return CKR_OK;
}

// Formatting leaves the SO verified on the token; that is cleared at the end, so no other
// program can use it.
CK_RV initialize_token(pkcs11_token& token, const CK_UTF8CHAR* so_pin, CK_ULONG so_pin_length,
                       const CK_UTF8CHAR* label) {
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    if (token.is_initialized()) {
        const pin_buffer<field + 1> pin(so_pin, so_pin_length);
        uint32_t tries = 0;
        const uint32_t rc = vexaapi::vexaapi_verify_pin_text(
            token.device(), vexaapi::pin_id_so, pin.text().data(), pin.length(), &tries);
        if (rc != 0) return pin_step_rv(rc);
    }
    wiped_record format{init_token_record(label, so_pin, so_pin_length)};
    CK_RV rv = format_token(token, format.record);
    if (rv == CKR_OK) rv = write_label(token, text_of(format.record.label, field));
    if (token.device() != nullptr) vexaapi::vexaapi_clear_secure_state(token.device(), 0, 0);
    return rv;
}

CK_RV write_label(pkcs11_token& token, std::string_view label) {
    token.invalidate_info();
    if (uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    label = label.substr(0, std::min(label.find('\0'), field));
    if (label.empty()) return CKR_OK;  // formatting wrote the empty label already
    return device_rv(write_label_block(token.device(), label));
}

}  // namespace halvesta::pkcs11
