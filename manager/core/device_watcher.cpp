#include "manager/core/device_watcher.h"

#include "manager/lang/ini_file.h"

#include <QMetaObject>

#include <algorithm>
#include <system_error>
#include <vector>

namespace halvesta::manager {

using platform::pcsc;

namespace {

// The readers whose name holds `filter`, in PC/SC order; the listing error otherwise (no reader
// at all is an empty list).
LONG list_token_readers(SCARDCONTEXT context, const std::string& filter,
                        std::vector<std::string>& out) {
    out.clear();
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD length = 0;
        LONG rv = pcsc().list_readers(context, nullptr, &length);
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
        if (rv != SCARD_S_SUCCESS) return rv;
        std::vector<char> buffer(length + 1, '\0');
        rv = pcsc().list_readers(context, buffer.data(), &length);
        if (rv == SCARD_E_INSUFFICIENT_BUFFER) continue;  // a reader came in between
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
        if (rv != SCARD_S_SUCCESS) return rv;
        const std::size_t end = std::min<std::size_t>(length, buffer.size() - 1);
        for (std::size_t pos = 0; pos < end && buffer[pos] != '\0';) {
            std::string name(&buffer[pos]);
            pos += name.size() + 1;
            if (name.find(filter) != std::string::npos) out.push_back(std::move(name));
        }
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
}

bool has_card(DWORD state) {
    return (state & SCARD_STATE_PRESENT) != 0 &&
           (state & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) == 0;
}

// The wait entries: the plug-and-play pseudo-reader first, then the token readers. Entries keep
// the state last seen for readers still listed; names are owned here, the entries point at them.
struct wait_list {
    std::vector<std::string> names;
    std::vector<SCARD_READERSTATE> states;

    void rebuild(const std::vector<std::string>& readers) {
        std::vector<std::string> new_names{platform::pnp_reader_name};
        std::vector<SCARD_READERSTATE> new_states(1);
        new_states[0].dwCurrentState =
            states.empty() ? SCARD_STATE_UNAWARE : states[0].dwCurrentState;
        for (const std::string& r : readers) {
            SCARD_READERSTATE s{};
            s.dwCurrentState = SCARD_STATE_UNAWARE;
            for (std::size_t i = 1; i < names.size(); ++i) {
                if (names[i] == r) s.dwCurrentState = states[i].dwCurrentState;
            }
            new_names.push_back(r);
            new_states.push_back(s);
        }
        names = std::move(new_names);
        states = std::move(new_states);
        for (std::size_t i = 0; i < states.size(); ++i) states[i].szReader = names[i].c_str();
    }
};

}  // namespace

QString reader_filter_setting(const QString& user_config_path) {
    const QString value = ini_file::load(user_config_path)
                              .value_or(u"APPConfig", u"ReaderFilter", QString())
                              .trimmed();
    return value.isEmpty() ? QString::fromLatin1(default_reader_filter) : value;
}

device_watcher::device_watcher(QString reader_filter, QObject* parent)
    : QObject(parent), filter_(std::move(reader_filter)), filter_utf8_(filter_.toStdString()) {}

device_watcher::~device_watcher() {
    stop();
}

void device_watcher::set_retry_pauses(std::chrono::milliseconds first,
                                      std::chrono::milliseconds limit) {
    first_pause_ = first;
    pause_limit_ = std::max(first, limit);
}

void device_watcher::start() {
    if (thread_.joinable()) return;
    present_.clear();  // a token present at (re)start counts as an arrival
    stop_ = false;
    finished_ = false;
    thread_ = std::thread([this] {
        auto wait = first_pause_;
        while (!stop_) {
            const bool worked = watch() == SCARD_S_SUCCESS;
            if (stop_) break;
            // A context that served its waits ended with the service: try again soon; repeated
            // failures wait longer each time, so a stopped service costs no busy loop.
            if (worked) wait = first_pause_;
            pause(wait);
            wait = std::min(wait * 2, pause_limit_);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
    });
}

void device_watcher::stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    // A cancel reaches only a wait in progress: repeat it until the thread has ended (it may be
    // between two waits, or still getting its context, when the first one arrives).
    auto period = std::chrono::milliseconds(1);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
        if (context_ != 0) pcsc().cancel(context_);
        wake_.notify_all();
        wake_.wait_for(lock, period, [&] { return finished_.load(); });
        period = std::min(period * 2, std::chrono::milliseconds(100));
    }
    lock.unlock();
    thread_.join();
}

void device_watcher::pause(std::chrono::milliseconds length) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, length, [&] { return stop_.load(); });
}

void device_watcher::publish_context(SCARDCONTEXT context) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = context;
}

void device_watcher::report(bool arrived, const std::string& reader) {
    const QString name = QString::fromStdString(reader);
    QMetaObject::invokeMethod(
        this,
        [this, arrived, name] {
            if (arrived)
                emit arrival(name);
            else
                emit removal(name);
        },
        Qt::QueuedConnection);
}

// One PC/SC context: wait, report what changed, list the readers again, until the wait fails
// or is cancelled. SCARD_S_SUCCESS when a wait succeeded at least once before the end.
LONG device_watcher::watch() {
    SCARDCONTEXT context = 0;
    LONG rv = pcsc().establish_context(SCARD_SCOPE_SYSTEM, &context);
    if (rv != SCARD_S_SUCCESS) return rv;
    publish_context(context);

    wait_list list;
    std::vector<std::string> readers;
    bool served = false;
    while (!stop_) {
        if (rv = list_token_readers(context, filter_utf8_, readers); rv != SCARD_S_SUCCESS) break;
        // A reader no longer listed took its card with it.
        for (auto it = present_.begin(); it != present_.end();) {
            if (std::find(readers.begin(), readers.end(), it->first) == readers.end()) {
                report(false, it->first);
                it = present_.erase(it);
            } else {
                ++it;
            }
        }
        list.rebuild(readers);
        rv = pcsc().get_status_change(context, INFINITE, list.states.data(),
                                      static_cast<DWORD>(list.states.size()));
        if (rv == SCARD_E_TIMEOUT) continue;
        if (rv != SCARD_S_SUCCESS) break;
        served = true;
        for (std::size_t i = 1; i < list.states.size(); ++i) {
            SCARD_READERSTATE& s = list.states[i];
            const bool now = has_card(s.dwEventState);
            const bool before = present_.count(list.names[i]) != 0;
            if (now && !before) {
                present_[list.names[i]] = true;
                report(true, list.names[i]);
            } else if (!now && before) {
                present_.erase(list.names[i]);
                report(false, list.names[i]);
            }
        }
        for (SCARD_READERSTATE& s : list.states)
            s.dwCurrentState = s.dwEventState & ~DWORD{SCARD_STATE_CHANGED};
    }
    // With the service gone (or the context unusable), so are its tokens.
    if (!stop_) {
        for (const auto& [reader, card] : present_) report(false, reader);
        present_.clear();
    }
    publish_context(0);
    pcsc().release_context(context);
    if (stop_) return SCARD_S_SUCCESS;
    return served ? SCARD_S_SUCCESS : rv;
}

}  // namespace halvesta::manager
