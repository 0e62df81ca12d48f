#pragma once
// The token reads the module makes outside the object store, each through the layer that owns
// its facts: the token's data blocks (protocol/getdata.h, read by vexaapi/), the card
// application directory and "cardid" (cardfs/). Every read checks the device handle first,
// like the flat device API.

#include "cardfs/minidriver_records.h"
#include "device/device_api.h"
#include "protocol/getdata.h"
#include "vexaapi/filemgr.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace halvesta::pkcs11 {

// "GetData" of one data block; an answer of another length is result 3.
template <class Block>
uint32_t read_block(device::device_base* device, Block& out) {
    if (const uint32_t rc = device::vexaapi_check_device(device); rc != 0) return rc;
    return vexaapi::vexaapi_filemgr(*device).get_block(out);
}

// "PubData" of the token label (1 to 32 bytes).
uint32_t write_label_block(device::device_base* device, std::string_view label);

// Selects the card application directory; 0 when it exists.
uint32_t select_app_dir(device::device_base* device);

// The card identifier and the maker text of "cardid" (the card application directory is
// selected again afterwards).
uint32_t read_card_id(device::device_base* device, std::string& id);
uint32_t read_maker(device::device_base* device, std::string& maker);
uint32_t read_card_id_record(device::device_base* device, cardfs::card_id_record& record);

}  // namespace halvesta::pkcs11
