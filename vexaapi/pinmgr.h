// Credential commands: challenges, device authentication, installing, verifying, changing and
// unblocking PINs, clearing the security state and reading PIN counters.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/credentials.h"
#include "vexaapi/vexaapi_base.h"

namespace halvesta::vexaapi {

using protocol::credential_kind_key;
using protocol::credential_kind_pin;
using protocol::credential_type_key;
using protocol::credential_type_pin;
using protocol::credential_value_size;
inline constexpr uint8_t unload_pin_p1 = 0x02;

// "InstalPin" fields (protocol/credentials.h: 44 data bytes).
struct install_request {
    uint8_t id = 0;
    uint32_t type = credential_type_pin;
    uint8_t kind = credential_kind_pin;
    uint8_t tries = 0;               // sent as maximum and remaining tries
    std::span<const uint8_t> value;  // at most 32 bytes, zero-padded
    uint8_t access1 = 0;
    uint8_t access2 = 0;
    uint8_t byte_a = 0;
    uint8_t byte_b = 0;
    uint8_t p1 = 0;
};

// "InstalPin" data; empty when the value is longer than its field.
std::vector<uint8_t> install_pin_data(const install_request& r);

class vexaapi_pinmgr final : public vexaapi_base {
public:
    using vexaapi_base::vexaapi_base;

    // "GetChallenge" with Le = out.size() (1 to 65536); the answer must be exactly that long.
    uint32_t get_challenge(uint8_t p1, std::span<uint8_t> out);
    uint32_t external_auth(uint8_t key_id, std::span<const uint8_t> cryptogram);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
    uint32_t install_pin(const install_request& r);
#endif
    uint32_t verify_pin(uint8_t p1, uint8_t pin_id, std::span<const uint8_t> cryptogram);
    uint32_t change_pin(uint8_t p1, uint8_t pin_id, std::span<const uint8_t> old_value,
                        std::span<const uint8_t> new_value);
    uint32_t unblock_pin(uint8_t p1, uint8_t pin_id, std::span<const uint8_t> first,
                         std::span<const uint8_t> second);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
    uint32_t unload_pin(uint8_t pin_id, std::span<const uint8_t> value);
#endif
    uint32_t clear_secure_state(uint8_t p1, uint8_t p2);
#ifndef HALVESTA_VEXAAPI_MINIDRIVER
    uint32_t get_pin_info(uint8_t pin_id, vexaapi_pin_info& info);
    // List form: P1 = count in; count out = the number of records.
    uint32_t list_pin_info(uint8_t kind, uint32_t& count, std::span<uint32_t> ids,
                           std::span<uint8_t> counters);
#endif
};

}  // namespace halvesta::vexaapi
