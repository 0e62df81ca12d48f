#pragma once
// The slot monitor thread: waits for card insertions and removals on token readers and runs
// the token list's hot-plug update (under the module lock) after each one.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace halvesta::pkcs11 {

class device_port;

class slot_monitor {
public:
    // `update` takes the module lock and runs the hot-plug update. `resync`: a monitor before
    // this one ended, and the card events since then were not watched: the thread starts
    // watching, then runs one update before it waits.
    slot_monitor(device_port& port, std::function<void()> update, bool resync = false);
    slot_monitor(const slot_monitor&) = delete;
    slot_monitor& operator=(const slot_monitor&) = delete;
    virtual ~slot_monitor();

    // Starts the thread; false when it cannot be created.
    bool start();
    // True while the thread has not ended (a failed wait or a stopped notifier ends it).
    bool alive() const;
    // Ends the thread and waits for it: stops the notifier, again after 1 ms and then at
    // doubling periods up to 100 ms, until the thread has left (a stop that comes just before
    // the thread starts a new wait is repeated).
    void stop();

private:
    void run();
    void run_update();

    device_port& port_;
    std::function<void()> update_;
    bool resync_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex exit_mutex_;
    std::condition_variable exit_cv_;
    bool exited_ = true;
};

}  // namespace halvesta::pkcs11
