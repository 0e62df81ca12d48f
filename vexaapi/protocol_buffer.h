// The protocol buffer of one manager operation: command and answer areas, the channel keys
// copied from the device, and the one send path where secure messaging is applied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_base.h"
#include "protocol/apdu.h"
#include "protocol/channel_keys.h"

namespace halvesta::vexaapi {

inline constexpr size_t buffer_capacity = 4096;
// The most a command may take, encoded: 2048 bytes, except for the commands that carry whole
// CD sectors, which go as extended APDUs of up to protocol::cd_max_command_size bytes.
inline constexpr size_t max_command_size = 2048;

class VexaProtocol_Base {
public:
    // Keys copied from the device; `sm_flag` is the manager's copy of the process-wide flag.
    VexaProtocol_Base(const device::device_base& device, uint32_t sm_flag) noexcept;
    virtual ~VexaProtocol_Base();
    VexaProtocol_Base(const VexaProtocol_Base&) = delete;
    VexaProtocol_Base& operator=(const VexaProtocol_Base&) = delete;

    // Wraps the command when its CLA has the secure-messaging bit (failure: 1), encodes it
    // (failure or more than one exchange can carry: 2), exchanges it (the device's 2, its
    // PC/SC code of a failed transmit, else 1), and
    // reads the answer: a protected answer is unwrapped; an answer without a valid status word
    // or failing its check gets status 0x8005 and no data. The command data is wiped after use.
    uint32_t send(device::device_base& device, protocol::command&& command,
                  size_t limit = max_command_size);

    uint32_t sm_flag() const noexcept { return sm_flag_; }
    bool was_protected() const noexcept { return protected_ != 0; }
    uint16_t last_status() const noexcept { return static_cast<uint16_t>(last_sw_); }
    // Plain answer data without the status word.
    std::span<const uint8_t> answer_data() const noexcept { return answer_.data; }
    // The encoded command as sent.
    std::span<const uint8_t> command_bytes() const noexcept {
        return std::span(command_).first(command_length_);
    }

private:
    std::vector<uint8_t> command_ = std::vector<uint8_t>(buffer_capacity);
    uint32_t command_length_ = buffer_capacity;
    std::vector<uint8_t> raw_answer_ = std::vector<uint8_t>(buffer_capacity);
    int32_t raw_answer_length_ = static_cast<int32_t>(buffer_capacity);
    protocol::response_apdu answer_;
    uint32_t last_sw_ = 0;
    protocol::channel_keys keys_;
    int32_t protected_ = 0;
    uint32_t sm_flag_ = 0;
};

// One per manager; they add nothing but their identity.
class VexaPrototcol_DeviceManager final : public VexaProtocol_Base {
    using VexaProtocol_Base::VexaProtocol_Base;
};
class VexaPrototcol_PinManager final : public VexaProtocol_Base {
    using VexaProtocol_Base::VexaProtocol_Base;
};
class VexaPrototcol_FileManager final : public VexaProtocol_Base {
    using VexaProtocol_Base::VexaProtocol_Base;
};
class VexaPrototcol_SessionKeyManager final : public VexaProtocol_Base {
    using VexaProtocol_Base::VexaProtocol_Base;
};
class VexaPrototcol_AsymManager final : public VexaProtocol_Base {
    using VexaProtocol_Base::VexaProtocol_Base;
};
class VexaPrototcol_ConfigureManager final : public VexaProtocol_Base {
    using VexaProtocol_Base::VexaProtocol_Base;
};

// A real status word has SW1 61..6F or 90..9F; anything else (00 00 in particular, which
// would read as success) is no status word.
constexpr bool is_status_word(uint16_t sw) noexcept {
    const unsigned sw1 = sw >> 8;
    return (sw1 >= 0x61 && sw1 <= 0x6F) || (sw1 >= 0x90 && sw1 <= 0x9F);
}

}  // namespace halvesta::vexaapi
