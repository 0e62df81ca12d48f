// Notifications to the tray program: a datagram to the abstract Unix socket named after its
// window class (tray.cpp), WM_COPYDATA to its window (tray_win.cpp). Nothing waits for, or
// depends on, the tray program.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvesta::minidriver {

enum class tray_message : uint32_t {
    genkey = 1001,
    genkey_fail = 1002,
    genkey_ok = 1003,
    sign_data = 1004,
    sign_fail = 1005,
    sign_ok = 1006,
    cert_write = 1007,
    cert_write_ok = 1008,
    cert_write_fail = 1009,
    admin_login = 1010,
    admin_logout = 1011,
    user_login = 1012,
    user_logout = 1013,
};

void notify_tray(tray_message id) noexcept;

// The message's text as the tray program knows it (tray_text.cpp); empty for an unknown id.
std::u16string_view tray_text(tray_message id) noexcept;

}  // namespace halvesta::minidriver
