/*
 * Implements the single send path for a manager's protocol buffer. The constructor copies the
 * channel keys from the device, and the destructor wipes the buffers, the keys and the last
 * answer. Each send resets the previous answer and status, grows the buffers if needed, and wraps
 * the command when its CLA asks for secure messaging. It then encodes the command into command_,
 * exchanges it with the device, and reads the answer that the accessors expose until the next
 * send.
 */
#include "vexaapi/protocol_buffer.h"

#include <algorithm>
#include <vector>

#include "crypto/secure.h"
#include "protocol/commands.h"
#include "protocol/sm.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi {
namespace {

void wipe(std::vector<uint8_t>& bytes) noexcept {
    crypto::wipe(bytes);
}

}  // namespace

VexaProtocol_Base::VexaProtocol_Base(const device::device_base& device, uint32_t sm_flag) noexcept
    : sm_flag_(sm_flag) {
    // Copies as many bytes as each key array holds from the device's key pointers.
    std::copy_n(device.encryption_key(), keys_.enc.size(), keys_.enc.begin());
    std::copy_n(device.mac_key(), keys_.mac.size(), keys_.mac.begin());
}

VexaProtocol_Base::~VexaProtocol_Base() {
    crypto::wipe(command_);
    crypto::wipe(raw_answer_);
    crypto::wipe_object(keys_);
    wipe(answer_.data);
}

uint32_t VexaProtocol_Base::send(device::device_base& device, protocol::command&& command,
                                 size_t limit) {
    // Resetting first means a failing send never leaves the previous answer or status readable.
    protected_ = 0;
    last_sw_ = 0;
    wipe(answer_.data);
    answer_ = {};
    // A larger command may bring a larger answer: both areas grow to the limit (wiped as they go).
    if (limit > command_.size()) {
        crypto::wipe(command_);
        crypto::wipe(raw_answer_);
        command_.assign(limit, 0);
        raw_answer_.assign(limit, 0);
    }
    command_length_ = static_cast<uint32_t>(command_.size());

    protocol::command out;
    if ((command.cla & protocol::cla_sm_bit) != 0) {
        auto wrapped = protocol::wrap_command(command, keys_);
        // The plain data is wiped whether or not wrapping succeeds.
        wipe(command.data);
        if (!wrapped) return result_failed;
        out = std::move(wrapped.value());
        protected_ = 1;
    } else {
        out = std::move(command);
    }
    const int32_t n = protocol::encode_command(out, command_);
    wipe(out.data);
    // The encoded size must be positive and within limit, not merely fit the buffer. For example,
    // a 2100-byte encoding under the default 2048 gives result_unusable.
    if (n <= 0 || static_cast<size_t>(n) > limit) return result_unusable;
    command_length_ = static_cast<uint32_t>(n);

    // received goes in as the answer buffer's capacity and comes back as the number of bytes
    // written.
    size_t received = raw_answer_.size();
    const uint32_t rc = device.exchange(command_bytes(), raw_answer_.data(), &received);
    if (rc == result_unusable) return result_unusable;
    // PC/SC transport codes pass through so they can be classified; any other device failure
    // becomes result_failed.
    if (rc != 0) return is_transport_code(rc) ? rc : result_failed;
    if (received > raw_answer_.size()) return result_unusable;
    raw_answer_length_ = static_cast<int32_t>(received);

    // The answer is unwrapped with the channel keys only when this command was sent wrapped.
    answer_ = protocol::read_answer(std::span(raw_answer_).first(received), protected_ != 0, keys_);
    // An answer without a real status word still returns result_ok from send; the failure shows
    // only through last_status as sw_bad_answer.
    if (!is_status_word(answer_.sw)) {
        wipe(answer_.data);
        answer_ = {{}, protocol::sw_bad_answer};
    }
    last_sw_ = answer_.sw;
    return result_ok;
}

}  // namespace halvesta::vexaapi
