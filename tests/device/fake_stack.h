#pragma once
// A fake PC/SC layer under the device layer for one test, with the connect pause recorded
// instead of slept. Leaves no device and no monitor behind.

#include "device/card_event_queue.h"
#include "device/card_events.h"
#include "device/device_sc_manager.h"
#include "device/retry_sleep.h"
#include "platform/testing/fake_pcsc.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvesta::device::testing {

using platform::testing::fake_pcsc;
using platform::testing::pcsc_call;

inline constexpr const char* token0 = "PylcorTessivar Token 00 00";
inline constexpr const char* token1 = "PylcorTessivar Token 00 01";
inline constexpr const char* foreign = "Ordinary Reader 00 00";

class fake_stack : public ::testing::Test {
protected:
    void TearDown() override {
        vexaapi_stop_card_events();
        card_events().close();
        device_manager().clear();
    }

    fake_pcsc pcsc;
    platform::pcsc_override installed{pcsc};
    std::vector<uint32_t> sleeps;
    retry_sleep_override no_sleep{[this](uint32_t ms) { sleeps.push_back(ms); }};
};

}  // namespace halvesta::device::testing
