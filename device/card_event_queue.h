#pragma once
// The queue between the monitor thread and the thread that waits for card events, and the sink
// that fills it with the events of readers whose name holds the watch pattern.

#include "device/card_notifier.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace halvesta::device {

inline constexpr size_t max_watch_pattern = 64;

class card_event_queue {
public:
    // Opens the queue if it is closed and sets the watch pattern. `fresh`: a new notifier
    // feeds the queue from now on, so what is queued was left by an earlier one (an "ended"
    // that nobody took, events of a finished session) and is dropped.
    void open(std::string_view pattern, bool fresh);
    // Queues 1 (inserted), 2 (removed) or 3 (ended) while open; card events only for readers
    // whose name contains the pattern.
    void post(int32_t kind, const char* reader);
    // Blocks until an event is queued and takes it.
    int32_t wait();
    // Waits `limit` for a reader to settle after an event; returns early once the monitor's
    // end is queued (the next wait takes it), so stopping never waits for a settling reader.
    void settle(std::chrono::milliseconds limit);
    // Drops whatever is queued; later events are lost until the next open.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int32_t> events_;
    std::string pattern_;
    bool open_ = false;
};

// The process's queue (never destroyed: the monitor thread may post at exit).
card_event_queue& card_events();

// The watch pattern of a filter: its text up to the first comma, at most 64 characters.
std::string watch_pattern(const char* filter);

class CSmartCardConnectionNotifierTest final : public ISmartCardConnectionNotifierRef {
public:
    void OnEvent(int32_t kind, const char* reader, const char* card_names, const uint8_t* atr,
                 uint32_t atr_length) override;
};

}  // namespace halvesta::device
