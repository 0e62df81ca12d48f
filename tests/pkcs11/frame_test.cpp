// The node list, the session list, resolution and the slot monitor thread over in-process
// tokens and a fake device port.
#include "device/card_event_queue.h"
#include "pkcs11/core.h"
#include "pkcs11/entry.h"
#include "pkcs11/module.h"
#include "pkcs11/node_list.h"
#include "pkcs11/sessions/resolve.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace halvesta::pkcs11::test {
namespace {

// An item that records its own destruction.
struct tracked {
    tracked(int v, std::vector<int>& gone) : value(v), gone_(gone) {}
    ~tracked() { gone_.push_back(value); }
    tracked(const tracked&) = delete;
    tracked& operator=(const tracked&) = delete;
    int value;
    std::vector<int>& gone_;
};

TEST(NodeList, KeepsInsertionOrderAndOwnsItsItems) {
    std::vector<int> gone;
    {
        pkcs11_node_list<tracked> list;
        tracked& one = list.append(std::make_unique<tracked>(1, gone));
        tracked* two = &list.append(std::make_unique<tracked>(2, gone));
        list.append(std::make_unique<tracked>(3, gone));
        list.append(std::make_unique<tracked>(4, gone));
        EXPECT_EQ(&one, list.front());
        std::vector<int> seen;
        list.for_each([&](const tracked& t) { seen.push_back(t.value); });
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));

        EXPECT_TRUE(list.remove(two));
        EXPECT_EQ(gone, std::vector<int>{2}) << "removing destroys the item";
        EXPECT_FALSE(list.remove(two)) << "not in the list any more";
        std::unique_ptr<tracked> taken = list.release(&one);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(gone, std::vector<int>{2}) << "a released item is the caller's";
        EXPECT_EQ(list.size(), 2u);
        EXPECT_EQ(list.find_if([](const tracked& t) { return t.value > 3; })->value, 4);
        EXPECT_EQ(list.find_if([](const tracked& t) { return t.value > 4; }), nullptr);
        taken.reset();
        list.clear();
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(gone, (std::vector<int>{2, 1, 3, 4}));
        list.append(std::make_unique<tracked>(5, gone));
    }
    EXPECT_EQ(gone, (std::vector<int>{2, 1, 3, 4, 5})) << "the list's end destroys what it holds";
}

