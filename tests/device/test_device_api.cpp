// Device handles: checking, disconnecting, adopting a host's handles, the per-reader lock,
// and the list the devices live in.
#include "device/device_api.h"
#include "platform/mutex_name.h"
#include "tests/device/fake_stack.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

namespace halvesta::device::testing {
namespace {

using device_api_test = fake_stack;

// The check answers 0 for a device the manager lists, 1 for a null pointer and 2 for a pointer the
// manager does not hold.
TEST_F(device_api_test, CheckAndDisconnect) {
    pcsc.add_reader(token0, true);
    device_base* d = nullptr;
    ASSERT_EQ(vexaapi_connect_device(token0, &d), 0u);
    EXPECT_EQ(vexaapi_check_device(d), 0u);
    EXPECT_EQ(vexaapi_check_device(nullptr), 1u);
    // Built directly rather than through connect, so it is not in the device list and is refused
    // with 2 even though it names a real reader.
    device_winscard outsider(token0, true);
    EXPECT_EQ(vexaapi_check_device(&outsider), 2u);

    EXPECT_EQ(vexaapi_disconnect_device(d), 0u);
    EXPECT_EQ(pcsc.open_cards(), 0u);
    EXPECT_EQ(pcsc.open_contexts(), 1u) << "kept for the next user";
    // Disconnect takes the device out of the manager's list, so checking or disconnecting the same
    // pointer again reports 2 and the count falls to zero.
    EXPECT_EQ(vexaapi_check_device(d), 2u);
    EXPECT_EQ(vexaapi_disconnect_device(d), 2u);
    EXPECT_EQ(vexaapi_disconnect_device(nullptr), 1u);
    EXPECT_EQ(device_manager().count(), 0);
}

// The context and both card handles belong to the host, here opened straight on the fake stack;
// adopting, rebinding, disconnecting and releasing must leave all of them open, which the
// open_cards and open_contexts counts at the end check.
TEST_F(device_api_test, AdoptedHandlesStayTheHostsAndAreNeverClosedByUs) {
    pcsc.add_reader(token0, true);
    pcsc.add_reader(token1, true);
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card0 = 0;
    SCARDHANDLE card1 = 0;
    DWORD proto = 0;
    ASSERT_EQ(pcsc.establish_context(SCARD_SCOPE_SYSTEM, &ctx), SCARD_S_SUCCESS);
    ASSERT_EQ(pcsc.connect(ctx, token0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card0, &proto),
              SCARD_S_SUCCESS);
    ASSERT_EQ(pcsc.connect(ctx, token1, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card1, &proto),
              SCARD_S_SUCCESS);

    device_base* d = nullptr;
    ASSERT_EQ(vexaapi_adopt_device(token0, ctx, card0, &d), 0u);
    EXPECT_EQ(vexaapi_check_device(d), 0u);
    uint8_t cmd[] = {0x80, 0x05, 0x00, 0x00, 0x08};
    EXPECT_EQ(d->transmit(cmd), 0u);

    // Every entry point binds the device to the handles of its call.
    EXPECT_EQ(vexaapi_rebind_device(d, ctx, card1), 0u);
    // After rebinding, the device uses card1 in place of card0.
    EXPECT_EQ(static_cast<device_winscard*>(d)->card(), card1);
    // On an adopted device, disconnect only drops its handles: both host cards stay open, and
    // rebind can give it handles again.
    EXPECT_EQ(d->disconnect(), 0u);  // forgets them
    EXPECT_EQ(pcsc.open_cards(), 2u);
    EXPECT_EQ(vexaapi_rebind_device(d, ctx, card0), 0u);

    EXPECT_EQ(vexaapi_release_device(d), 0u);
    // Release removes the device from the list without closing anything; afterwards release and
    // rebind on this pointer answer 1, like a null one, while the check answers 2.
    EXPECT_EQ(vexaapi_check_device(d), 2u);
    EXPECT_EQ(pcsc.open_cards(), 2u);
    EXPECT_EQ(pcsc.open_contexts(), 1u);
    EXPECT_EQ(vexaapi_release_device(d), 1u);
    EXPECT_EQ(vexaapi_rebind_device(d, ctx, card0), 1u);
    EXPECT_EQ(vexaapi_rebind_device(nullptr, ctx, card0), 1u);
    EXPECT_EQ(vexaapi_adopt_device(token0, ctx, card0, nullptr), 1u);
    // The test opened this context itself, so it closes it.
    pcsc.release_context(ctx);
}

// Both devices name the same reader and so contend for one lock; the process id in the name keeps
// separate test processes apart.
TEST_F(device_api_test, PerReaderLockIsExclusiveAndReportsATimeOut) {
    const std::string reader = "PylcorTessivar Lock Test " + std::to_string(getpid());
    device_winscard a(reader.c_str(), true);
    device_winscard b(reader.c_str(), true);
    EXPECT_EQ(a.lock(0), 0u);
    EXPECT_EQ(a.lock(0), 0u);  // recursive for its owner
    // The second lock is taken from another thread, because the owning thread would just lock
    // again recursively.
    std::thread([&] { EXPECT_EQ(b.lock(20), lock_timed_out); }).join();
    EXPECT_EQ(a.unlock(), 0u);  // closes: every hold goes
    std::thread([&] {
        EXPECT_EQ(b.lock(1000), 0u);
        EXPECT_EQ(b.unlock(), 0u);
    }).join();
    EXPECT_EQ(a.lock(0), 0u);  // made anew after unlock
    EXPECT_EQ(a.unlock(), 0u);
    // A device_base has no reader name, so no lock can be made for it.
    device_base nameless;
    EXPECT_EQ(nameless.lock(0), lock_not_created);
    // Removes the system object behind the lock, named "Global\\" followed by the reader name, so
    // a later run starts without it.
    platform::unlink_named_mutex_object("Global\\" + reader);
}

TEST_F(device_api_test, ChannelKeysAndSmallState) {
    device_winscard d(token0, true);
    std::array<uint8_t, 32> zero{};
    EXPECT_TRUE(std::equal(zero.begin(), zero.end(), d.encryption_key()));
    std::array<uint8_t, 32> enc{};
    std::array<uint8_t, 32> mac{};
    enc.fill(0xA5);
    mac.fill(0x5A);
    // set_channel_keys stores both 32-byte keys, which encryption_key and mac_key give back.
    d.set_channel_keys(enc, mac);
    EXPECT_TRUE(std::equal(enc.begin(), enc.end(), d.encryption_key()));
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), d.mac_key()));
    EXPECT_EQ(d.device_kind(), 2u);
    EXPECT_EQ(d.set_option(7), 0u);

    const std::string long_name(300, 'R');
    // A 300-character name is kept as its first 255 characters.
    device_winscard cut(long_name.c_str(), true);
    EXPECT_EQ(std::string(cut.reader_name()), long_name.substr(0, 255));

    device_base base;
    // The base class gives defaults: connect is not_implemented, presence is 3 and there is no
    // reader name.
    EXPECT_EQ(base.connect(), not_implemented);
    EXPECT_EQ(base.presence(), 3);
    EXPECT_EQ(base.reader_name(), nullptr);
}

