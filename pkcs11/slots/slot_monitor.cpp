/*
 * Runs a background thread that waits on the device port for card events and calls the update
 * callback after each insertion or removal. running_ is the atomic request flag the thread polls,
 * while exited_, guarded by exit_mutex_, records that the thread has left run(). stop clears
 * running_, keeps stopping the notifier until exited_ is set, and then joins. The destructor calls
 * stop.
 */
#include "pkcs11/slots/slot_monitor.h"

#include "device/card_events.h"
#include "pkcs11/slots/device_port.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace halvesta::pkcs11 {

slot_monitor::slot_monitor(device_port& port, std::function<void()> update, bool resync)
    : port_(port), update_(std::move(update)), resync_(resync) {}

slot_monitor::~slot_monitor() {
    stop();
}

bool slot_monitor::start() {
    // A thread object that was started but has since exited still counts here, so start does not
    // start a second thread.
    if (thread_.joinable()) return true;
    {
        std::lock_guard lock(exit_mutex_);
        // exited_ is cleared before the thread exists, so alive() is true from the moment start
        // succeeds; a failed creation sets it back.
        exited_ = false;
    }
    running_ = true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        running_ = false;
        std::lock_guard lock(exit_mutex_);
        exited_ = true;
        return false;
    }
    return true;
}

// A failed update leaves the list as it was; the next event tries again.
void slot_monitor::run_update() {
    try {
        update_();
    } catch (...) {}
}

bool slot_monitor::alive() const {
    std::lock_guard lock(exit_mutex_);
    return !exited_;
}

// One pass per card event; a failed wait or any event other than insertion or removal ends
// the thread.
void slot_monitor::run() {
    // Watching begins before the update, so a card event between the update and the first wait is
    // kept rather than lost.
    if (resync_ && running_ && port_.watch_card_events() == 0) run_update();
    while (running_) {
        int32_t event = 0;
        if (port_.wait_card_event(&event) != 0) break;
        if (event != device::card_event_inserted && event != device::card_event_removed) break;
        if (!running_) break;
        run_update();
    }
    std::lock_guard lock(exit_mutex_);
    exited_ = true;
    exit_cv_.notify_all();
}

// The lock is released around stop_card_events so the thread can set exited_. The call repeats at
// waits of 1, 2, 4 ... 64 ms, then 100 ms.
void slot_monitor::stop() {
    running_ = false;
    if (!thread_.joinable()) return;
    std::unique_lock lock(exit_mutex_);
    auto period = std::chrono::milliseconds(1);
    while (!exited_) {
        lock.unlock();
        port_.stop_card_events();
        lock.lock();
        exit_cv_.wait_for(lock, period, [this] { return exited_; });
        period = std::min(period * 2, std::chrono::milliseconds(100));
    }
    lock.unlock();
    thread_.join();
}

}  // namespace halvesta::pkcs11
