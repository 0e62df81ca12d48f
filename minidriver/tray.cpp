#include "minidriver/tray.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace halvesta::minidriver {
namespace {

constexpr std::string_view tray_class = "TQuorvexHalvestaE_TrayIcon";
constexpr uint32_t copydata_kind = 1;
constexpr size_t max_text = 40;  // characters; the longest text has 37

// One socket for the process's notifications (a signature sends two): made on first use,
// closed with the process.
int tray_socket() noexcept {
    static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd;
}

}  // namespace

// Datagram: the 32-bit kind (1), little-endian, then the UTF-16LE text and one NUL byte
// (2 x characters + 1 bytes, the length the tray program expects).
void notify_tray(tray_message id) noexcept {
    const std::u16string_view text = tray_text(id);
    if (text.empty() || text.size() > max_text) return;
    std::array<uint8_t, 4 + 2 * max_text + 1> message{};
    size_t n = 0;
    for (int i = 0; i < 4; ++i) message[n++] = static_cast<uint8_t>(copydata_kind >> (8 * i));
    for (char16_t c : text) {
        message[n++] = static_cast<uint8_t>(c);
        message[n++] = static_cast<uint8_t>(c >> 8);
    }
    message[n++] = 0;

    const int fd = tray_socket();
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, tray_class.data(), tray_class.size());  // abstract name
    const auto addr_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tray_class.size());
    (void)::sendto(fd, message.data(), n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                   addr_length);
}

}  // namespace halvesta::minidriver
