#include "device/card_notifier.h"

#include "device/atr_table.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace halvesta::device {

using platform::pcsc;

namespace {

bool service_gone(LONG rv) {
    return rv == SCARD_E_SYSTEM_CANCELLED || platform::pcsc_service_lost(rv);
}

}  // namespace

void ISmartCardConnectionNotifierRef::OnEvent(int32_t, const char*, const char*, const uint8_t*,
                                              uint32_t) {}

CSmartCardConnectionNotifier::~CSmartCardConnectionNotifier() {
    stop();
}

uint32_t CSmartCardConnectionNotifier::start() {
    if (sink_ == nullptr) return notifier_failed;
    if (thread_.joinable()) {
        if (!finished_) return notifier_failed;
        thread_.join();
    }
    // Cleared before the thread exists, so that it cannot see a stale stop request.
    stop_ = false;
    finished_ = false;
    try {
        thread_ = std::thread(&CSmartCardConnectionNotifier::thread_main, this);
    } catch (const std::system_error&) {
        return notifier_failed;
    }
    return 0;
}

uint32_t CSmartCardConnectionNotifier::stop() {
    if (!thread_.joinable()) return notifier_failed;
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        pause_cv_.notify_all();
    }
    // A cancel only reaches a wait in progress, so repeat it until the thread has ended: the
    // monitor may be between two waits (or still getting its context) when the first one
    // arrives. The repeats start after 1 ms and back off to 100 ms, so a stop that raced the
    // thread's next wait costs a millisecond or two, not a whole period.
    auto period = std::chrono::milliseconds(1);
    while (!finished_) {
        {
            std::lock_guard<std::mutex> lock(context_mutex_);
            if (context_ != 0) pcsc().cancel(context_);
        }
        std::unique_lock<std::mutex> lock(pause_mutex_);
        pause_cv_.wait_for(lock, period, [&] { return finished_.load(); });
        period = std::min(period * 2, std::chrono::milliseconds(100));
    }
    thread_.join();
    return 0;
}

void CSmartCardConnectionNotifier::pause(uint32_t ms) {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

void CSmartCardConnectionNotifier::publish_context(SCARDCONTEXT context) {
    std::lock_guard<std::mutex> lock(context_mutex_);
    context_ = context;
}

void CSmartCardConnectionNotifier::thread_main() {
    ended_after_stop_ = false;
    while (!stop_) {
        LONG rv = monitor();
        // Without a pause a service that stays down would keep this thread spinning.
        if (!stop_ && rv != SCARD_S_SUCCESS) pause(monitor_retry_pause_ms);
    }
    // A stop always ends a pending wait, also when the monitor never got a context.
    if (!ended_after_stop_) sink_->OnEvent(notify_monitor_ended, "", nullptr, nullptr, 0);
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        finished_ = true;
    }
    pause_cv_.notify_all();
}

void CSmartCardConnectionNotifier::report_changes() {
    for (size_t i = 0; i < readers_.size(); ++i) {
        SCARD_READERSTATE& s = readers_.state(i);
        if ((s.dwEventState & SCARD_STATE_CHANGED) == 0) continue;
        const bool was = (s.dwCurrentState & SCARD_STATE_PRESENT) != 0;
        const bool is = (s.dwEventState & SCARD_STATE_PRESENT) != 0;
        const uint32_t atr_length =
            static_cast<uint32_t>(std::min<DWORD>(s.cbAtr, sizeof s.rgbAtr));
        if (is && !was) {
            auto names = card_names_for_atr(std::span<const uint8_t>(s.rgbAtr, atr_length));
            sink_->OnEvent(notify_card_inserted, s.szReader, names.data(), s.rgbAtr, atr_length);
        } else if (!is && was) {
            sink_->OnEvent(notify_card_removed, s.szReader, nullptr, s.rgbAtr, atr_length);
        }
        s.dwCurrentState = s.dwEventState;
    }
}

LONG CSmartCardConnectionNotifier::monitor() {
    for (;;) {
        SCARDCONTEXT context = 0;
        LONG rv = pcsc().establish_context(SCARD_SCOPE_SYSTEM, &context);
        if (rv != SCARD_S_SUCCESS) return rv;
        publish_context(context);
        auto release = [&] {
            readers_.clear();
            publish_context(0);
            pcsc().release_context(context);
        };
        if (rv = readers_.update(context); rv != SCARD_S_SUCCESS) {
            release();
            return rv;
        }
        DWORD timeout = first_wait_ms;
        while (!stop_) {
            rv = pcsc().get_status_change(context, timeout, readers_.states(),
                                          static_cast<DWORD>(readers_.size()));
            timeout = INFINITE;
            if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) break;
            report_changes();
            if (LONG rc = readers_.update(context); rc != SCARD_S_SUCCESS) {
                release();
                return rc;
            }
        }
        const bool lost = service_gone(rv);
        if (lost) {
            // Every watched reader is gone with the service (entry 0 is no reader).
            for (size_t i = 1; i < readers_.size(); ++i) {
                sink_->OnEvent(notify_card_removed, readers_.name(i).c_str(), nullptr, nullptr, 0);
            }
        }
        release();
        if (lost && !stop_) continue;
        ended_after_stop_ = stop_;
        sink_->OnEvent(notify_monitor_ended, "", nullptr, nullptr, 0);
        return rv == SCARD_E_TIMEOUT ? SCARD_S_SUCCESS : rv;
    }
}

}  // namespace halvesta::device
