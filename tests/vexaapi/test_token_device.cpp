// Against the token: the channel, health status, data objects, CD switching and the
// security state, the CD area, plain and protected.
#include "tests/vexaapi/token_fixture.h"

namespace halvesta::vexaapi::test {
namespace {

using vexaapi_token_device = token_test;

// Opens the secure channel first. It then checks the health bytes and reads each data object once
// plain and once protected, expecting the same length both ways.
TEST_F(vexaapi_token_device, ChannelHealthAndDataObjects) {
    ASSERT_EQ(vexaapi_open_secure_channel(dev), 0u);
    std::array<uint8_t, 8> health{};
    ASSERT_EQ(vexaapi_get_health_status(dev, health.data()), 0u);
    // Byte 0 and byte 1 of the health status are both expected to be 1 right after format(); the
    // message marks byte 1 as the formatted flag.
    EXPECT_EQ(health[0], 0x01);
    EXPECT_EQ(health[1], 0x01) << "formatted";

    const struct {
        uint16_t tag;
        uint32_t size;
    } objects[] = {{0x0101, 128}, {0x0102, 6}, {0x0103, 10}, {0x0104, 4}, {0x0108, 4}, {0x0109, 4}};
    // A secure_messaging_scope built with false reads plain, and one built with true reads
    // protected. It lasts one pass of the loop, so the inner reads all use the same mode.
    for (const bool protected_read : {false, true}) {
        const device::secure_messaging_scope sm(protected_read);
        for (const auto& o : objects) {
            std::array<uint8_t, 256> out{};
            // length goes in as the capacity (256, larger than any object in the table) and comes
            // back as the object's size, which is compared against the table entry.
            uint32_t length = static_cast<uint32_t>(out.size());
            ASSERT_EQ(vexaapi_get_data(dev, o.tag, out.data(), &length), 0u) << o.tag;
            EXPECT_EQ(length, o.size) << o.tag << (protected_read ? " protected" : " plain");
        }
    }
    std::array<uint8_t, 128> info{};
    uint32_t length = 127;
    // A capacity of 127 for the 128-byte object returns status 3. The read does not come back cut
    // short.
    EXPECT_EQ(vexaapi_get_data(dev, 0x0101, info.data(), &length), 3u) << "does not fit";
    length = 128;
    ASSERT_EQ(vexaapi_get_data(dev, 0x0101, info.data(), &length), 0u);
    // Bytes 96 to 111 of object 0x0101 hold the serial that format() passes, "TESTCARD00000001".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[96]), 16), "TESTCARD00000001");

    const auto label = bytes_of("my token");
    // Putting object 0x0101 writes only the label. Read back at length 128, the label sits at
    // offset 64, and the string constructor relies on a zero byte right after it.
    ASSERT_EQ(vexaapi_put_data(dev, 0x0101, label.data(), static_cast<uint32_t>(label.size())), 0u);
    ASSERT_EQ(vexaapi_get_data(dev, 0x0101, info.data(), &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[64])), "my token");

