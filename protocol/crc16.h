// CRC-16/KERMIT (reflected polynomial 0x8408, initial 0, no final XOR): the identifier of a
// file the token addresses by name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halvesta::protocol {

constexpr uint16_t crc16_kermit(std::string_view text) noexcept {
    uint16_t crc = 0;
    for (char ch : text) {
        crc = static_cast<uint16_t>(crc ^ static_cast<uint8_t>(ch));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408u)
                             : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

constexpr uint16_t crc16_kermit(std::span<const uint8_t> bytes) noexcept {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc = static_cast<uint16_t>(crc ^ b);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408u)
                             : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// The identifier of a file created by name.
constexpr uint16_t file_id_of(std::string_view name) noexcept {
    return crc16_kermit(name);
}

}  // namespace halvesta::protocol
