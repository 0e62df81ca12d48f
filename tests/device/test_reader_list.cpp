// Which readers become devices: the filter, the card rule, the 32-reader limit, and devices
// that come and go between scans.
#include "device/device_api.h"
#include "device/pcsc_context.h"
#include "tests/device/fake_stack.h"

#include <cstdio>
#include <string>

namespace halvesta::device::testing {
namespace {

// Takes the filter as a parameter and parses the list as elsewhere, stopping at the first empty
// name or at len.
std::vector<std::string> enum_names(const char* filter) {
    char buf[max_enum_length];
    uint32_t len = sizeof buf;
    EXPECT_EQ(vexaapi_enum_devices(filter, buf, &len), 0u);
    std::vector<std::string> names;
    for (uint32_t pos = 0; pos < len && buf[pos] != '\0';) {
        names.emplace_back(buf + pos);
        pos += static_cast<uint32_t>(names.back().size()) + 1;
    }
    return names;
}

using reader_list_test = fake_stack;

// Of five readers, two are listed, in the order they were added: the filter must appear with its
// exact case anywhere in the name, and the reader must hold a card; a name that is just the filter
// counts.
TEST_F(reader_list_test, FilterIsACaseSensitiveSubstringAndOnlyReadersWithACardCount) {
    pcsc.add_reader("Ordinary Reader 00 00", true);
    pcsc.add_reader("Vendor PylcorTessivar Token 00 00", true);  // filter in the middle
    pcsc.add_reader("pylcortessivar token 00 00", true);         // wrong case
    pcsc.add_reader("PylcorTessivar Token 00 01", false);        // no card: not plugged in
    pcsc.add_reader("PylcorTessivar", true);                     // the filter alone
    EXPECT_EQ(enum_names(reader_filter),
              (std::vector<std::string>{"Vendor PylcorTessivar Token 00 00", "PylcorTessivar"}));

    // Inserting a card is enough to make the third reader count.
    pcsc.insert_card("PylcorTessivar Token 00 01");
    EXPECT_EQ(enum_names(reader_filter).size(), 3u);
    EXPECT_EQ(pcsc.open_contexts(), 1u);  // the listing keeps its context for the next user
    // clear releases the context the listing kept.
    device_manager().clear();
    EXPECT_EQ(pcsc.open_contexts(), 0u);
}

// All 33 readers (Token 00 to Token 32) match; only 00 through 31 are listed and become devices.
TEST_F(reader_list_test, OnlyTheFirst32MatchingReadersAreTaken) {
    for (int i = 0; i < 33; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "PylcorTessivar Token %02d 00", i);
        pcsc.add_reader(name, true);
    }
    const auto names = enum_names(reader_filter);
    ASSERT_EQ(names.size(), 32u);
    EXPECT_EQ(names.front(), "PylcorTessivar Token 00 00");
    EXPECT_EQ(names.back(), "PylcorTessivar Token 31 00");
    EXPECT_EQ(device_manager().count(), 32);
}

// Each failing PC/SC step still makes enum return 0, with length 0 and no devices: the failure is
// not passed on as a code.
TEST_F(reader_list_test, ListingFailuresGiveAnEmptyList) {
    pcsc.add_reader(token0, true);
    struct row {
        pcsc_call call;
        LONG error;
    };
    const row rows[] = {
        {pcsc_call::establish, SCARD_E_NO_SERVICE},
        {pcsc_call::list, SCARD_E_NO_READERS_AVAILABLE},
        {pcsc_call::list, SCARD_E_INSUFFICIENT_BUFFER},  // more than 1024 bytes of names
        {pcsc_call::get_status_change, SCARD_E_NO_SERVICE},
    };
    for (const row& r : rows) {
        release_kept_context();  // each row fails on a context of its own
        pcsc.script(r.call, {r.error});
        char buf[64];
        uint32_t len = sizeof buf;
        EXPECT_EQ(vexaapi_enum_devices(reader_filter, buf, &len), 0u);
        EXPECT_EQ(len, 0u) << static_cast<int>(r.call);
        EXPECT_EQ(device_manager().count(), 0);
    }
    // The last row's context may still be kept; once it is released nothing may stay open, so no
    // failing path left a context open.
    release_kept_context();
    EXPECT_EQ(pcsc.open_contexts(), 0u) << "nothing else left open";
}

// A device's presence is presence_new until a later listing sees its reader again, then
// presence_present.
TEST_F(reader_list_test, UnplugDeletesTheDeviceAndReplugMakesANewOne) {
    pcsc.add_reader(token0, true);
    pcsc.add_reader(token1, true);
    device_base* first = nullptr;
    ASSERT_EQ(enum_names(reader_filter).size(), 2u);
    ASSERT_EQ(vexaapi_connect_device(token0, &first), 0u);
    EXPECT_EQ(first->presence(), presence_new);
    ASSERT_EQ(enum_names(reader_filter).size(), 2u);
    EXPECT_EQ(first->presence(), presence_present);

    // The listing drops the reader, which deletes the device and closes its connection; the old
    // pointer then checks as unknown.
    pcsc.remove_card(token0);  // unplugged
    EXPECT_EQ(enum_names(reader_filter), std::vector<std::string>{token1});
    EXPECT_EQ(vexaapi_check_device(first), 2u);
    EXPECT_EQ(pcsc.open_cards(), 0u);  // the deleted device closed its connection

    pcsc.insert_card(token0);  // plugged in again: a new device at the end of the list
    EXPECT_EQ(enum_names(reader_filter), (std::vector<std::string>{token1, token0}));
    // token1 stays at index 0 and the replugged token0 is appended after it.
    auto* again = dynamic_cast<device_winscard*>(device_manager().device_at(1));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->presence(), presence_new);
    EXPECT_EQ(again->card(), 0);  // not connected
}

