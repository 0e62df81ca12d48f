/*
 * Plays the tray on Linux by binding a datagram socket at an abstract Unix address built from the
 * tray's class name, so the library's notices arrive as datagrams on it. take() drains that socket
 * without blocking and splits each datagram into a little-endian kind and its data. A hung tray is
 * made by filling the bound socket's receive queue from a second, non-blocking socket, so that
 * later senders find it full.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "tools/md-host/tray_player.h"

namespace halvesta::mdhost {
namespace {

constexpr std::string_view tray_class = "TQuorvexHalvestaE_TrayIcon";

sockaddr_un tray_address(socklen_t& length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the value-initialisation, which makes the name abstract: no file
    // is created, and the name carries no NUL terminator.
    std::memcpy(addr.sun_path + 1, tray_class.data(), tray_class.size());  // abstract name
    // The length covers exactly the leading zero byte and the name, because abstract names match
    // on every byte passed; the 26-character class name gives offsetof(sun_path) + 27.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tray_class.size());
    return addr;
}

class socket_tray final : public tray_player {
public:
    explicit socket_tray(int fd) : fd_(fd) {}
    ~socket_tray() override { ::close(fd_); }

    std::vector<tray_notice> take() override {
        std::vector<tray_notice> out;
        std::array<uint8_t, 1024> buffer{};
        for (;;) {
            // MSG_DONTWAIT makes an empty queue end the loop with an error instead of blocking;
            // any other error ends it too.
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) break;
            tray_notice notice;
            const auto length = static_cast<size_t>(n);
            // A datagram shorter than four bytes builds its kind from the bytes present and has no
            // data; bytes 01 00 00 00 give kind 1.
            for (size_t i = 0; i < 4 && i < length; ++i)
                notice.kind |= uint64_t{buffer[i]} << (8 * i);
            if (length > 4) notice.data.assign(buffer.begin() + 4, buffer.begin() + n);
            out.push_back(std::move(notice));
        }
        return out;
    }

private:
    int fd_;
};

// Sends datagrams to the tray until its queue takes no more.
bool fill_queue() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    socklen_t length = 0;
    const sockaddr_un addr = tray_address(length);
    const std::array<uint8_t, 81> filler{};
    bool full = false;
    // Only EAGAIN or EWOULDBLOCK stops the loop; other send errors are ignored and sending goes
    // on, up to one million tries.
    for (int i = 0; i < 1'000'000 && !full; ++i) {
        if (::sendto(fd, filler.data(), filler.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                     length) < 0)
            full = errno == EAGAIN || errno == EWOULDBLOCK;
    }
    ::close(fd);
    // False when the tries ran out without the queue filling; start() then reports no tray.
    return full;
}

}  // namespace

std::unique_ptr<tray_player> tray_player::start(behaviour how) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    socklen_t length = 0;
    const sockaddr_un addr = tray_address(length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto tray = std::make_unique<socket_tray>(fd);
    // The queue can only be filled after bind, since until then nothing is at the address; on
    // failure, returning destroys the tray, which closes the bound socket.
    if (how == behaviour::hung && !fill_queue()) return nullptr;
    return tray;
}

}  // namespace halvesta::mdhost
