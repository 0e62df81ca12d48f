// The card presence notifier over the fake PC/SC layer: events and their filtering, the
// plug-and-play entry, service loss, and stopping.
#include "device/card_notifier.h"
#include "device/device_api.h"
#include "tests/device/event_wait.h"
#include "tests/device/fake_stack.h"

#include <future>
#include <string>
#include <thread>

namespace halvesta::device::testing {
namespace {

using namespace std::chrono_literals;

class card_events_test : public fake_stack {
protected:
    int32_t next_event(const char* filter = reader_filter) { return next_card_event(filter); }
    // Starts the monitor and takes the insertions it reports for cards already present.
    void watch(int present_tokens) {
        for (int i = 0; i < present_tokens; ++i) ASSERT_EQ(next_event(), card_event_inserted);
        ASSERT_TRUE(pcsc.wait_for_watcher(5s));
    }
};

TEST_F(card_events_test, MatchingReadersOnlyAndInArrivalOrder) {
    pcsc.add_reader(foreign, false);
    pcsc.add_reader(token0, true);
    watch(1);
    pcsc.insert_card(foreign);  // no event
    pcsc.remove_card(token0);
    EXPECT_EQ(next_event(), card_event_removed);
    pcsc.remove_card(foreign);
    pcsc.insert_card(token0);
    EXPECT_EQ(next_event(), card_event_inserted);
}

TEST_F(card_events_test, FilterStopsAtTheFirstComma) {
    pcsc.add_reader(token0, true);
    EXPECT_EQ(next_event("PylcorTessivar,Ordinary"), card_event_inserted);
    ASSERT_TRUE(pcsc.wait_for_watcher(5s));
    pcsc.remove_card(token0);
    EXPECT_EQ(next_event("PylcorTessivar,Ordinary"), card_event_removed);
}

TEST_F(card_events_test, PlugAndPlayEntryWakesTheMonitorForANewReader) {
    pcsc.add_reader(foreign, false);
    int32_t e = -1;
    auto waiting =
        std::async(std::launch::async, [&] { return vexaapi_wait_card_event(reader_filter, &e); });
    ASSERT_TRUE(pcsc.wait_for_watcher(5s));
    const int waits = pcsc.calls(pcsc_call::get_status_change);
    pcsc.add_reader(token1, true);  // a token plugged in with a new reader
    if (waiting.wait_for(20s) != std::future_status::ready) {
        vexaapi_stop_card_events();
        FAIL() << "the monitor slept on";
    }
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_EQ(e, card_event_inserted);
    // Woken by the reader count, then at once again for the new, unaware entry; now it waits.
    ASSERT_TRUE(pcsc.wait_for_watcher(5s));
    EXPECT_EQ(pcsc.calls(pcsc_call::get_status_change) - waits, 2);

    pcsc.remove_reader(token1);  // pulled out with its reader
    EXPECT_EQ(next_event(), card_event_removed);
}

TEST_F(card_events_test, ServiceLossReportsRemovalsThenWatchingResumes) {
    pcsc.add_reader(token0, true);
    pcsc.add_reader(foreign, true);
    pcsc.add_reader(token1, false);
    watch(1);
    pcsc.stop_service();
    // Every watched token reader is reported removed; the foreign reader is filtered out.
    EXPECT_EQ(next_event(), card_event_removed);
    EXPECT_EQ(next_event(), card_event_removed);
    pcsc.start_service();
    EXPECT_EQ(next_event(), card_event_inserted);  // the card is seen anew
    ASSERT_TRUE(pcsc.wait_for_watcher(5s));
    pcsc.insert_card(token1);
    EXPECT_EQ(next_event(), card_event_inserted);
}

TEST_F(card_events_test, StopEndsAPendingWaitWithMonitorEnded) {
    struct row {
        const char* what;
        bool service_up;
    };
    for (const row& r : {row{"watching", true}, row{"service down, no context", false}}) {
        SCOPED_TRACE(r.what);
        if (!r.service_up) pcsc.stop_service();
        int32_t e = -1;
        auto waiting = std::async(std::launch::async,
                                  [&] { return vexaapi_wait_card_event(reader_filter, &e); });
        if (r.service_up) {
            ASSERT_TRUE(pcsc.wait_for_watcher(5s));
        } else {
            while (pcsc.calls(pcsc_call::establish) < 2) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(vexaapi_stop_card_events(), 0u);
        if (waiting.wait_for(20s) != std::future_status::ready) {
            card_events().post(notify_monitor_ended, "");  // let the test end
            FAIL() << "the stop did not end the wait";
        }
        EXPECT_EQ(waiting.get(), 0u);
        EXPECT_EQ(e, card_event_monitor_ended);
        EXPECT_EQ(pcsc.open_contexts(), 0u);
        pcsc.start_service();
    }
    // A later wait starts a new monitor.
    pcsc.add_reader(token0, true);
    EXPECT_EQ(next_event(), card_event_inserted);
}

// Events that nobody took before the notifier was stopped (a removal, the "ended" of the stop)
// are stale for the next monitor: its first wait sees only what happens from then on.
TEST_F(card_events_test, ANewMonitorStartsWithoutStaleEvents) {
    pcsc.add_reader(token0, true);
    watch(1);
    const int waits = pcsc.calls(pcsc_call::get_status_change);
    pcsc.remove_card(token0);  // queued: nobody waits
    // The monitor waits again once it has reported the removal.
    for (int i = 0; i < 500 && pcsc.calls(pcsc_call::get_status_change) == waits; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(vexaapi_stop_card_events(), 0u);  // queues "ended": nobody takes it

    int32_t e = -1;
    auto waiting =
        std::async(std::launch::async, [&] { return vexaapi_wait_card_event(reader_filter, &e); });
    ASSERT_TRUE(pcsc.wait_for_watcher(5s));
    if (waiting.wait_for(300ms) == std::future_status::ready) {
        FAIL() << "a stale event " << e << " ended the first wait of the new monitor";
    }
    pcsc.insert_card(token0);
    if (waiting.wait_for(20s) != std::future_status::ready) {
        vexaapi_stop_card_events();
        FAIL() << "no event";
    }
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_EQ(e, card_event_inserted);
}

TEST_F(card_events_test, WaitNeedsAnEventPointer) {
    EXPECT_EQ(vexaapi_wait_card_event(reader_filter, nullptr), 1u);
    EXPECT_EQ(vexaapi_stop_card_events(), 0u);  // nothing to stop
}

// The notifier's own contract, with a sink that records everything.
struct recording_sink final : ISmartCardConnectionNotifierRef {
    void OnEvent(int32_t kind, const char* reader, const char* names, const uint8_t*,
                 uint32_t atr_length) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({kind, reader, names != nullptr ? names : "", atr_length});
        cv.notify_all();
    }
    struct event {
        int32_t kind;
        std::string reader;
        std::string names;
        uint32_t atr_length;
    };
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<event> events;
};

TEST_F(card_events_test, NotifierStartStopAndWhatTheSinkHears) {
    CSmartCardConnectionNotifier no_sink(nullptr);
    EXPECT_EQ(no_sink.start(), notifier_failed);
    EXPECT_EQ(no_sink.stop(), notifier_failed);

    pcsc.add_reader(foreign, true);
    recording_sink sink;
    CSmartCardConnectionNotifier n(&sink);
    EXPECT_EQ(n.start(), 0u);
    EXPECT_EQ(n.start(), notifier_failed);  // still running
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(n.stop(), 0u);
    ASSERT_EQ(sink.events.size(), 2u);
    // The sink hears every reader; filtering is the queue's business.
    EXPECT_EQ(sink.events[0].kind, notify_card_inserted);
    EXPECT_EQ(sink.events[0].reader, foreign);
    EXPECT_EQ(sink.events[0].names, "Quorvex PylcorTessivar");
    EXPECT_EQ(sink.events[0].atr_length, 23u);
    EXPECT_EQ(sink.events[1].kind, notify_monitor_ended);
    EXPECT_EQ(n.stop(), notifier_failed);  // no thread any more
}

TEST_F(card_events_test, ReaderStateListKeepsTenEntriesAndFillsHoles) {
    for (int i = 0; i < 12; ++i) pcsc.add_reader("Reader " + std::to_string(i));
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(pcsc.establish_context(SCARD_SCOPE_SYSTEM, &ctx), SCARD_S_SUCCESS);
    reader_state_list list;
    ASSERT_EQ(list.update(ctx), SCARD_S_SUCCESS);
    ASSERT_EQ(list.size(), 10u);
    EXPECT_STREQ(list.state(0).szReader, platform::pnp_reader_name);
    EXPECT_EQ(list.name(9), "Reader 8");

    pcsc.remove_reader("Reader 2");  // entry 3: the last entry moves into the hole
    ASSERT_EQ(list.update(ctx), SCARD_S_SUCCESS);
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.name(3), "Reader 8");
    EXPECT_EQ(list.name(9), "Reader 9");  // the free place goes to the next listed reader
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list.state(i).szReader, list.name(i).c_str());
    }

    for (int i = 0; i < 12; ++i) pcsc.remove_reader("Reader " + std::to_string(i));
    ASSERT_EQ(list.update(ctx), SCARD_S_SUCCESS);  // no readers: only the PnP entry stays
    EXPECT_EQ(list.size(), 1u);
    pcsc.script(pcsc_call::list, {SCARD_E_NO_SERVICE});
    EXPECT_EQ(list.update(ctx), SCARD_E_NO_SERVICE);
    pcsc.release_context(ctx);
}

}  // namespace
}  // namespace halvesta::device::testing
