/*
 * Gives the token's reads of the card application directory and "cardid", and its label write.
 * Each read goes through with_device, which checks the device handle and then passes the device as
 * a reference to a cardfs routine. The label write hands the pointer straight to vexaapi_put_data.
 */
#include "pkcs11/slots/token_files.h"

#include "cardfs/file_io.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::pkcs11 {

namespace {

template <class F>
uint32_t with_device(device::device_base* device, F&& f) {
    // A nonzero check result is returned unchanged, so f runs only on a device that passed the
    // check.
    if (const uint32_t rc = device::vexaapi_check_device(device); rc != 0) return rc;
    return f(*device);
}

}  // namespace

uint32_t write_label_block(device::device_base* device, std::string_view label) {
    // The label is sent as bytes with its length and no terminating NUL, tagged as the token
    // information block.
    return vexaapi::vexaapi_put_data(device, static_cast<uint16_t>(protocol::token_info_block::tag),
                                     reinterpret_cast<const uint8_t*>(label.data()),
                                     static_cast<uint32_t>(label.size()));
}

uint32_t select_app_dir(device::device_base* device) {
    return with_device(device, [](device::device_base& d) { return cardfs::select_key_dir(d); });
}

uint32_t read_card_id(device::device_base* device, std::string& id) {
    return with_device(device, [&](device::device_base& d) { return cardfs::read_card_id(d, id); });
}

uint32_t read_maker(device::device_base* device, std::string& maker) {
    return with_device(device,
                       [&](device::device_base& d) { return cardfs::read_maker(d, maker); });
}

uint32_t read_card_id_record(device::device_base* device, cardfs::card_id_record& record) {
    return with_device(
        device, [&](device::device_base& d) { return cardfs::read_card_id_record(d, record); });
}

}  // namespace halvesta::pkcs11
