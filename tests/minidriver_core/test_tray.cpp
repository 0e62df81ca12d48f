// Tray notifications: one datagram to the abstract socket of the tray program's class, kind 1
// then the message's UTF-16LE text and one NUL byte; nothing happens without a listener.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "minidriver/tray.h"

namespace halvesta::minidriver {
namespace {

constexpr std::string_view tray_class = "TQuorvexHalvestaE_TrayIcon";

TEST(tray, notification_datagram) {
    notify_tray(tray_message::user_login);  // no listener: nothing to see, nothing fails
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, tray_class.data(), tray_class.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tray_class.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        ::close(fd);
        GTEST_SKIP() << "a tray program is listening on this machine";
    }
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    notify_tray(tray_message::user_login);
    std::array<uint8_t, 512> buffer{};
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ::close(fd);
    const std::u16string_view text = u"IDS_STRING_UKEY_MESSAGE_USRLOGIN";
    ASSERT_EQ(n, static_cast<ssize_t>(4 + 2 * text.size() + 1));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1] | buffer[2] | buffer[3], 0);
    for (size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(buffer[4 + 2 * i], static_cast<uint8_t>(text[i]));
        EXPECT_EQ(buffer[5 + 2 * i], 0);
    }
    EXPECT_EQ(buffer[4 + 2 * text.size()], 0);
}

}  // namespace
}  // namespace halvesta::minidriver
