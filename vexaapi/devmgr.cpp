#include "vexaapi/devmgr.h"

#include <algorithm>

#include "protocol/bytes.h"
#include "protocol/kas.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {
namespace {

using protocol::command_id;

constexpr std::string_view format_magic{"DEV:FORMAT:ENABLE\0", 18};

// A text NUL-padded to its field; 32 characters or more fill it with no NUL.
void put_text(protocol::byte_builder& b, std::string_view text, size_t field) {
    const auto n = std::min(text.size(), field);
    for (size_t i = 0; i < n; ++i) b.u8(static_cast<uint8_t>(text[i]));
    b.zeros(field - n);
}

}  // namespace

std::vector<uint8_t> format_device_data(const format_request& r) {
    if (r.mf_name.size() > 0xFF) return {};
    protocol::byte_builder b;
    put_text(b, format_magic, format_magic.size());
    for (const auto& text : r.texts) put_text(b, text, format_text_size);
    b.zeros(4).u32be(r.parameter).zeros(6).u8(r.option);
    b.u8(static_cast<uint8_t>(r.mf_name.size()));
    put_text(b, r.mf_name, r.mf_name.size());
    for (const auto& c : r.credentials) b.u32be(c.type).bytes(c.value).u8(c.length);
    return b.take();
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t vexaapi_devmgr::get_health_status(std::span<uint8_t, health_status_size> out) {
    return run<VexaPrototcol_DeviceManager>(make(command_id::get_health_status),
                                            [&](const answer_view& a) { return parse_exact(a, out); });
}

uint32_t vexaapi_devmgr::format_device(const format_request& r) {
    auto data = format_device_data(r);
    if (data.empty()) return result_unusable;
    return run<VexaPrototcol_DeviceManager>(make(command_id::format_device, std::move(data)), status_only);
}
#endif

uint32_t vexaapi_devmgr::secure_message_kas_begin(uint32_t scheme, uint8_t option, std::array<uint8_t, 4>& head,
                                                  std::array<uint8_t, key_block_bytes>& block) {
    auto data = protocol::encode_kas_begin({scheme, option});
    return run<VexaPrototcol_DeviceManager>(make(command_id::secure_message_kas_begin, std::move(data)),
                                            [&](const answer_view& a) { return parse_key_block(a, head, block); });
}

uint32_t vexaapi_devmgr::secure_message_kas_finish(std::vector<uint8_t> data) {
    return run<VexaPrototcol_DeviceManager>(make(command_id::secure_message_kas_finish, std::move(data)),
                                            status_only);
}

}  // namespace halvesta::vexaapi
