// The card-removal watcher and its certificate-store clean-up.
#include "minidriver/notifier.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "minidriver/card_table.h"
#include "platform/cert_store.h"
#include "platform/pcsc_api.h"

namespace halvesta::minidriver {
namespace {

constexpr size_t max_states = 15;  // the plug-and-play entry and 14 readers
// Every wait is bounded so that a stop that lands between two waits is seen within this time;
// a stop inside a wait cancels it at once.
constexpr ::DWORD first_wait_ms = 2000;
constexpr ::DWORD later_wait_ms = 1000;
constexpr auto restart_pause = std::chrono::milliseconds(200);

// One reader being watched: its own copy of the name, its state, and the ATR of the card in it
// (kept after the removal, when PC/SC no longer shows it).
struct watched_reader {
    std::string name;
    ::DWORD current = SCARD_STATE_UNAWARE;
    std::vector<uint8_t> atr;
};

std::string card_names_of(std::span<const uint8_t> atr) {
    if (match_atr(atr) != atr_match::accepted) return {};
    return std::string(card_name) + '\0';
}

// Readers still listed stay (matched by exact name), vanished ones go (the last one moves into
// the hole), new ones are appended with an empty state. Entry 0 is the plug-and-play entry.
LONG rebuild(SCARDCONTEXT context, std::vector<watched_reader>& readers) {
    if (readers.empty()) readers.push_back({platform::pnp_reader_name, SCARD_STATE_UNAWARE, {}});
    ::DWORD length = 0;
    std::string names;
    LONG rv = platform::pcsc().list_readers(context, nullptr, &length);
    if (rv == SCARD_S_SUCCESS) {
        names.assign(length, '\0');
        rv = platform::pcsc().list_readers(context, names.data(), &length);
    }
    if (rv == SCARD_E_NO_READERS_AVAILABLE) {
        names.clear();
    } else if (rv != SCARD_S_SUCCESS) {
        return rv;
    }
    std::vector<std::string> listed;
    for (const char* p = names.c_str(); p < names.c_str() + names.size() && *p;
         p += std::strlen(p) + 1)
        listed.emplace_back(p);
    for (size_t i = 1; i < readers.size();) {
        if (std::find(listed.begin(), listed.end(), readers[i].name) == listed.end()) {
            readers[i] = std::move(readers.back());
            readers.pop_back();
        } else {
            ++i;
        }
    }
    for (const std::string& name : listed) {
        const bool known = std::any_of(readers.begin() + 1, readers.end(),
                                       [&](const watched_reader& r) { return r.name == name; });
        if (!known && readers.size() < max_states) readers.push_back({name, SCARD_STATE_UNAWARE, {}});
    }
    return SCARD_S_SUCCESS;
}

// The process's watcher. A plain pointer, not a static object with a destructor: the unload
// hook alone ends it, whatever order the exit handlers run in.
card_watcher* the_watcher = nullptr;
std::mutex the_watcher_mutex;

}  // namespace

card_watcher::~card_watcher() {
    stop();
}

bool card_watcher::start() {
    if (!handler_ || running_.load()) return false;
    if (thread_.joinable()) thread_.join();  // a thread that has ended
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { thread_main(); });
    return true;
}

