/*
 * Plays the tray on Windows with a hidden window of the tray's class, made and pumped on a thread
 * of its own so that WM_COPYDATA notices sent to it are handled there. The constructor starts the
 * thread and waits on an event until the window exists or has failed. The window procedure finds
 * the object through the window's user data and appends each notice under a mutex, and take()
 * swaps the list out. A hung tray keeps its thread blocked on a second event before pumping, until
 * the destructor releases it, posts the quit message and joins.
 */
#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

#include "tools/md-host/tray_player.h"

namespace halvesta::mdhost {
namespace {

constexpr const wchar_t* tray_class = L"TQuorvexHalvestaE_TrayIcon";
// WM_APP starts the application range, so no system message is taken for the quit request.
constexpr UINT quit_message = WM_APP;

class window_tray final : public tray_player {
public:
    explicit window_tray(behaviour how) : how_(how) {
        ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ready_ && release_) {
            thread_ = std::thread([this] { run(); });
            // Blocks until run() has set window_ or given up, so ok() called after the constructor
            // sees the final value.
            WaitForSingleObject(ready_, INFINITE);
        }
    }
    ~window_tray() override {
        if (thread_.joinable()) {
            // The release event comes first so that a hung thread leaves its wait and reaches the
            // message loop, where the posted quit message ends it.
            SetEvent(release_);
            if (window_) PostMessageW(window_, quit_message, 0, 0);
            thread_.join();
        }
        if (ready_) CloseHandle(ready_);
        if (release_) CloseHandle(release_);
    }

    bool ok() const noexcept { return window_ != nullptr; }

    std::vector<tray_notice> take() override {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        if (message == WM_COPYDATA) {
            auto* self = reinterpret_cast<window_tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
            if (self && data) self->keep(*data);
            // TRUE tells the sender the data was taken; keep() copies the payload because lpData
            // is valid only while this message is handled.
            return TRUE;
        }
        return DefWindowProcW(window, message, w, l);
    }

    void keep(const COPYDATASTRUCT& data) {
        tray_notice notice;
        notice.kind = data.dwData;
        const auto* bytes = static_cast<const uint8_t*>(data.lpData);
        if (bytes) notice.data.assign(bytes, bytes + data.cbData);
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(notice));
    }

    // The window lives on this thread: messages sent to it are taken only while the thread
    // waits in GetMessageW. A hung tray never gets there until it is released.
    void run() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = tray_class;
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, tray_class, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  wc.hInstance, nullptr);
        // Stored before ready_ is signalled, so procedure() finds the object for every WM_COPYDATA
        // that can arrive.
        if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetEvent(ready_);
        // With no window, ok() is false and start() destroys the object, whose destructor joins
        // this thread, which has already ended.
        if (!window_) return;
        if (how_ == behaviour::hung) WaitForSingleObject(release_, INFINITE);
        MSG message;
        // GetMessageW returns 0 on WM_QUIT and -1 on an error, and both end the loop, as does the
        // posted quit_message.
        while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != quit_message)
            DispatchMessageW(&message);
        DestroyWindow(window_);
        UnregisterClassW(tray_class, wc.hInstance);
    }

    behaviour how_;
    HANDLE ready_ = nullptr;
    HANDLE release_ = nullptr;
    HWND window_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<tray_notice> received_;
};

}  // namespace

std::unique_ptr<tray_player> tray_player::start(behaviour how) {
    auto tray = std::make_unique<window_tray>(how);
    if (!tray->ok()) return nullptr;
    return tray;
}

}  // namespace halvesta::mdhost
