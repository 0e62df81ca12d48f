#include "minidriver/tray.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace halvesta::minidriver {
namespace {

constexpr std::string_view tray_class = "TQuorvexHalvestaE_TrayIcon";
constexpr uint32_t copydata_kind = 1;

struct tray_text {
    tray_message id;
    std::u16string_view text;
};

// The string table of the messages (ids and texts as the tray program knows them).
constexpr std::array<tray_text, 13> texts{{
    {tray_message::genkey, u"IDS_STRING_UKEY_MESSAGE_GENKEY"},
    {tray_message::genkey_fail, u"IDS_STRING_UKEY_MESSAGE_GENKEYFAIL"},
    {tray_message::genkey_ok, u"IDS_STRING_UKEY_MESSAGE_GENKEYOK"},
    {tray_message::sign_data, u"IDS_STRING_UKEY_MESSAGE_SIGNDATA"},
    {tray_message::sign_fail, u"IDS_STRING_UKEY_MESSAGE_SIGNFAIL"},
    {tray_message::sign_ok, u"IDS_STRING_UKEY_MESSAGE_SIGNOK"},
    {tray_message::cert_write, u"IDS_STRING_UKEY_MESSAGE_CERTWRITE"},
    {tray_message::cert_write_ok, u"IDS_STRING_UKEY_MESSAGE_CERTWRITEOK"},
    {tray_message::cert_write_fail, u"IDS_STRING_UKEY_MESSAGE_CERTWRITEFAIL"},
    {tray_message::admin_login, u"IDS_STRING_UKEY_MESSAGE_ADMLOGIN"},
    {tray_message::admin_logout, u"IDS_STRING_UKEY_MESSAGE_ADMLOGOUT"},
    {tray_message::user_login, u"IDS_STRING_UKEY_MESSAGE_USRLOGIN"},
    {tray_message::user_logout, u"IDS_STRING_UKEY_MESSAGE_USRLOGOUT"},
}};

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
    std::u16string_view text;
    for (const auto& t : texts) {
        if (t.id == id) text = t.text;
    }
    if (text.empty()) return;
    std::array<uint8_t, 4 + 2 * 40 + 1> message{};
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
