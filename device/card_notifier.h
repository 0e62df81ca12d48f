#pragma once
// The card presence notifier: a monitor thread with its own PC/SC context that watches every
// reader and the plug-and-play pseudo-reader, and tells a sink when a card arrives or leaves.

#include "device/reader_state_list.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace halvesta::device {

inline constexpr int32_t notify_card_inserted = 0;
inline constexpr int32_t notify_card_removed = 2;
inline constexpr int32_t notify_monitor_ended = 3;

inline constexpr uint32_t notifier_failed = 0x80004005u;  // E_FAIL
inline constexpr DWORD first_wait_ms = 2000;
// Pause before the monitor runs again after it could not start or its wait failed.
inline constexpr uint32_t monitor_retry_pause_ms = 250;

// Receives the notifier's events on the monitor thread. The base ignores them.
class ISmartCardConnectionNotifierRef {
public:
    virtual ~ISmartCardConnectionNotifierRef() = default;
    // card_names: multi-string (inserted only, else null); atr: the card's ATR if known.
    virtual void OnEvent(int32_t kind, const char* reader, const char* card_names,
                         const uint8_t* atr, uint32_t atr_length);
};

class CSmartCardConnectionNotifier {
public:
    explicit CSmartCardConnectionNotifier(ISmartCardConnectionNotifierRef* sink) : sink_(sink) {}
    virtual ~CSmartCardConnectionNotifier();
    CSmartCardConnectionNotifier(const CSmartCardConnectionNotifier&) = delete;
    CSmartCardConnectionNotifier& operator=(const CSmartCardConnectionNotifier&) = delete;

    // 0, or notifier_failed without a sink, while the thread runs, or when none can be made.
    uint32_t start();
    // Stops the thread and waits for it: cancels the monitor's wait until the thread ends.
    // 0, or notifier_failed when there is no thread.
    uint32_t stop();
    bool running() const { return thread_.joinable() && !finished_; }

private:
    void thread_main();
    LONG monitor();  // one run of the monitor routine
    void report_changes();
    void publish_context(SCARDCONTEXT context);
    void pause(uint32_t ms);

    ISmartCardConnectionNotifierRef* sink_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    bool ended_after_stop_ = false;  // monitor thread only

    std::mutex context_mutex_;  // the published context, so that stop can cancel its wait
    SCARDCONTEXT context_ = 0;

    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;

    reader_state_list readers_;  // monitor thread only
};

}  // namespace halvesta::device
