#pragma once
// Waits for the next card event with a safety limit: a test that would otherwise block for
// ever stops the monitor (which ends the wait) and gets -1.

#include "device/card_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace halvesta::device::testing {

inline int32_t next_card_event(const char* filter,
                               std::chrono::seconds limit = std::chrono::seconds(20)) {
    int32_t event = -1;
    auto waiting =
        std::async(std::launch::async, [&] { return vexaapi_wait_card_event(filter, &event); });
    if (waiting.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no card event";
        vexaapi_stop_card_events();
        waiting.wait();
        return -1;
    }
    EXPECT_EQ(waiting.get(), 0u);
    return event;
}

}  // namespace halvesta::device::testing
