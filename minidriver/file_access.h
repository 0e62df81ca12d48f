// Access conditions of minidriver files and directories in terms of the card's access bytes
// (00 never, FF always, low nibble the user, bits 4-6 the administrator) and of the card's
// security state (bit 0 the user verified, bit 4 the administrator).
#pragma once

#include <cstdint>
#include <optional>

namespace halvesta::minidriver {

// CARD_FILE_ACCESS_CONDITION and CARD_DIRECTORY_ACCESS_CONDITION values.
inline constexpr uint32_t invalid_ac = 0;
inline constexpr uint32_t everyone_read_user_write_ac = 1;
inline constexpr uint32_t user_write_execute_ac = 2;
inline constexpr uint32_t everyone_read_admin_write_ac = 3;
inline constexpr uint32_t unknown_ac = 4;
inline constexpr uint32_t user_read_write_ac = 5;
inline constexpr uint32_t admin_read_write_ac = 6;

inline constexpr uint32_t user_create_delete_dir_ac = 1;
inline constexpr uint32_t admin_create_delete_dir_ac = 2;

inline constexpr uint8_t state_user = 0x01;
inline constexpr uint8_t state_admin = 0x10;

struct access_pair {
    uint8_t read = 0;
    uint8_t write = 0;
    bool operator==(const access_pair&) const = default;
};

// The access bytes a new file gets for a file access condition; nothing outside 0-6.
constexpr std::optional<access_pair> file_access_bytes(uint32_t condition) noexcept {
    switch (condition) {
        case everyone_read_user_write_ac: return access_pair{0xFF, 0x11};
        case user_write_execute_ac: return access_pair{0x00, 0x11};
        case everyone_read_admin_write_ac: return access_pair{0xFF, 0x10};
        case user_read_write_ac: return access_pair{0x11, 0x11};
        case admin_read_write_ac: return access_pair{0x10, 0x10};
        case invalid_ac:
        case unknown_ac: return access_pair{0x00, 0x00};
        default: return std::nullopt;
    }
}

// The byte both access bytes of a new directory get; nothing outside 0-2.
constexpr std::optional<uint8_t> dir_access_byte(uint32_t condition) noexcept {
    switch (condition) {
        case user_create_delete_dir_ac: return uint8_t{0x11};
        case admin_create_delete_dir_ac: return uint8_t{0x10};
        case invalid_ac: return uint8_t{0x00};
        default: return std::nullopt;
    }
}

// Reading file information.
constexpr bool may_read_info(uint8_t s, uint8_t c) noexcept {
    if (c == 0x00) return false;
    if (c == 0xFF) return true;
    if ((s & state_admin) != 0) return (c & 0x11) != 0;
    return (s & state_user) != 0 && (c & 0x01) != 0;
}

// Deleting a directory (a state of 0 has already been refused).
constexpr bool may_delete_dir(uint8_t s, uint8_t c) noexcept {
    if ((s & state_admin) != 0) return (c & 0x11) != 0;
    return (s & state_user) == 0 || (c & 0x01) != 0;
}

// Deleting a file (a state of 0 has already been refused).
constexpr bool may_delete_file(uint8_t s, uint8_t c) noexcept {
    return c != 0x00 && (c == 0xFF || may_delete_dir(s, c));
}

// The access condition reported for a file's (read, write) bytes.
constexpr uint32_t reported_condition(access_pair a) noexcept {
    const bool w_user = (a.write & 0x0F) != 0;
    const bool w_admin = (a.write & 0x70) != 0;
    if (a.read == 0xFF && w_user) return everyone_read_user_write_ac;
    if (a.read == 0xFF && w_admin) return everyone_read_admin_write_ac;
    if ((a.read & 0x0F) != 0 && w_user) return user_read_write_ac;
    if ((a.read & 0x70) != 0 && w_admin) return admin_read_write_ac;
    if (a.read == 0x00 && w_user) return user_write_execute_ac;
    return unknown_ac;
}

}  // namespace halvesta::minidriver
