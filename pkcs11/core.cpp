#include "pkcs11/core.h"

#include "pkcs11/sessions/session_ops.h"
#include "pkcs11/slots/device_port.h"

namespace halvesta::pkcs11 {

Pkcs11Core::Pkcs11Core(device_port& port) : port_(port) {}

// The monitor thread goes first, as it works on the token list; then every token is closed.
Pkcs11Core::~Pkcs11Core() {
    stop_slot_monitor();
    tokens_.close_all();
}

bool Pkcs11Core::start_slot_monitor(std::function<void()> locked_update) {
    std::lock_guard lock(monitor_mutex_);
    if (monitor_ && monitor_->alive()) return true;
    // One that ended on its own is joined; the new one catches up with what it missed.
    const bool resync = monitor_ != nullptr;
    if (monitor_) monitor_->stop();
    auto monitor = std::make_unique<slot_monitor>(port_, std::move(locked_update), resync);
    if (!monitor->start()) {
        monitor_.reset();
        return false;
    }
    monitor_ = std::move(monitor);
    return true;
}

bool Pkcs11Core::ensure_slot_monitor() {
    return locked_update_ && start_slot_monitor(locked_update_);
}

// The notifier only exists once the monitor thread has waited on it.
void Pkcs11Core::stop_slot_monitor() {
    std::lock_guard lock(monitor_mutex_);
    if (!monitor_) return;
    monitor_->stop();
    monitor_.reset();
    port_.stop_card_events();
}

bool Pkcs11Core::slot_monitor_running() {
    std::lock_guard lock(monitor_mutex_);
    return monitor_ && monitor_->alive();
}

void Pkcs11Core::run_hot_plug_update() {
    tokens_.hot_plug_update(port_);
    wake_waiters();
}

void Pkcs11Core::close_everything() {
    tokens_.tokens().for_each([this](pkcs11_token& token) {
        if (token.login() != login_state::nobody) log_out(lists(), token);
    });
    sessions_.close_all();
    tokens_.close_all();
    port_.release_idle();
}

uint64_t Pkcs11Core::wake_count() const {
    std::lock_guard lock(wake_mutex_);
    return wake_count_;
}

void Pkcs11Core::wait_for_wake(uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(wake_mutex_);
    wake_cv_.wait_for(lock, limit, [&] { return wake_count_ != seen; });
}

void Pkcs11Core::signal_finalize() {
    ++finalize_epoch_;
    wake_waiters();
}

void Pkcs11Core::wake_waiters() {
    {
        std::lock_guard lock(wake_mutex_);
        ++wake_count_;
    }
    wake_cv_.notify_all();
}

}  // namespace halvesta::pkcs11
