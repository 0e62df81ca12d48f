// The token list's hot-plug update, slot id assignment and the slot event queue.
#include "pkcs11/token_mgr.h"
#include "tests/pkcs11/fake_device_port.h"

#include <gtest/gtest.h>

namespace halvesta::pkcs11::test {
namespace {

std::vector<int32_t> drain(pkcs11_token_mgr& mgr) {
    std::vector<int32_t> events;
    for (int32_t e = mgr.take_event(); e != no_event; e = mgr.take_event()) events.push_back(e);
    return events;
}

std::vector<std::pair<std::string, int32_t>> slots(const pkcs11_token_mgr& mgr) {
    std::vector<std::pair<std::string, int32_t>> out;
    mgr.tokens().for_each(
        [&](const pkcs11_token& t) { out.emplace_back(t.reader_name(), t.slot_id()); });
    return out;
}

struct plug_step {
    std::vector<std::string> readers;
    std::vector<std::pair<std::string, int32_t>> tokens;  // in list order
    std::vector<int32_t> events;                          // in queue order
};

// Slot ids are the lowest free ones, reused after a removal, stable while a token stays.
TEST(TokenMgr, HotPlugUpdateFollowsTheReaders) {
    const std::vector<plug_step> steps = {
        {{"A"}, {{"A", 0}}, {0}},
        {{"A", "B"}, {{"A", 0}, {"B", 1}}, {1}},
        {{"B"}, {{"B", 1}}, {0}},
        {{"B", "C"}, {{"B", 1}, {"C", 0}}, {0}},
        {{"C", "B"}, {{"B", 1}, {"C", 0}}, {}},
        {{}, {}, {1, 0}},
        {{"D", "E", "F"}, {{"D", 0}, {"E", 1}, {"F", 2}}, {0, 1, 2}},
    };
    fake_device_port port;
    pkcs11_token_mgr mgr;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        port.set_readers(steps[i].readers);
        ASSERT_EQ(mgr.hot_plug_update(port), 0u);
        EXPECT_EQ(slots(mgr), steps[i].tokens);
        EXPECT_EQ(drain(mgr), steps[i].events);
    }
}

TEST(TokenMgr, FailedEnumerationChangesNothing) {
    fake_device_port port;
    pkcs11_token_mgr mgr;
    port.set_readers({"A", "B"});
    ASSERT_EQ(mgr.hot_plug_update(port), 0u);
    drain(mgr);
    port.set_readers({}, 0x8010001Du);
    EXPECT_EQ(mgr.hot_plug_update(port), 0x8010001Du);
    EXPECT_EQ(slots(mgr), (std::vector<std::pair<std::string, int32_t>>{{"A", 0}, {"B", 1}}));
    EXPECT_EQ(mgr.take_event(), no_event);
}

TEST(TokenMgr, EventQueueKeepsTheFirstEightDistinctSlots) {
    pkcs11_token_mgr mgr;
    EXPECT_EQ(mgr.take_event(), no_event);
    for (int32_t slot : {5, 5, 0, 1, 2, 3, 4, 6, 7, 8, 9}) mgr.push_event(slot);
    EXPECT_EQ(drain(mgr), (std::vector<int32_t>{5, 0, 1, 2, 3, 4, 6, 7}));
    // A freed entry takes the next event, so entry order is the taking order.
    mgr.push_event(1);
    mgr.push_event(2);
    EXPECT_EQ(mgr.take_event(), 1);
    mgr.push_event(3);
    EXPECT_EQ(drain(mgr), (std::vector<int32_t>{3, 2}));
}

TEST(TokenMgr, FindsTokensBySlotAndReader) {
    fake_device_port port;
    pkcs11_token_mgr mgr;
    port.set_readers({"PylcorTessivar Token 00 00", "PylcorTessivar Token 00 01"});
    ASSERT_EQ(mgr.hot_plug_update(port), 0u);
    ASSERT_NE(mgr.find_by_slot(1), nullptr);
    EXPECT_EQ(mgr.find_by_slot(1)->reader_name(), "PylcorTessivar Token 00 01");
    EXPECT_EQ(mgr.find_by_slot(2), nullptr);
    EXPECT_EQ(mgr.find_by_reader("PylcorTessivar Token 00"), nullptr) << "exact names only";
    mgr.close_all();
    EXPECT_EQ(mgr.count(), 0u);
    EXPECT_EQ(mgr.find_by_slot(0), nullptr);
}

TEST(MultiString, SplitsBoundedNames) {
    const char data[] = "one\0two\0\0ignored";
    EXPECT_EQ(split_multi_string(data, sizeof data), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(split_multi_string(data, 6), (std::vector<std::string>{"one", "tw"}))
        << "a name cut by the length is not read past it";
    EXPECT_TRUE(split_multi_string(data, 0).empty());
}

}  // namespace
}  // namespace halvesta::pkcs11::test
