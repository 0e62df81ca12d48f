// Against the token: the channel, health status, data objects, CD switching and the
// security state, plain and protected.
#include "tests/vexaapi/token_fixture.h"

namespace halvesta::vexaapi::test {
namespace {

using vexaapi_token_device = token_test;

TEST_F(vexaapi_token_device, ChannelHealthAndDataObjects) {
    ASSERT_EQ(vexaapi_open_secure_channel(dev), 0u);
    std::array<uint8_t, 8> health{};
    ASSERT_EQ(vexaapi_get_health_status(dev, health.data()), 0u);
    EXPECT_EQ(health[0], 0x01);
    EXPECT_EQ(health[1], 0x01) << "formatted";

    const struct {
        uint16_t tag;
        uint32_t size;
    } objects[] = {{0x0101, 128}, {0x0102, 6}, {0x0103, 10}, {0x0104, 4}, {0x0108, 4}, {0x0109, 4}};
    for (const bool protected_read : {false, true}) {
        const device::secure_messaging_scope sm(protected_read);
        for (const auto& o : objects) {
            std::array<uint8_t, 256> out{};
            uint32_t length = static_cast<uint32_t>(out.size());
            ASSERT_EQ(vexaapi_get_data(dev, o.tag, out.data(), &length), 0u) << o.tag;
            EXPECT_EQ(length, o.size) << o.tag << (protected_read ? " protected" : " plain");
        }
    }
    std::array<uint8_t, 128> info{};
    uint32_t length = 127;
    EXPECT_EQ(vexaapi_get_data(dev, 0x0101, info.data(), &length), 3u) << "does not fit";
    length = 128;
    ASSERT_EQ(vexaapi_get_data(dev, 0x0101, info.data(), &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[96]), 16), "TESTCARD00000001");

    const auto label = bytes_of("my token");
    ASSERT_EQ(vexaapi_put_data(dev, 0x0101, label.data(), static_cast<uint32_t>(label.size())), 0u);
    ASSERT_EQ(vexaapi_get_data(dev, 0x0101, info.data(), &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[64])), "my token");

    length = 10;
    std::array<uint8_t, 10> mem10{};
    ASSERT_EQ(vexaapi_get_data(dev, 0x0103, mem10.data(), &length), 0u);
    EXPECT_GT(mem10[4] << 24 | mem10[5] << 16 | mem10[6] << 8 | mem10[7], 0);
}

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

    auto state = [&] {
        std::array<uint8_t, 100> out{};
        uint32_t length = 100;
        EXPECT_EQ(vexaapi_get_data(dev, 0x0108, out.data(), &length), 0u);
        return out[1];
    };
    EXPECT_EQ(state(), 0x10) << "SO verified by formatting";
    ASSERT_EQ(vexaapi_open_secure_channel(dev), 0u);
    {
        const device::secure_messaging_scope sm;
        EXPECT_EQ(vexaapi_clear_secure_state(dev, 0, 0), 0u) << "protected";
    }
    EXPECT_EQ(state(), 0x00);
    EXPECT_EQ(vexaapi_enable_cd(dev, 1), 0x6982u) << "nobody verified";
}

TEST_F(vexaapi_token_device, ReformattingNeedsDeviceAuthenticationAndProtection) {
    std::array<format_credential, 3> credentials{};
    for (auto& c : credentials) c = {0x40002020, default_device_key_bytes(), 10};
    EXPECT_EQ(vexaapi_format_device(dev, "x", "", "", "", 0x20000, 0, "MF", credentials), 0x6982u)
        << "plain";
    format();  // authenticated and protected: fine
}

}  // namespace
}  // namespace halvesta::vexaapi::test
