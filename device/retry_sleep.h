#pragma once
// The pause between connection attempts, replaceable so that tests need not wait.

#include <cstdint>
#include <functional>

namespace halvesta::device {

using sleep_function = std::function<void(uint32_t ms)>;

// Sleeps `ms` milliseconds, or calls the function a test installed.
void retry_sleep(uint32_t ms);

// Installs `f` in place of the real sleep for the lifetime of the object.
class retry_sleep_override {
public:
    explicit retry_sleep_override(sleep_function f);
    ~retry_sleep_override();
    retry_sleep_override(const retry_sleep_override&) = delete;
    retry_sleep_override& operator=(const retry_sleep_override&) = delete;

private:
    sleep_function previous_;
};

}  // namespace halvesta::device