TEST(SessionMgr, HandlesStartAt1000AndAreNeverReused) {
    pkcs11_session_mgr mgr;
    pkcs11_session* first = mgr.add(0, CKF_SERIAL_SESSION);
    pkcs11_session* second = mgr.add(1, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(first->handle(), 1000u);
    EXPECT_EQ(second->handle(), 1001u);
    EXPECT_EQ(mgr.close(1000), CKR_OK);
    EXPECT_EQ(mgr.close(1000), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(mgr.add(0, CKF_SERIAL_SESSION)->handle(), 1002u);
    mgr.close_all();
    EXPECT_EQ(mgr.count(), 0u);
    EXPECT_EQ(mgr.find(1001), nullptr);
}

using Frame = card_bench;

// A session whose token was removed resolves to CKR_DEVICE_REMOVED, also once another token
// has taken the same slot id; an unknown handle to CKR_SESSION_HANDLE_INVALID.
TEST_F(Frame, ResolveFindsTheSessionThenItsOwnToken) {
    plug("R0");
    plug("R1");
    ASSERT_EQ(hot_plug(), 0u);
    const CK_SESSION_HANDLE on_r1 = open(1, false);
    resolved r;
    EXPECT_EQ(resolve_session(core.lists(), on_r1 + 1, r), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(resolve_session(core.lists(), on_r1, r), CKR_OK);
    EXPECT_EQ(r.token->reader_name(), "R1");
    EXPECT_EQ(r.session->handle(), on_r1);
    unplug("R1");
    ASSERT_EQ(hot_plug(), 0u);
    EXPECT_EQ(resolve_session(core.lists(), on_r1, r), CKR_DEVICE_REMOVED);
    plug("R2");
    ASSERT_EQ(hot_plug(), 0u);
    ASSERT_EQ(token(1).reader_name(), "R2");
    EXPECT_EQ(resolve_session(core.lists(), on_r1, r), CKR_DEVICE_REMOVED);
    EXPECT_EQ(close_session(core.lists(), on_r1), CKR_OK)
        << "a session of a removed token still closes";
    EXPECT_EQ(token(1).info().ulSessionCount, 0u);
}

// Card events reach the slot event queue through the monitor thread, and stopping the monitor
// ends it even when the first stop requests are lost.
TEST_F(Frame, SlotMonitorFeedsTheQueueUntilStopped) {
    std::mutex module_lock;  // stands in for the module lock
    auto take = [&] {
        std::lock_guard lock(module_lock);
        return core.token_mgr().take_event();
    };
    auto wait_event = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const uint64_t seen = core.wake_count();
            if (int32_t e = take(); e != no_event || std::chrono::steady_clock::now() > deadline)
                return e;
            core.wait_for_wake(seen, std::chrono::milliseconds(300));
        }
    };
    ASSERT_TRUE(core.start_slot_monitor([&] {
        std::lock_guard lock(module_lock);
        core.run_hot_plug_update();
    }));
    plug(reader0);
    port.post(1);
    EXPECT_EQ(wait_event(), 0);
    unplug(reader0);
    port.post(2);
    EXPECT_EQ(wait_event(), 0);
    EXPECT_EQ(take(), no_event);

    for (int i = 0; i < 200 && !port.waiting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(port.waiting());
    port.lose_stops(2);
    core.stop_slot_monitor();
    EXPECT_GE(port.stops(), 3);
}

TEST_F(Frame, SlotMonitorRestartsAfterTheNotifierEnded) {
    std::atomic<int> updates{0};
    auto update = [&] {
        ++updates;
        core.run_hot_plug_update();
    };
    ASSERT_TRUE(core.start_slot_monitor(update));
    port.post(3);  // the notifier ended: the thread ends
    for (int i = 0; i < 100 && core.slot_monitor_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(core.slot_monitor_running());
    EXPECT_EQ(updates, 0);
    // The restarted monitor watches first, then catches up with what it missed (one update),
    // then follows the events.
    plug("R");
    ASSERT_TRUE(core.start_slot_monitor(update));
    port.post(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (updates < 2 && std::chrono::steady_clock::now() < deadline) {
        core.wait_for_wake(core.wake_count(), std::chrono::milliseconds(100));
    }
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(port.watches(), 1);
    core.stop_slot_monitor();
}

// The module over the fake PC/SC layer (its system device port lists the readers that hold a
// card): C_Initialize fills the token list and starts the slot monitor, so a caller that knows
// its slot id needs no C_GetSlotList first; a monitor that ended is started again by any slot
// function, and follows insertions from then on.
TEST_F(Frame, InitializeEnumeratesAndSlotFunctionsRestartTheMonitor) {
    plug(reader0);
    module& m = module::instance();
    ASSERT_EQ(m.initialize(nullptr), CKR_OK);
    struct finalizer {
        module& m;
        ~finalizer() { m.finalize(nullptr); }
    } finalize_at_end{m};
    auto monitor_running = [&] {
        return m.locked([](Pkcs11Core& c) {
            return c.slot_monitor_running() ? CKR_OK : CKR_FUNCTION_FAILED;
        }) == CKR_OK;
    };
    auto slot_flags = [&](CK_SLOT_ID slot) {
        CK_SLOT_INFO info{};
        const CK_RV rv = m.locked([&](Pkcs11Core& c) {
            return on_slots(
                c, [&](Pkcs11Core& c2) { return get_slot_info(c2.token_mgr(), slot, &info); });
        });
        return rv == CKR_OK ? info.flags : ~CK_FLAGS{0};
    };
    EXPECT_NE(slot_flags(0) & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(m.locked([&](Pkcs11Core& c) { return get_token_info(c.token_mgr(), 0, &info); }),
              CKR_OK);
    EXPECT_TRUE(monitor_running());

    ASSERT_TRUE(pcsc.wait_for_watcher(std::chrono::seconds(5)));   // the monitor is watching
    device::card_events().post(device::notify_monitor_ended, "");  // and ends
    for (int i = 0; i < 1000 && monitor_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(monitor_running());
    EXPECT_EQ(slot_flags(1) & CKF_TOKEN_PRESENT, 0u);
    EXPECT_TRUE(monitor_running()) << "restarted by C_GetSlotInfo";

    ASSERT_TRUE(pcsc.wait_for_watcher(std::chrono::seconds(5)));
    plug(reader1);
    for (int i = 0; i < 1000 && (slot_flags(1) & CKF_TOKEN_PRESENT) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(slot_flags(1) & CKF_TOKEN_PRESENT, 0u) << "the insertion reached the token list";
}

}  // namespace
}  // namespace halvesta::pkcs11::test
