/*
 * Implements the command manager base's constructor, which fixes the secure-messaging flag once,
 * and the builder that passes that flag into every command it makes.
 */
#include "vexaapi/vexaapi_base.h"

#include "device/device_api.h"

namespace halvesta::vexaapi {

// Any non-zero secure-messaging value becomes 1, so this constructor only stores 0 or 1.
vexaapi_base::vexaapi_base(device::device_base& device) noexcept
    : device_(device), sm_flag_(device::vexaapi_secure_messaging() != 0 ? 1u : 0u) {}

protocol::command vexaapi_base::make(protocol::command_id id, std::vector<uint8_t> data,
                                     const protocol::command_args& args) const {
    // Passed as a bool, any non-zero flag from the two-argument constructor builds the same
    // command as 1.
    return protocol::make_command(id, sm_flag_ != 0, std::move(data), args);
}

}  // namespace halvesta::vexaapi
