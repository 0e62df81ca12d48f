// The device layer and the card presence notifier through the real stack: pcscd, vpcd and the
// virtual tokens of tools/vtoken (run with two tokens; $VTOKEN drives them).
#include "device/card_event_queue.h"
#include "device/card_events.h"
#include "device/device_api.h"
#include "device/device_sc_manager.h"
#include "tests/device/event_wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace halvesta::device {
namespace {

// Both names hold reader_filter, unlike the foreign reader that insert-foreign adds.
constexpr const char* token0 = "PylcorTessivar Token 00 00";
constexpr const char* token1 = "PylcorTessivar Token 00 01";
constexpr uint8_t get_health_status[] = {0x80, 0x05, 0x00, 0x00, 0x08};

// An ASSERT in a void helper ends only the helper, so a test calling it carries on after a failed
// verb.
void vtoken(const std::string& verb) {
    const char* tool = std::getenv("VTOKEN");
    ASSERT_NE(tool, nullptr) << "run under tools/vtoken";
    ASSERT_EQ(std::system((std::string(tool) + " " + verb).c_str()), 0) << verb;
}

// Names follow one another, each ending in NUL; an empty name or the reported length ends the
// list, so "a\0b\0\0" gives {"a", "b"}.
std::vector<std::string> enum_names() {
    char buf[max_enum_length];
    uint32_t len = sizeof buf;
    EXPECT_EQ(vexaapi_enum_devices(reader_filter, buf, &len), 0u);
    std::vector<std::string> names;
    for (uint32_t pos = 0; pos < len && buf[pos] != '\0';) {
        names.emplace_back(buf + pos);
        pos += static_cast<uint32_t>(names.back().size()) + 1;
    }
    return names;
}

int32_t next_event() {
    return testing::next_card_event(reader_filter);
}

// Readers that PC/SC lists now whose name holds the filter (the notifier watches them all).
int matching_readers() {
    // Uses a context of its own straight from PC/SC, apart from the one the device layer keeps;
    // returns -1 if none can be made, which fails the caller's ASSERT_GE.
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return -1;
    // If the names need more than 1024 bytes, SCardListReaders fails and 0 is returned.
    char buf[1024];
    DWORD len = sizeof buf;
    int n = 0;
    if (SCardListReaders(ctx, nullptr, buf, &len) == SCARD_S_SUCCESS) {
        for (DWORD pos = 0; pos < len && buf[pos] != '\0';) {
            std::string name(buf + pos);
            n += name.find(reader_filter) != std::string::npos ? 1 : 0;
            pos += static_cast<DWORD>(name.size()) + 1;
        }
    }
    SCardReleaseContext(ctx);
    return n;
}

// Expects a 10-byte answer whose last two bytes are 0x90 0x00.
void expect_health_status(device_base* d) {
    uint8_t answer[64];
    size_t len = sizeof answer;
    ASSERT_EQ(d->exchange(get_health_status, answer, &len), 0u);
    ASSERT_EQ(len, 10u);
    EXPECT_EQ(answer[8], 0x90);
    EXPECT_EQ(answer[9], 0x00);
}

class device_pcscd : public ::testing::Test {
protected:
    // A test may start the notifier through next_event; stopping it, closing the event queue and
    // clearing the device list, which also releases the kept context, leave the next test with no
    // events, devices or context.
    void TearDown() override {
        vexaapi_stop_card_events();
        card_events().close();
        device_manager().clear();
    }
};

TEST_F(device_pcscd, EnumConnectAndGetHealthStatus) {
    vtoken("insert-foreign");  // a card in a reader without the filter is no token
    EXPECT_EQ(enum_names(), (std::vector<std::string>{token0, token1}));
    device_base* d = nullptr;
    ASSERT_EQ(vexaapi_connect_device(token0, &d), 0u);
    expect_health_status(d);

    EXPECT_EQ(vexaapi_disconnect_device(d), 0u);
    EXPECT_EQ(vexaapi_check_device(d), 2u);
    EXPECT_EQ(vexaapi_connect_device("PylcorTessivar Token 07 00", &d), 0x80100009u);
    // The foreign reader goes away again so later tests see only the two tokens.
    vtoken("remove-foreign");
}

TEST_F(device_pcscd, UnplugAndReplugFollowTheCard) {
    device_base* d = nullptr;
    ASSERT_EQ(enum_names().size(), 2u);
    ASSERT_EQ(vexaapi_connect_device(token1, &d), 0u);
    // "remove 2" takes token1 away: the next listing drops its device, so the old pointer checks
    // as unknown, and after "insert 2" it must be connected again.
    vtoken("remove 2");
    EXPECT_EQ(enum_names(), std::vector<std::string>{token0});
    EXPECT_EQ(vexaapi_check_device(d), 2u);
    vtoken("insert 2");
    EXPECT_EQ(enum_names(), (std::vector<std::string>{token0, token1}));
    ASSERT_EQ(vexaapi_connect_device(token1, &d), 0u);
    expect_health_status(d);
}

TEST_F(device_pcscd, CardEventsFollowInsertionAndRemoval) {
    EXPECT_EQ(next_event(), card_event_inserted);  // the two tokens already present
    EXPECT_EQ(next_event(), card_event_inserted);
    vtoken("insert-foreign");  // no event: the reader lacks the filter
    vtoken("remove 1");
    EXPECT_EQ(next_event(), card_event_removed);
    vtoken("remove-foreign");
    vtoken("insert 1");
    EXPECT_EQ(next_event(), card_event_inserted);
}

TEST_F(device_pcscd, ServiceRestartIsReportedAsRemovalsThenWatchingResumes) {
    device_base* d = nullptr;
    ASSERT_EQ(vexaapi_connect_device(token0, &d), 0u);
    EXPECT_EQ(next_event(), card_event_inserted);
    EXPECT_EQ(next_event(), card_event_inserted);
    // Counted before the restart, since pcscd drops every reader then and the notifier reports a
    // removal for each one it watched.
    const int watched = matching_readers();
    ASSERT_GE(watched, 2);
    vtoken("pcscd-restart");
    // One removal per watched reader, then insertions for the two tokens once watching resumes.
    for (int i = 0; i < watched; ++i) EXPECT_EQ(next_event(), card_event_removed) << i;
    EXPECT_EQ(next_event(), card_event_inserted);
    EXPECT_EQ(next_event(), card_event_inserted);
    expect_health_status(d);  // the old connection is rebuilt on a new context
    vtoken("remove 2");
    // Removals are still reported after the restart, so the notifier watches again.
    EXPECT_EQ(next_event(), card_event_removed);
}

}  // namespace
}  // namespace halvesta::device
