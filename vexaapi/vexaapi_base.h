// The base of the six command managers. A manager is built on the stack for one operation:
// it holds the device and a copy of the process-wide secure-messaging flag, builds each
// command from the command table, sends it through a protocol buffer and parses the answer.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "device/device_base.h"
#include "protocol/commands.h"
#include "vexaapi/answers.h"
#include "vexaapi/protocol_buffer.h"

namespace halvesta::vexaapi {

class vexaapi_base {
public:
    // The flag is read from the process-wide secure-messaging flag.
    explicit vexaapi_base(device::device_base& device) noexcept;
    vexaapi_base(device::device_base& device, uint32_t sm_flag) noexcept
        : device_(device), sm_flag_(sm_flag) {}
    virtual ~vexaapi_base() = default;
    vexaapi_base(const vexaapi_base&) = delete;
    vexaapi_base& operator=(const vexaapi_base&) = delete;

    uint32_t sm_flag() const noexcept { return sm_flag_; }

protected:
    // The command of a table row: CLA for this manager's flag, the case for data present or
    // absent, P1/P2/Le from the table or `args`.
    protocol::command make(protocol::command_id id, std::vector<uint8_t> data = {},
                           const protocol::command_args& args = {}) const;

    // Sends through a fresh protocol buffer of the manager's kind and parses the answer.
    template <class Buffer, class Parse>
    uint32_t run(protocol::command command, Parse&& parse, size_t limit = max_command_size) {
        Buffer buffer(device_, sm_flag_);
        if (const uint32_t rc = buffer.send(device_, std::move(command), limit); rc != 0) return rc;
        return std::forward<Parse>(parse)(answer_view{buffer.last_status(), buffer.answer_data()});
    }

    device::device_base& device_;
    uint32_t sm_flag_;
};

// The parser of commands answered by their status only.
inline constexpr auto status_only = [](const answer_view& a) noexcept {
    return parse_status_only(a);
};

}  // namespace halvesta::vexaapi
