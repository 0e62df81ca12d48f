/*
 * Connects to a token through the device layer, reads its card id and formats it with fixed
 * labels, the given PINs and retry counts. It then clears the security state and disconnects. The
 * reader is the one named or, when the name is empty, the first one the device enumeration
 * reports. The result is the format's code, or 1 or the connect error when formatting never
 * started.
 */
#include "tools/md-host/token_setup.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "cardfs/format.h"
#include "device/device_api.h"
#include "device/pcsc_context.h"
#include "protocol/getdata.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::mdhost {

unsigned format_token(const std::string& reader, const std::string& so_pin,
                      const std::string& user_pin) {
    std::string name = reader;
    if (name.empty()) {
        std::array<char, 4096> names{};
        uint32_t length = names.size();
        // A non-zero enumeration result and an empty first name both mean no token, and either
        // returns 1 rather than the enumeration's own code.
        if (device::vexaapi_enum_devices(device::reader_filter, names.data(), &length) != 0 ||
            names[0] == '\0') {
            std::printf("format: no token found\n");
            return 1;
        }
        // Taking the buffer as a C string keeps only the text up to its first NUL, which is the
        // first name listed.
        name = names.data();
    }
    device::device_base* device = nullptr;
    if (const uint32_t rc = device::vexaapi_connect_device(name.c_str(), &device); rc != 0) {
        std::printf("format: cannot connect to \"%s\" (0x%X)\n", name.c_str(), rc);
        return rc;
    }
    // The token-info block's card id is used only when the block decodes and its id has exactly 16
    // characters; otherwise the fixed 16-character default stands, so a failed read does not stop
    // formatting.
    std::array<uint8_t, protocol::token_info_block::size> info{};
    uint32_t length = info.size();
    std::string card_id = "HV00000000000000";
    if (vexaapi::vexaapi_get_data(device, static_cast<uint16_t>(protocol::token_info_block::tag),
                                  info.data(), &length) == 0) {
        if (auto block = protocol::token_info_block::decode({info.data(), length});
            block && block->card_id.size() == 16)
            card_id = block->card_id;
    }
    cardfs::format_params p;
    p.texts = {"Quorvex", "Quorvex", "md-host"};
    p.card_id_source = card_id;
    p.option = 0;
    p.so_pin = so_pin;
    p.so_tries = 15;
    p.user_pin = user_pin;
    p.user_tries = 10;
    p.cd_option = cardfs::cd_option_enable;
    // The format result is only returned: clearing, disconnecting and releasing run whether it
    // succeeded or not.
    const uint32_t rc = cardfs::format_token(*device, p);
    // Formatting leaves the SO verified; the scenarios start with nobody verified.
    (void)vexaapi::vexaapi_clear_secure_state(device, 0, 0);
    std::printf("format \"%s\" (SO PIN \"%s\", user PIN \"%s\") -> 0x%X\n", name.c_str(),
                so_pin.c_str(), user_pin.c_str(), rc);
    device::vexaapi_disconnect_device(device);
    device::release_kept_context();  // md-host's own device layer is done with PC/SC
    return rc;
}

}  // namespace halvesta::mdhost
