/*
 * A process-wide queue carries card events from the notifier's OnEvent to threads blocked in wait.
 * open and close gate posting, and a child process replaces the inherited instance through
 * forget_inherited_event_queue.
 */
#include "device/card_event_queue.h"

#include "device/inherited_state.h"

#include <algorithm>
#include <cstring>

namespace halvesta::device {

void card_event_queue::open(std::string_view pattern, bool fresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without fresh, events posted before reopening stay queued.
    if (fresh) events_.clear();
    open_ = true;
    pattern_ = pattern;
}

void card_event_queue::post(int32_t kind, const char* reader) {
    // Kinds map to 1 for inserted, 2 for removed and 3 for monitor ended; any other kind is
    // dropped.
    int32_t event = 0;
    switch (kind) {
        case notify_card_inserted: event = 1; break;
        case notify_card_removed: event = 2; break;
        case notify_monitor_ended: event = 3; break;
        default: return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    // A monitor-end event skips the reader filter; an empty pattern matches any non-null reader
    // name.
    if (event != 3 &&
        (reader == nullptr || std::string_view(reader).find(pattern_) == std::string_view::npos)) {
        return;
    }
    events_.push_back(event);
    cv_.notify_all();
}

int32_t card_event_queue::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // No timeout: close clears the queue, so a waiter keeps waiting.
    cv_.wait(lock, [&] { return !events_.empty(); });
    int32_t event = events_.front();
    events_.pop_front();
    return event;
}

void card_event_queue::settle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at the limit or once a monitor-end event is queued; the event stays queued for wait
    // to take.
    cv_.wait_for(lock, limit, [&] {
        return std::find(events_.begin(), events_.end(), 3) != events_.end();
    });
}

void card_event_queue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    events_.clear();
}

namespace {

constinit process_instance<card_event_queue> queue_instance;

}  // namespace

card_event_queue& card_events() {
    return queue_instance.get();
}

void forget_inherited_event_queue() {
    queue_instance.replace_in_child();
}

std::string watch_pattern(const char* filter) {
    if (filter == nullptr) return {};
    // Reads at most max_watch_pattern bytes and keeps the part before the first comma, e.g.
    // "Reader A,x" gives "Reader A".
    std::string_view text(filter, strnlen(filter, max_watch_pattern));
    return std::string(text.substr(0, text.find(',')));
}

void CSmartCardConnectionNotifierTest::OnEvent(int32_t kind, const char* reader, const char*,
                                               const uint8_t*, uint32_t) {
    card_events().post(kind, reader);
}

}  // namespace halvesta::device
