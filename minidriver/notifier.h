// The card-removal watcher: one per process, from the library's load to its unload, on a
// thread of its own with its own PC/SC context. It follows card insertion and removal in every
// reader; when a card of the accepted-card table leaves a reader, the handler deletes from the
// user's certificate store every certificate bound to the base smart card provider.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/pcsc_api.h"

namespace halvesta::minidriver {

enum class card_event : uint8_t {
    inserted = 0,  // with the card names of its ATR
    removed = 2,   // with the ATR the card had
    ended = 3,     // watching ended
};

// What the watcher reports: event, reader, card names (NUL-separated), ATR.
using card_event_handler = std::function<void(card_event, const std::string& reader,
                                              const std::string& card_names,
                                              std::span<const uint8_t> atr)>;

class card_watcher {
public:
    explicit card_watcher(card_event_handler handler) : handler_(std::move(handler)) {}
    ~card_watcher();  // stops the thread if it runs
    card_watcher(const card_watcher&) = delete;
    card_watcher& operator=(const card_watcher&) = delete;

    // Starts the thread; false without a handler or while a thread still runs.
    bool start();
    // Asks the thread to stop, cancels its PC/SC wait and joins it.
    void stop();
    bool running() const noexcept { return running_.load(); }

private:
    void thread_main();
    LONG watch_cycle();
    bool stopping() const noexcept { return stop_.load(); }
    void pause(std::chrono::milliseconds ms);

    card_event_handler handler_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::mutex mutex_;  // guards context_ against stop()'s cancel
    std::condition_variable wake_;
    SCARDCONTEXT context_ = 0;
    bool has_context_ = false;
    bool watched_ = false;  // this cycle had a status wait answered (the thread's own)
};

// The handler the library installs: on the removal of an accepted card, the certificate-store
// clean-up below.
void on_card_event(card_event event, const std::string& reader, const std::string& card_names,
                   std::span<const uint8_t> atr);

// Deletes from the user's certificate store (the NSS database of platform/cert_store.h) every
// certificate registered for the base smart card provider. Returns how many were deleted.
size_t remove_base_provider_certificates();

inline constexpr const char* base_provider_name = "Microsoft Base Smart Card Crypto Provider";

// The library's load and unload hooks.
void watcher_create_and_start() noexcept;
void watcher_stop_and_destroy() noexcept;
// CardAcquireContext: starts the watcher's thread again if it has ended.
void watcher_ensure_running() noexcept;

}  // namespace halvesta::minidriver
