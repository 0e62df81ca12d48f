// Commands on the token as a whole: liveness probe, low-level format and the two steps of the
// secure-channel key agreement.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/format_device.h"
#include "vexaapi/vexaapi_base.h"

namespace halvesta::vexaapi {

inline constexpr size_t health_status_size = 8;
inline constexpr size_t format_text_size = protocol::format_layout::text_size;
inline constexpr size_t format_credential_size = protocol::format_layout::key_value_size;

// One credential "FormatDevice" installs at master-file level.
struct format_credential {
    uint32_t type = 0;
    std::array<uint8_t, format_credential_size> value{};
    uint8_t length = 0;
};

struct format_request {
    std::array<std::string_view, 4> texts;  // each at most 32 characters are sent
    uint32_t parameter = 0;
    uint8_t option = 0;
    std::string_view mf_name;  // at most 255 characters
    std::array<format_credential, protocol::device_key_count> credentials;
};

// "FormatDevice" data (protocol/format_device.h: 273 + MF name length bytes); empty when the
// MF name is too long. Texts are cut to their 32-byte fields.
std::vector<uint8_t> format_device_data(const format_request& r);

class vexaapi_devmgr final : public vexaapi_base {
public:
    using vexaapi_base::vexaapi_base;

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
    // "GetHealthStatus": exactly 8 bytes (else 3).
    uint32_t get_health_status(std::span<uint8_t, health_status_size> out);
    uint32_t format_device(const format_request& r);
#endif
    // "SecureMessageKAS" step 1 (always plain): scheme and one byte; the first 4 answer bytes
    // and the token's key block.
    uint32_t secure_message_kas_begin(uint32_t scheme, uint8_t option, std::array<uint8_t, 4>& head,
                                      std::array<uint8_t, key_block_bytes>& block);
    // Step 2 (always plain): the 216-byte request.
    uint32_t secure_message_kas_finish(std::vector<uint8_t> data);
};

}  // namespace halvesta::vexaapi
