// The tray program's side of the notifications: binds the abstract Unix socket of its window
// class and takes the message ids of the datagrams that arrived (the text names the message).
// Datagrams to a bound Unix socket are queued by the time the sender's call returns.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::minidriver::test {

class tray_listener {
public:
    tray_listener() {
        constexpr std::string_view name = "TQuorvexHalvestaE_TrayIcon";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~tray_listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    tray_listener(const tray_listener&) = delete;
    tray_listener& operator=(const tray_listener&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The message texts received since the last call, in order (UTF-16LE read as ASCII).
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::array<uint8_t, 512> buffer{};
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 5) break;
            std::string text;
            const auto length = static_cast<size_t>(n);
            for (size_t i = 4; i + 1 < length; i += 2) text.push_back(static_cast<char>(buffer[i]));
            out.push_back(text);
        }
        return out;
    }
    // How many of the received messages have this text.
    static size_t count(const std::vector<std::string>& messages, std::string_view text) {
        size_t n = 0;
        for (const auto& m : messages) n += m == text ? 1u : 0u;
        return n;
    }

private:
    int fd_ = -1;
};

}  // namespace halvesta::minidriver::test
