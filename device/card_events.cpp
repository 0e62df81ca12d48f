// The card event functions: one notifier per process, started by the first wait and stopped by
// vexaapi_stop_card_events.
#include "device/card_events.h"

#include "device/card_event_queue.h"
#include "device/inherited_state.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace halvesta::device {

namespace {

constexpr auto settle_time = std::chrono::milliseconds(100);

struct notifier_state {
    std::mutex lifecycle;  // start and stop come from different threads
    std::unique_ptr<CSmartCardConnectionNotifier> notifier;
    CSmartCardConnectionNotifierTest sink;
};

constinit process_instance<notifier_state> notifier_instance;

notifier_state& state() {
    return notifier_instance.get();
}

}  // namespace

// The parent's notifier holds a thread that did not come along: the child starts without one.
void forget_inherited_card_events() {
    notifier_instance.replace_in_child();
    forget_inherited_event_queue();
}

uint32_t vexaapi_watch_card_events(const char* filter) {
    notifier_state& s = state();
    std::lock_guard<std::mutex> lock(s.lifecycle);
    if (s.notifier == nullptr) {
        s.notifier = std::make_unique<CSmartCardConnectionNotifier>(&s.sink);
    }
    // Events queued while no notifier ran are stale; a running notifier's are kept.
    card_events().open(watch_pattern(filter), !s.notifier->running());
    s.notifier->start();  // a running monitor is left alone
    return s.notifier->running() ? 0 : 1;
}

uint32_t vexaapi_wait_card_event(const char* filter, int32_t* event) {
    if (event == nullptr) return 1;
    *event = 0;
    if (vexaapi_watch_card_events(filter) != 0) return 1;
    card_event_queue& queue = card_events();
    const int32_t e = queue.wait();
    // A reader settles after an insertion or removal; the end of the monitor has nothing to
    // settle, and a stop (C_Finalize) cuts a settling short.
    if (e == card_event_monitor_ended) {
        queue.close();
    } else {
        queue.settle(settle_time);
    }
    *event = e;
    return 0;
}

uint32_t vexaapi_stop_card_events() {
    notifier_state& s = state();
    std::lock_guard<std::mutex> lock(s.lifecycle);
    if (s.notifier != nullptr) {
        s.notifier->stop();
        s.notifier.reset();
    }
    return 0;
}

}  // namespace halvesta::device
