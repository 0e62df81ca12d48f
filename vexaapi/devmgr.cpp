/*
 * Encodes and sends token-wide commands on the DeviceManager channel. format_device_data turns the
 * caller's format_request into the wire format_request and encodes it, returning an empty vector
 * when the MF name is too long. format_device maps that empty vector to result_unusable. The
 * key-agreement pair sends the scheme and option first and parses the answer into head and key
 * block. The finished request then goes back and only its status is checked.
 */
#include "vexaapi/devmgr.h"

#include "protocol/kas.h"
#include "protocol/text_field.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {

using protocol::command_id;

std::vector<uint8_t> format_device_data(const format_request& r) {
    // The name is checked against format_layout::max_name; texts have no such check because
    // text_field fits them to their fields.
    if (r.mf_name.size() > protocol::format_layout::max_name) return {};
    protocol::format_request wire;
    for (size_t i = 0; i < r.texts.size(); ++i)
        wire.texts[i] = protocol::text_field<format_text_size>(r.texts[i]);
    wire.capacity = r.parameter;
    wire.option = r.option;
    wire.mf_name = r.mf_name;
    for (size_t i = 0; i < r.credentials.size(); ++i)
        wire.keys[i] = {r.credentials[i].type, r.credentials[i].value, r.credentials[i].length};
    return protocol::encode_format_request(wire);
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_devmgr::get_health_status(std::span<uint8_t, health_status_size> out) {
    // parse_exact requires the answer to fill the fixed health_status_size span exactly.
    return run<VexaPrototcol_DeviceManager>(
        make(command_id::get_health_status),
        [&](const answer_view& a) { return parse_exact(a, out); });
}

uint32_t vexaapi_devmgr::format_device(const format_request& r) {
    auto data = format_device_data(r);
    // An empty encoding can only mean the name check failed, so nothing is sent.
    if (data.empty()) return result_unusable;
    return run<VexaPrototcol_DeviceManager>(make(command_id::format_device, std::move(data)),
                                            status_only);
}
#endif

uint32_t vexaapi_devmgr::secure_message_kas_begin(uint32_t scheme, uint8_t option,
                                                  std::array<uint8_t, 4>& head,
                                                  std::array<uint8_t, key_block_bytes>& block) {
    auto data = protocol::encode_kas_begin({scheme, option});
    return run<VexaPrototcol_DeviceManager>(
        make(command_id::secure_message_kas_begin, std::move(data)),
        [&](const answer_view& a) { return parse_key_block(a, head, block); });
}

uint32_t vexaapi_devmgr::secure_message_kas_finish(std::vector<uint8_t> data) {
    // The request bytes are sent as given; no length check is made here.
    return run<VexaPrototcol_DeviceManager>(
        make(command_id::secure_message_kas_finish, std::move(data)), status_only);
}

}  // namespace halvesta::vexaapi
