#include "pkcs11/slots/token.h"

#include "cardfs/file_io.h"
#include "device/device_api.h"
#include "pkcs11/device_result.h"
#include "pkcs11/slots/token_files.h"
#include "pkcs11/text_field.h"
#include "vexaapi/vexaapi.h"

#include <array>
#include <atomic>
#include <string>

namespace halvesta::pkcs11 {

namespace {

CK_TOKEN_INFO initial_token_info() {
    CK_TOKEN_INFO info{};
    set_padded(info.label, "Pylcor Halvesta");
    set_padded(info.manufacturerID, "Quorvex");
    set_padded(info.model, "E");
    set_padded(info.serialNumber, "");
    info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS;
    info.ulMaxPinLen = 32;
    info.ulMinPinLen = 8;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
    return info;
}

uint64_t next_instance() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1);
}

}  // namespace

pkcs11_token::pkcs11_token(std::string_view reader_name)
    : reader_name_(reader_name.substr(0, reader_name_max)),
      instance_(next_instance()),
      info_(initial_token_info()) {}

pkcs11_token::~pkcs11_token() {
    close();
}

void pkcs11_token::session_opened(bool read_write) {
    ++info_.ulSessionCount;
    if (read_write) ++info_.ulRwSessionCount;
}

void pkcs11_token::session_closed(bool read_write) {
    if (read_write && info_.ulRwSessionCount > 0) --info_.ulRwSessionCount;
    if (info_.ulSessionCount > 0) --info_.ulSessionCount;
}

uint32_t pkcs11_token::connect() {
    if (device_ != nullptr) return 0;
    device::device_base* device = nullptr;
    const uint32_t rc = device::vexaapi_connect_device(reader_name_.c_str(), &device);
    if (rc == 0) device_ = device;
    return rc;
}

CK_RV pkcs11_token::close() {
    held_pin_.clear();
    if (device_ == nullptr) return CKR_OK;
    drop_loaded();
    info_valid_ = false;
    recognised_.reset();
    if (device::vexaapi_disconnect_device(device_) != 0) return CKR_DEVICE_ERROR;
    device_ = nullptr;
    return CKR_OK;
}

bool pkcs11_token::is_present() const {
    if (device_ == nullptr) return true;
    std::array<uint8_t, vexaapi::health_status_size> health{};
    return vexaapi::vexaapi_get_health_status(device_, health.data()) == 0;
}

namespace {

// A card without the maker mark is ours when formatting began on it (its formatted flag is
// set) and stopped before the end: it was pulled or its process killed, "cardid" is missing
// or unmarked. A blank card has never been formatted and stays no token.
uint32_t left_by_formatting(device::device_base* device) {
    protocol::formatted_block formatted;
    if (const uint32_t rc = read_block(device, formatted); rc != 0) return rc;
    return formatted.formatted ? 0 : recognise_not_ours;
}

}  // namespace

uint32_t pkcs11_token::recognise() {
    if (device_ == nullptr) return recognise_no_device;
    // The whole record is read (one command, as for the mark alone): the first refresh of the
    // token information right after takes the identifier from it instead of reading again.
    cardfs::card_id_record card_id;
    uint32_t rc = read_card_id_record(device_, card_id);
    if (vexaapi::is_not_supported(rc)) return 0;
    if (rc == 0 && cardfs::has_maker_mark(card_id.maker))
        recognised_ = recognised_card_id{std::move(card_id), std::chrono::steady_clock::now()};
    else if (rc == 0)
        rc = card_id.maker.empty() ? left_by_formatting(device_) : recognise_not_ours;
    else if (vexaapi::is_not_found(rc))
        rc = left_by_formatting(device_);
    // A card that is not ours keeps no connection of ours.
    if (rc != 0 && device::vexaapi_disconnect_device(device_) == 0) device_ = nullptr;
    return rc;
}

bool pkcs11_token::is_initialized() const {
    if (device_ == nullptr) return false;
    std::string maker;
    return read_maker(device_, maker) == 0 && cardfs::has_maker_mark(maker) &&
           select_app_dir(device_) == 0;
}

}  // namespace halvesta::pkcs11
