// The minidriver's build: its "SelectFile" forms, byte-exact.
#include <gtest/gtest.h>

#include "tests/vexaapi/fake_device.h"
#include "tests/vexaapi/test_support.h"
#include "vexaapi/filemgr.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::vexaapi::test {
namespace {

// Checks the exact bytes of each file-selection form the file manager sends. Every row runs once
// against a fresh fake device that answers with an error status, which must come back unchanged
// while exactly one command is recorded. With secure messaging switched on, selecting the parent
// goes out with CLA 04 and Lc 0x10, which counts the 16-byte MAC, and only those first five bytes
// are compared.
TEST(vexaapi_minidriver, SelectFileForms) {
    vexaapi_file_info info;
    const struct {
        const char* what;
        std::function<uint32_t(device::device_base&)> run;
        std::vector<uint8_t> expected;
    } rows[] = {
        {"by identifier, P1 02",
         [&](auto& d) { return vexaapi_filemgr(d).select_by_id(0x3F00, info); },
         hex("00 A4 02 00 02 3F 00 00")},
        {"by name, P2 01", [&](auto& d) { return vexaapi_filemgr(d).select_by_name("mscp", info); },
         cat({hex("00 A4 04 01 04"), ascii("mscp"), hex("00")})},
        {"by name, P2 00",
         [&](auto& d) { return vexaapi_filemgr(d).select_by_name("mscp", 0x00, info); },
         cat({hex("00 A4 04 00 04"), ascii("mscp"), hex("00")})},
        {"by path",
         [&](auto& d) { return vexaapi_filemgr(d).select_by_path(hex("3F 00 20 00 40 00"), info); },
         hex("00 A4 08 00 06 3F 00 20 00 40 00 00")},
        {"parent directory", [&](auto& d) { return vexaapi_filemgr(d).select_parent(info); },
         hex("00 A4 03 00 00")},
    };
    for (const auto& row : rows) {
        fake_device d;
        // An error answer is enough, because only the command sent and the status passed back are
        // checked.
        d.then_status(0x6A82);
        EXPECT_EQ(row.run(d), 0x6A82u) << row.what;
        ASSERT_EQ(d.sent.size(), 1u);
        EXPECT_EQ(to_hex(d.sent[0]), to_hex(row.expected)) << row.what;
    }
    sm_flag on{1};
    fake_device d;
    d.then_status(0x9000);
    vexaapi_filemgr(d).select_parent(info);
    EXPECT_EQ(to_hex({d.sent[0].begin(), d.sent[0].begin() + 5}), to_hex(hex("04 A4 03 00 10")));
}

}  // namespace
}  // namespace halvesta::vexaapi::test