// Each name counts with its NUL, plus one closing NUL: both names have 26 characters, so 2 × 27 +
// 1 = 55.
TEST_F(reader_list_test, EnumBufferTooSmallGivesTheNeededLength) {
    pcsc.add_reader(token0, true);
    pcsc.add_reader(token1, true);
    const uint32_t needed = 2 * (static_cast<uint32_t>(std::string(token0).size()) + 1) + 1;
    char buf[128];
    struct row {
        char* names;
        uint32_t length;
        uint32_t result;
    };
    // One byte short, or no buffer at all, gives 2 and writes the needed length back; a buffer of
    // exactly the needed size gives 0.
    const row rows[] = {
        {buf, needed - 1, 2},
        {nullptr, 1000, 2},  // no buffer: a length query
        {buf, needed, 0},
    };
    for (const row& r : rows) {
        uint32_t len = r.length;
        EXPECT_EQ(vexaapi_enum_devices(reader_filter, r.names, &len), r.result);
        EXPECT_EQ(len, needed);
    }
    // The buffer holds token0, NUL, token1, NUL, NUL, so indexes 53 and 54 are the two closing
    // NULs.
    EXPECT_EQ(std::string(buf), token0);
    EXPECT_EQ(buf[needed - 1], '\0');
    EXPECT_EQ(buf[needed - 2], '\0');
    // A null length pointer is refused with 1.
    EXPECT_EQ(vexaapi_enum_devices(reader_filter, buf, nullptr), 1u);
}

TEST_F(reader_list_test, ScanCountsGoneAndNewDevices) {
    device_sc_manager& m = device_manager();
    pcsc.add_reader(token0, true);
    int gone = -1;
    int added = -1;
    // scan reports how many devices went away and how many appeared since the previous scan.
    EXPECT_EQ(m.scan(&gone, &added, reader_filter), 1);
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(added, 1);
    pcsc.remove_card(token0);
    pcsc.add_reader(token1, true);
    // token0 lost its card and token1 appeared: one gone and one added, yet the list still holds
    // both.
    EXPECT_EQ(m.scan(&gone, &added, reader_filter), 1);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(m.count(), 2);  // gone devices stay until remove_gone
    // remove_gone deletes the one gone device and returns 1; token1 moves to index 0.
    EXPECT_EQ(m.remove_gone(), 1);
    EXPECT_STREQ(m.device_at(0)->reader_name(), token1);
    // An index past the end or below zero gives null.
    EXPECT_EQ(m.device_at(1), nullptr);
    EXPECT_EQ(m.device_at(-1), nullptr);
}

}  // namespace
}  // namespace halvesta::device::testing