    // length must be reset here, because the previous read left it at the size of object 0x0101.
    length = 10;
    std::array<uint8_t, 10> mem10{};
    ASSERT_EQ(vexaapi_get_data(dev, 0x0103, mem10.data(), &length), 0u);
    // Bytes 4 to 7 of object 0x0103 are put together big-endian and must be above zero.
    EXPECT_GT(mem10[4] << 24 | mem10[5] << 16 | mem10[6] << 8 | mem10[7], 0);
}

// cd_flag reads byte 1 of object 0x0104, which is expected to follow each vexaapi_enable_cd call.
TEST_F(vexaapi_token_device, CdSwitchAndSecurityState) {
    auto cd_flag = [&] {
        std::array<uint8_t, 4> out{};
        uint32_t length = 4;
        EXPECT_EQ(vexaapi_get_data(dev, 0x0104, out.data(), &length), 0u);
        return out[1];
    };
    ASSERT_EQ(vexaapi_enable_cd(dev, 1), 0u);
    EXPECT_EQ(cd_flag(), 1);
    ASSERT_EQ(vexaapi_enable_cd(dev, 0), 0u);
    EXPECT_EQ(cd_flag(), 0);

    // state reads byte 1 of object 0x0108.
    auto state = [&] {
        std::array<uint8_t, 100> out{};
        uint32_t length = 100;
        EXPECT_EQ(vexaapi_get_data(dev, 0x0108, out.data(), &length), 0u);
        return out[1];
    };
    // 0x10 is the value that format() passes when it installs PIN 1, and format() ends by
    // verifying PIN 1.
    EXPECT_EQ(state(), 0x10) << "SO verified by formatting";
    ASSERT_EQ(vexaapi_open_secure_channel(dev), 0u);
    {
        // The default scope runs the clear command protected, as the message on the next line
        // says.
        const device::secure_messaging_scope sm;
        EXPECT_EQ(vexaapi_clear_secure_state(dev, 0, 0), 0u) << "protected";
    }
    // After the clear, the state byte is 0, so enabling CD is refused with the same 0x6982 status
    // that other unauthorised calls get.
    EXPECT_EQ(state(), 0x00);
    EXPECT_EQ(vexaapi_enable_cd(dev, 1), 0x6982u) << "nobody verified";
}

// Formatting an already formatted token in plain mode, without device authentication, returns
// 0x6982. format() succeeds because it authenticates and opens the channel whenever object 0x0109
// shows a previous format.
TEST_F(vexaapi_token_device, ReformattingNeedsDeviceAuthenticationAndProtection) {
    std::array<format_credential, 3> credentials{};
    for (auto& c : credentials) c = {0x40002020, default_device_key_bytes(), 10};
    EXPECT_EQ(vexaapi_format_device(dev, "x", "", "", "", 0x20000, 0, "MF", credentials), 0x6982u)
        << "plain";
    format();  // authenticated and protected: fine
}

// Pieces of any length go in commands of at most 31 sectors, plain and protected; the user PIN
// must be verified; a range reaching past the area is refused by the token with nothing of the
// refused command written; odd arguments are refused before anything is sent.
TEST_F(vexaapi_token_device, CdSectorsGoInWholeCommandsFromTheUserOnly) {
    // Every buffer holds count times 2048 bytes, one 2048-byte block per sector.
    constexpr uint32_t sector = 2048;
    std::array<uint8_t, 4> size_block{};
    uint32_t length = 4;
    // Object 0x010A gives the size of the area in sectors as a big-endian 32-bit number. At least
    // 100 sectors are required so that the 70-sector ranges and the 40-sector tail all fit.
    ASSERT_EQ(vexaapi_get_data(dev, 0x010A, size_block.data(), &length), 0u);
    const uint32_t area = uint32_t{size_block[0]} << 24 | uint32_t{size_block[1]} << 16 |
                          uint32_t{size_block[2]} << 8 | size_block[3];
    ASSERT_GE(area, 100u);
    // Byte i of a pattern is (i * 13 + seed) truncated to 8 bits, so different seeds give
    // different contents of the same length.
    auto pattern = [](uint32_t count, uint8_t seed) {
        std::vector<uint8_t> out(size_t{count} * sector);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + seed);
        return out;
    };
    // The buffer starts filled with 0xEE, so any byte the read fails to fill shows up when
    // contents are compared.
    auto read = [&](uint32_t first, uint32_t count) {
        std::vector<uint8_t> out(size_t{count} * sector, 0xEE);
        EXPECT_EQ(vexaapi_read_cd_sectors(dev, first, count, out.data()), 0u);
        return out;
    };
    const auto before = read(0, 70);
    const auto image = pattern(70, 1);
    // Only the SO is verified at this point, so the write is refused, and the read that follows
    // shows nothing changed.
    EXPECT_EQ(vexaapi_write_cd_sectors(dev, 0, 70, image.data()), 0x6982u) << "the SO alone";
    EXPECT_EQ(read(0, 70), before);
    ASSERT_EQ(verify(2, user_pin), 0u);
    for (const bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "protected" : "plain");
        if (protect) {
            ASSERT_EQ(vexaapi_open_secure_channel(dev), 0u);
        }
        const device::secure_messaging_scope sm(protect);
        // 70 sectors go out as commands of 31, 31 and 8 sectors.
        const auto piece = pattern(70, protect ? 2 : 3);  // 31 + 31 + 8 sectors
        ASSERT_EQ(vexaapi_write_cd_sectors(dev, 5, 70, piece.data()), 0u);
        EXPECT_EQ(read(5, 70), piece);
        // Sector 4 lies just before the piece and must still read as zeros.
        EXPECT_EQ(read(4, 1), std::vector<uint8_t>(sector, 0)) << "untouched before the piece";
    }
    // The last 40 sectors are read before the overrunning write so the test can build the expected
    // result.
    const auto tail = read(area - 40, 40);
    const auto over = pattern(40, 9);
    // The write covers sectors area-39 to area, one past the end. The first command, area-39 to
    // area-9, fits inside the area. The second, area-8 to area, reaches past it.
    EXPECT_EQ(vexaapi_write_cd_sectors(dev, area - 39, 40, over.data()), 0x6B00u)
        << "9 sectors reach past the end";
    // The first command (31 sectors, inside) is written; the second, reaching past, is not.
    auto want = tail;
    // tail starts at area-40 and the write started one sector later. So the first 31 sectors of
    // over replace sectors 1 to 31 of tail, and the rest of tail stays as it was.
    std::copy(over.begin(), over.begin() + 31 * sector, want.begin() + sector);
    EXPECT_EQ(read(area - 40, 40), want);
    std::vector<uint8_t> out(sector);
    // Sector number area is the first one past the end, so reading it is refused with 0x6B00.
    EXPECT_EQ(vexaapi_read_cd_sectors(dev, area, 1, out.data()), 0x6B00u);

    // Each case is refused with status 1, for both read and write. With first 0xFFFFFFFF and count
    // 2, the second sector would lie past 2^32-1.
    struct odd {
        const char* what;
        uint32_t first, count;
        bool null;
    };
    const odd cases[] = {
        {"count 0", 0, 0, false},
        {"null buffer", 0, 1, true},
        {"past sector 2^32-1", 0xFFFFFFFF, 2, false},
    };
    for (const odd& c : cases) {
        EXPECT_EQ(vexaapi_write_cd_sectors(dev, c.first, c.count, c.null ? nullptr : out.data()),
                  1u)
            << c.what;
        EXPECT_EQ(vexaapi_read_cd_sectors(dev, c.first, c.count, c.null ? nullptr : out.data()), 1u)
            << c.what;
    }
    // A null device gets the same status 1.
    EXPECT_EQ(vexaapi_write_cd_sectors(nullptr, 0, 1, out.data()), 1u);
}

}  // namespace
}  // namespace halvesta::vexaapi::test