// A device that records its own destruction.
class tracked_device final : public device_base {
public:
    // Appends its id to the shared vector when destroyed, so the test sees which devices the list
    // freed and in what order.
    tracked_device(int id, std::vector<int>& gone) : id_(id), gone_(gone) {}
    ~tracked_device() override { gone_.push_back(id_); }

private:
    int id_;
    // A reference: the vector must outlive every tracked_device, which is why gone is declared
    // outside the list's scope.
    std::vector<int>& gone_;
};

// append returns the new size (1, 2, 3, then 2 after two removals); remove and unlink destroy the
// device at once and answer false for an absent device or a null node.
TEST(rq_node_list_test, KeepsOrderAndOwnsItsDevices) {
    std::vector<int> gone;
    {
        rq_node_list list;
        auto a = std::make_unique<tracked_device>(1, gone);
        auto b = std::make_unique<tracked_device>(2, gone);
        const device_base* pa = a.get();
        const device_base* pb = b.get();
        EXPECT_EQ(list.append(std::move(a)), 1);
        EXPECT_EQ(list.append(std::move(b)), 2);
        EXPECT_EQ(list.append(std::make_unique<tracked_device>(3, gone)), 3);
        EXPECT_TRUE(list.remove(pb));
        EXPECT_EQ(gone, std::vector<int>{2}) << "removing a node destroys its device";
        // pb is only compared against the remaining nodes; none matches, so nothing is destroyed.
        EXPECT_FALSE(list.remove(pb));
        ASSERT_EQ(list.size(), 2);
        EXPECT_EQ(list.head()->item.get(), pa);
        EXPECT_EQ(list.find(pa), list.head());
        EXPECT_FALSE(list.unlink(nullptr));
        // unlink takes a node rather than a device, and also destroys what it holds.
        EXPECT_TRUE(list.unlink(list.head()));
        EXPECT_EQ(gone, (std::vector<int>{2, 1}));
        EXPECT_EQ(list.append(std::make_unique<tracked_device>(4, gone)), 2);
    }
    // Devices 3 and 4, still in the list, are destroyed in list order when it goes out of scope.
    EXPECT_EQ(gone, (std::vector<int>{2, 1, 3, 4})) << "the list's end destroys its devices";
}

}  // namespace
}  // namespace halvesta::device::testing
