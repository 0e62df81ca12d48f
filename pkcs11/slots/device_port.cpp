/*
 * Backs the device port with the real device layer: each call forwards to the device API with the
 * token reader filter, and the reader names arrive as one buffer of NUL-ended names that
 * split_multi_string turns into strings. The single port is a function-local static, built on
 * first use and shared by every caller of system_device_port.
 */
#include "pkcs11/slots/device_port.h"

#include "device/card_events.h"
#include "device/device_api.h"
#include "device/inherited_state.h"
#include "device/pcsc_context.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace halvesta::pkcs11 {

namespace {

class system_port final : public device_port {
public:
    uint32_t enum_readers(std::vector<std::string>& names) override {
        std::array<char, device::max_enum_length> buffer{};
        auto length = static_cast<uint32_t>(buffer.size());
        uint32_t rc = device::vexaapi_enum_devices(device::reader_filter, buffer.data(), &length);
        if (rc != 0) return rc;
        // The reported length is clamped to the buffer size, so a length larger than the buffer
        // cannot make the split read past it.
        names = split_multi_string(buffer.data(), std::min<std::size_t>(length, buffer.size()));
        return 0;
    }

    uint32_t watch_card_events() override {
        return device::vexaapi_watch_card_events(device::reader_filter);
    }

    uint32_t wait_card_event(int32_t* event) override {
        return device::vexaapi_wait_card_event(device::reader_filter, event);
    }

    void stop_card_events() override { device::vexaapi_stop_card_events(); }
    void release_idle() override { device::release_kept_context(); }
    void forget_inherited() override { device::forget_inherited_state(); }
};

}  // namespace

device_port& system_device_port() {
    static system_port port;
    return port;
}

std::vector<std::string> split_multi_string(const char* data, std::size_t size) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    // Stops at the end of the bytes or at an empty name, which ends the list; e.g. the six bytes
    // "a\0bc\0\0" give "a" (pos becomes 2), then "bc" (pos becomes 5), and data[5] is NUL, so the
    // loop ends.
    while (pos < size && data[pos] != '\0') {
        const void* end = std::memchr(data + pos, '\0', size - pos);
        const std::size_t len =
            end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - (data + pos))
                           : size - pos;
        names.emplace_back(data + pos, len);
        pos += len + 1;
    }
    return names;
}

}  // namespace halvesta::pkcs11
