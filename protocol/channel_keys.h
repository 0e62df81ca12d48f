// The two keys of a secure-messaging channel.
#pragma once

#include <array>
#include <cstdint>

namespace halvesta::protocol {

struct channel_keys {
    std::array<uint8_t, 32> enc{};  // AES-256-CBC key for command and answer data
    std::array<uint8_t, 32> mac{};  // AES-256-CMAC key

    bool operator==(const channel_keys&) const = default;
};

}  // namespace halvesta::protocol
