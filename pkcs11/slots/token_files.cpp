#include "pkcs11/slots/token_files.h"

#include "vexaapi/results.h"
#include "vexaapi/vexaapi.h"

#include <algorithm>
#include <array>

namespace halvesta::pkcs11 {

namespace {

constexpr std::array<uint8_t, 4> root_path = {0x3F, 0x00, 0x20, 0x00};
constexpr std::array<uint8_t, 6> app_dir_path = {0x3F, 0x00, 0x20, 0x00, 0x40, 0x00};

uint32_t select_path(device::device_base* device, std::span<const uint8_t> path) {
    vexaapi::vexaapi_file_info info;
    return vexaapi::vexaapi_select_file_by_path(device, path.data(),
                                                static_cast<uint32_t>(path.size()), &info);
}

}  // namespace

uint32_t get_data_exact(device::device_base* device, uint16_t tag, std::span<uint8_t> out) {
    auto length = static_cast<uint32_t>(out.size());
    const uint32_t rc = vexaapi::vexaapi_get_data(device, tag, out.data(), &length);
    if (rc != 0) return rc;
    return length == out.size() ? 0 : vexaapi::result_bad_length;
}

uint32_t select_app_dir(device::device_base* device) {
    return select_path(device, app_dir_path);
}

uint32_t read_cardid(device::device_base* device, uint16_t offset, std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (uint32_t rc = select_path(device, root_path); rc != 0) return rc;
    auto length = static_cast<uint32_t>(out.size());
    const uint32_t rc = vexaapi::vexaapi_read_file(device, "cardid", offset,
                                                   static_cast<uint32_t>(out.size()), out.data(),
                                                   &length);
    select_app_dir(device);  // back to the module's working directory; a factory token has none
    return rc;
}

}  // namespace halvesta::pkcs11
