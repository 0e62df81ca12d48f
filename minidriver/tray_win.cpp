// Notifications to the tray program on Windows: WM_COPYDATA to its window, found by class
// ("TQuorvexHalvestaE_TrayIcon"). No window, no notice; a tray that does not answer within a
// second is not waited for further (SendMessageTimeoutW), so nothing depends on the tray.
#include "minidriver/tray.h"

#include <windows.h>

#include <array>

namespace halvesta::minidriver {
namespace {

constexpr ULONG_PTR copydata_kind = 1;
constexpr size_t max_text = 40;  // characters; the longest text has 37

}  // namespace

// The data: the UTF-16LE text and one NUL byte (2 x characters + 1 bytes, the length the tray
// program expects), kind 1.
void notify_tray(tray_message id) noexcept {
    const std::u16string_view text = tray_text(id);
    if (text.empty() || text.size() > max_text) return;
    HWND tray = FindWindowW(L"TQuorvexHalvestaE_TrayIcon", nullptr);
    if (tray == nullptr) return;
    std::array<wchar_t, max_text + 1> message{};
    for (size_t i = 0; i < text.size(); ++i) message[i] = static_cast<wchar_t>(text[i]);
    COPYDATASTRUCT data{};
    data.dwData = copydata_kind;
    data.cbData = static_cast<DWORD>(text.size() * sizeof(wchar_t) + 1);
    data.lpData = message.data();
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(tray, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                        SMTO_ABORTIFHUNG | SMTO_BLOCK, 1000, &answer);
}

}  // namespace halvesta::minidriver
