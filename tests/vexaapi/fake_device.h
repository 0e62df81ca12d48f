// A device for the command layer's unit tests: records every command it is given and plays
// scripted answers (raw data + status word), or answers through a handler.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "device/device_api.h"
#include "device/device_base.h"

namespace halvesta::vexaapi::test {

class fake_device final : public device::device_base {
public:
    using handler = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

    // Queues one raw answer; an empty queue answers 6F 00.
    fake_device& then(std::vector<uint8_t> raw) {
        answers_.push_back(std::move(raw));
        return *this;
    }
    fake_device& then_status(uint16_t sw) {
        return then({static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)});
    }
    // Answers every command through `h` instead of the queue.
    void answer_with(handler h) { handler_ = std::move(h); }
    // The next exchange fails with this device result (1: not transmitted, 2: no answer).
    void fail_next(uint32_t rc) { failures_[sent.size()] = rc; }
    // Exchange number n (from 0) fails with this device result.
    void fail_exchange(size_t n, uint32_t rc) { failures_[n] = rc; }

    uint32_t exchange(std::span<const uint8_t> command, uint8_t* answer, size_t* length) override {
        const auto failure = failures_.find(sent.size());
        sent.emplace_back(command.begin(), command.end());
        if (failure != failures_.end()) return failure->second;
        std::vector<uint8_t> raw;
        if (handler_) {
            raw = handler_(command);
        } else if (!answers_.empty()) {
            raw = std::move(answers_.front());
            answers_.pop_front();
        } else {
            raw = {0x6F, 0x00};
        }
        if (raw.size() > *length) return 2;
        std::copy(raw.begin(), raw.end(), answer);
        *length = raw.size();
        return 0;
    }

    std::vector<std::vector<uint8_t>> sent;

private:
    std::deque<std::vector<uint8_t>> answers_;
    handler handler_;
    std::map<size_t, uint32_t> failures_;
};

// Data followed by a status word.
inline std::vector<uint8_t> with_sw(std::vector<uint8_t> data, uint16_t sw = 0x9000) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

// Sets the process-wide secure-messaging flag for one scope and puts it back after.
struct sm_flag {
    explicit sm_flag(int32_t on) : scope(on != 0) {}
    device::secure_messaging_scope scope;
};

}  // namespace halvesta::vexaapi::test
