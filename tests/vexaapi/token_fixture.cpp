/*
 * Gets each test a freshly formatted token: SetUp starts the backend, connects to token_reader and
 * calls format(), and TearDown disconnects. format() reads object 0x0109. If any of its bytes is
 * nonzero, the token was formatted before, so it authenticates the device and sends the format
 * command protected. Afterwards it selects the MF, opens the channel again, resets the device
 * credential and authenticates again. It then creates "root", installs the SO and user PINs and
 * eight empty key credentials, and verifies the SO PIN last.
 */
#include "tests/vexaapi/token_fixture.h"

#include <algorithm>

#include "vexaapi/proofs.h"

namespace halvesta::vexaapi::test {

void token_test::SetUp() {
    start_backend();
    ASSERT_EQ(device::vexaapi_connect_device(token_reader, &dev), 0u);
    format();
}

void token_test::TearDown() {
    if (dev != nullptr) device::vexaapi_disconnect_device(dev);
}

uint32_t token_test::verify(uint8_t id, std::string_view pin, uint32_t* tries) {
    const auto p = bytes_of(pin);
    return vexaapi_verify_pin_text(dev, id, p.data(), static_cast<uint32_t>(p.size()), tries);
}

void token_test::format() {
    std::array<uint8_t, 4> formatted{};
    uint32_t length = 4;
    ASSERT_EQ(vexaapi_get_data(dev, 0x0109, formatted.data(), &length), 0u);
    const bool again =
        std::any_of(formatted.begin(), formatted.end(), [](uint8_t b) { return b != 0; });
    // The scope starts plain and is switched on only for a reformat. It is switched off again
    // straight after the format command.
    device::secure_messaging_scope sm(false);
    if (again) {
        ASSERT_EQ(vexaapi_device_auth(dev, 1), 0u);
        ASSERT_EQ(vexaapi_open_secure_channel(dev), 0u);
        sm.set(true);
    }
    std::array<format_credential, 3> credentials{};
    // The three credentials share one key but get the limits 10, 16 and 10.
    const std::array<uint8_t, 3> limits{10, 16, 10};
    for (size_t i = 0; i < 3; ++i)
        credentials[i] = {0x40002020, default_device_key_bytes(), limits[i]};
    const uint32_t rc = vexaapi_format_device(dev, "test token", "", "", "TESTCARD00000001",
                                              0x20000, 0, "MF", credentials);
    sm.set(false);
    ASSERT_EQ(rc, 0u);

    vexaapi_file_info info;
    ASSERT_EQ(vexaapi_select_file_by_id(dev, 0x3F00, &info), 0u);
    ASSERT_EQ(vexaapi_open_secure_channel(dev), 0u);
    ASSERT_EQ(vexaapi_reset_device_credential(dev), 0u);
    ASSERT_EQ(vexaapi_device_auth(dev, 1), 0u);
    ASSERT_EQ(vexaapi_create_dir(dev, "root", 0x2000, 0x11, 0x11), 0u);
    const auto so = bytes_of(so_pin);
    const auto user = bytes_of(user_pin);
    ASSERT_EQ(
        vexaapi_install_pin(dev, 1, 0x40002000, so_tries, so.data(), 8, 0xFF, 0xFF, 0, 0x10, 0),
        0u);
    ASSERT_EQ(
        vexaapi_install_pin(dev, 2, 0x40002000, user_tries, user.data(), 8, 0xFF, 0xFF, 1, 0x01, 0),
        0u);
    const std::array<uint8_t, 32> empty_key{};
    // Ids 3 to 10 make eight key credentials, each of 32 zero bytes.
    for (uint8_t id = 3; id <= 10; ++id)
        ASSERT_EQ(vexaapi_install_key(dev, id, 0x4FFFFFFF, empty_key.data(), 32, 0, 0, 0), 0u);
    // Verifying the SO last leaves the state byte at 0x10, which the device tests read back.
    ASSERT_EQ(verify(1, so_pin), 0u);
}

}  // namespace halvesta::vexaapi::test