void card_watcher::stop() {
    stop_ = true;
    {
        std::lock_guard lock(mutex_);
        if (has_context_) platform::pcsc().cancel(context_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void card_watcher::pause(std::chrono::milliseconds ms) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, ms, [this] { return stopping(); });
}

// A cycle that watched and then lost the service is followed by one more, after a short
// pause, so a service that restarts is watched again. Any other end of a cycle, a context the
// service refuses (no service) included, ends the watcher; CardAcquireContext starts it again.
void card_watcher::thread_main() {
    while (!stopping()) {
        watched_ = false;
        const LONG rv = watch_cycle();
        if (stopping()) break;
        if (watched_ && (platform::pcsc_service_lost(rv) || rv == SCARD_E_SYSTEM_CANCELLED)) {
            pause(restart_pause);
            continue;
        }
        handler_(card_event::ended, {}, {}, {});
        stop_ = true;
    }
    running_ = false;
}

LONG card_watcher::watch_cycle() {
    SCARDCONTEXT context = 0;
    LONG rv = platform::pcsc().establish_context(SCARD_SCOPE_SYSTEM, &context);
    if (rv != SCARD_S_SUCCESS) return rv;
    {
        std::lock_guard lock(mutex_);
        context_ = context;
        has_context_ = true;
    }
    std::vector<watched_reader> readers;
    rv = rebuild(context, readers);
    ::DWORD timeout = first_wait_ms;
    while (rv == SCARD_S_SUCCESS && !stopping()) {
        std::vector<SCARD_READERSTATE> states(readers.size());
        for (size_t i = 0; i < readers.size(); ++i) {
            states[i].szReader = readers[i].name.c_str();
            states[i].dwCurrentState = readers[i].current;
        }
        rv = platform::pcsc().get_status_change(context, timeout, states.data(),
                                                static_cast<::DWORD>(states.size()));
        timeout = later_wait_ms;
        if (rv == SCARD_S_SUCCESS || rv == SCARD_E_TIMEOUT) watched_ = true;
        if (rv == SCARD_E_TIMEOUT) {
            rv = SCARD_S_SUCCESS;
            continue;
        }
        if (rv != SCARD_S_SUCCESS) break;
        for (size_t i = 1; i < readers.size(); ++i) {
            watched_reader& r = readers[i];
            const ::DWORD event = states[i].dwEventState;
            if (!(event & SCARD_STATE_CHANGED)) continue;
            const bool now = (event & SCARD_STATE_PRESENT) != 0;
            const bool before = (r.current & SCARD_STATE_PRESENT) != 0;
            if (now && !before) {
                const size_t atr_length = std::min<size_t>(states[i].cbAtr, sizeof states[i].rgbAtr);
                r.atr.assign(states[i].rgbAtr, states[i].rgbAtr + atr_length);
                handler_(card_event::inserted, r.name, card_names_of(r.atr), r.atr);
            } else if (!now && before) {
                handler_(card_event::removed, r.name, {}, r.atr);
                r.atr.clear();
            }
            r.current = event & ~::DWORD{SCARD_STATE_CHANGED};
        }
        readers[0].current = states[0].dwEventState & ~::DWORD{SCARD_STATE_CHANGED};
        rv = rebuild(context, readers);
    }
    if (rv == SCARD_E_SYSTEM_CANCELLED || platform::pcsc_service_lost(rv)) {
        for (size_t i = 1; i < readers.size(); ++i) {
            if (readers[i].current & SCARD_STATE_PRESENT)
                handler_(card_event::removed, readers[i].name, {}, readers[i].atr);
        }
    }
    {
        std::lock_guard lock(mutex_);
        has_context_ = false;
    }
    platform::pcsc().release_context(context);
    return rv;
}

size_t remove_base_provider_certificates() {
    // The user's session is this process's own: there is nobody to impersonate.
    auto store = platform::cert_store::open_user(false);
    return store ? store->remove_provider(base_provider_name) : 0;
}

void on_card_event(card_event event, const std::string&, const std::string&,
                   std::span<const uint8_t> atr) {
    if (event != card_event::removed || match_atr(atr) != atr_match::accepted) return;
    remove_base_provider_certificates();
}

void watcher_create_and_start() noexcept {
    try {
        std::lock_guard lock(the_watcher_mutex);
        if (!the_watcher) the_watcher = new card_watcher(on_card_event);
        the_watcher->start();
    } catch (...) {
    }
}

void watcher_stop_and_destroy() noexcept {
    try {
        std::lock_guard lock(the_watcher_mutex);
        delete the_watcher;  // stops and joins the thread
        the_watcher = nullptr;
    } catch (...) {
    }
}

void watcher_ensure_running() noexcept {
    try {
        std::lock_guard lock(the_watcher_mutex);
        if (the_watcher && !the_watcher->running()) the_watcher->start();
    } catch (...) {
    }
}

}  // namespace halvesta::minidriver
