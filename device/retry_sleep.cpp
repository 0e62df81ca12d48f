/*
 * Sleeps through a replaceable function; an override installs a test's function and puts back the
 * one it displaced when destroyed, so nested overrides unwind in order.
 */
#include "device/retry_sleep.h"

#include <chrono>
#include <thread>
#include <utility>

namespace halvesta::device {
namespace {
sleep_function& installed() {
    static sleep_function f;
    return f;
}
}  // namespace

void retry_sleep(uint32_t ms) {
    if (installed()) {
        installed()(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

retry_sleep_override::retry_sleep_override(sleep_function f)
    : previous_(std::exchange(installed(), std::move(f))) {}

retry_sleep_override::~retry_sleep_override() {
    installed() = std::move(previous_);
}

}  // namespace halvesta::device
