#pragma once
// The module's single core: the token manager, the session manager and the slot monitor
// thread, with what blocking C_WaitForSlotEvent calls wait on.

#include "pkcs11/sessions/resolve.h"
#include "pkcs11/sessions/session_mgr.h"
#include "pkcs11/slots/slot_monitor.h"
#include "pkcs11/slots/token_mgr.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace halvesta::pkcs11 {

class device_port;

class Pkcs11Core {
public:
    explicit Pkcs11Core(device_port& port);
    Pkcs11Core(const Pkcs11Core&) = delete;
    Pkcs11Core& operator=(const Pkcs11Core&) = delete;
    virtual ~Pkcs11Core();

    pkcs11_token_mgr& token_mgr() { return tokens_; }
    pkcs11_session_mgr& session_mgr() { return sessions_; }
    device_port& port() { return port_; }
    module_lists lists() { return {tokens_, sessions_}; }

    // Starts the slot monitor thread unless one is running; `locked_update` must take the
    // module lock and call run_hot_plug_update(). False when the thread cannot be created
    // (a later call tries again).
    bool start_slot_monitor(std::function<void()> locked_update);
    // The same with the update installed by set_locked_update (the module's); false without.
    bool ensure_slot_monitor();
    void set_locked_update(std::function<void()> locked_update) {
        locked_update_ = std::move(locked_update);
    }
    // Stops the card presence notifier and ends the slot monitor thread, if any.
    void stop_slot_monitor();
    bool slot_monitor_running();

    // Runs the token list's hot-plug update and wakes the waiters. Under the module lock.
    void run_hot_plug_update();

    // Logs out of every token with someone logged in, closes every session, then every
    // token. Under the module lock.
    void close_everything();

    // Waiters of C_WaitForSlotEvent sleep between looks at the event queue; a hot-plug update
    // or a finalize wakes them early. Read wake_count() before looking, then wait on it.
    uint64_t wake_count() const;
    void wait_for_wake(uint64_t seen, std::chrono::milliseconds limit);

    // Every C_Finalize moves the finalize epoch on and wakes the waiters; a blocking wait that
    // sees the epoch move ends with CKR_CRYPTOKI_NOT_INITIALIZED.
    uint64_t finalize_epoch() const { return finalize_epoch_.load(); }
    void signal_finalize();

private:
    void wake_waiters();

    device_port& port_;
    pkcs11_token_mgr tokens_;
    pkcs11_session_mgr sessions_;
    std::mutex monitor_mutex_;
    std::unique_ptr<slot_monitor> monitor_;
    std::function<void()> locked_update_;
    std::atomic<uint64_t> finalize_epoch_{0};

    mutable std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    uint64_t wake_count_ = 0;
};

}  // namespace halvesta::pkcs11
