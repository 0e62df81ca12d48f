// Notifications to the tray program on Windows: WM_COPYDATA to its window, found by class
// ("TQuorvexHalvestaE_TrayIcon"). No window, no notice; a tray that does not answer within a
// second is not waited for further (SendMessageTimeoutW), so nothing depends on the tray.
#include "minidriver/tray.h"

#include <windows.h>

#include <array>
#include <string_view>

namespace halvesta::minidriver {
namespace {

constexpr ULONG_PTR copydata_kind = 1;

struct tray_text {
    tray_message id;
    std::wstring_view text;
};

// The string table of the messages (ids and texts as the tray program knows them).
constexpr std::array<tray_text, 13> texts{{
    {tray_message::genkey, L"IDS_STRING_UKEY_MESSAGE_GENKEY"},
    {tray_message::genkey_fail, L"IDS_STRING_UKEY_MESSAGE_GENKEYFAIL"},
    {tray_message::genkey_ok, L"IDS_STRING_UKEY_MESSAGE_GENKEYOK"},
    {tray_message::sign_data, L"IDS_STRING_UKEY_MESSAGE_SIGNDATA"},
    {tray_message::sign_fail, L"IDS_STRING_UKEY_MESSAGE_SIGNFAIL"},
    {tray_message::sign_ok, L"IDS_STRING_UKEY_MESSAGE_SIGNOK"},
    {tray_message::cert_write, L"IDS_STRING_UKEY_MESSAGE_CERTWRITE"},
    {tray_message::cert_write_ok, L"IDS_STRING_UKEY_MESSAGE_CERTWRITEOK"},
    {tray_message::cert_write_fail, L"IDS_STRING_UKEY_MESSAGE_CERTWRITEFAIL"},
    {tray_message::admin_login, L"IDS_STRING_UKEY_MESSAGE_ADMLOGIN"},
    {tray_message::admin_logout, L"IDS_STRING_UKEY_MESSAGE_ADMLOGOUT"},
    {tray_message::user_login, L"IDS_STRING_UKEY_MESSAGE_USRLOGIN"},
    {tray_message::user_logout, L"IDS_STRING_UKEY_MESSAGE_USRLOGOUT"},
}};

}  // namespace

// The data: the UTF-16LE text and one NUL byte (2 x characters + 1 bytes, the length the tray
// program expects), kind 1.
void notify_tray(tray_message id) noexcept {
    std::wstring_view text;
    for (const auto& t : texts) {
        if (t.id == id) text = t.text;
    }
    if (text.empty()) return;
    HWND tray = FindWindowW(L"TQuorvexHalvestaE_TrayIcon", nullptr);
    if (tray == nullptr) return;
    std::array<wchar_t, 41> message{};
    text.copy(message.data(), message.size() - 1);
    COPYDATASTRUCT data{};
    data.dwData = copydata_kind;
    data.cbData = static_cast<DWORD>(text.size() * sizeof(wchar_t) + 1);
    data.lpData = message.data();
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(tray, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                        SMTO_ABORTIFHUNG | SMTO_BLOCK, 1000, &answer);
}

}  // namespace halvesta::minidriver
