#pragma once
// A device port for the frame's unit tests: a settable reader list and a queue of card events.

#include "pkcs11/slots/device_port.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace halvesta::pkcs11::test {

class fake_device_port : public device_port {
public:
    void set_readers(std::vector<std::string> names, uint32_t failure = 0) {
        std::lock_guard lock(mutex_);
        readers_ = std::move(names);
        enum_failure_ = failure;
    }

    // Queues a card event for the next wait.
    void post(int32_t event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        cv_.notify_all();
    }

    // The first `n` stop requests are lost, as when a stop arrives before the wait starts.
    void lose_stops(int n) {
        std::lock_guard lock(mutex_);
        stops_to_lose_ = n;
    }

    // True while a wait_card_event call is blocked.
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

    uint32_t enum_readers(std::vector<std::string>& names) override {
        std::lock_guard lock(mutex_);
        if (enum_failure_ != 0) return enum_failure_;
        names = readers_;
        return 0;
    }

    uint32_t watch_card_events() override {
        std::lock_guard lock(mutex_);
        ++watches_;
        return 0;
    }
    int watches() const {
        std::lock_guard lock(mutex_);
        return watches_;
    }

    uint32_t wait_card_event(int32_t* event) override {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        cv_.wait(lock, [this] { return !events_.empty(); });
        waiting_ = false;
        *event = events_.front();
        events_.pop_front();
        return 0;
    }

    void stop_card_events() override {
        {
            std::lock_guard lock(mutex_);
            ++stops_;
            if (stops_to_lose_ > 0) {
                --stops_to_lose_;
                return;
            }
            events_.push_back(3);
        }
        cv_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> readers_;
    uint32_t enum_failure_ = 0;
    std::deque<int32_t> events_;
    int stops_to_lose_ = 0;
    int stops_ = 0;
    int watches_ = 0;
    bool waiting_ = false;
};

}  // namespace halvesta::pkcs11::test
