// vtoken-wait: the waits of tools/vtoken, done on events rather than sleeps.
//   vtoken-wait [--timeout MS] [--watch PID]... readers NAME=present|empty...
//       until pcscd shows every reader so; gives up at once when a watched process ends
//   vtoken-wait [--timeout MS] exit PID...      until every process has ended
//   vtoken-wait [--timeout MS] list             readers and their state, once pcscd answers
// Exit: 0 done, 1 timed out (states are printed), 2 bad use, 3 a watched process ended.

#include <PCSC/winscard.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pause before retrying when pcscd is unreachable or has not yet listed the readers; it is short
// so that the wait ends soon after the state changes.
constexpr auto retry_pause = 10ms;
constexpr long watch_slice_ms = 100;  // how often watched processes are looked at

struct wanted_state {
    std::string reader;
    bool present = false;
};

// Clamps at zero so that an overdue deadline gives a zero timeout rather than a negative one,
// which poll would take as infinite and a DWORD cast would turn huge.
long remaining_ms(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() < 0 ? 0 : static_cast<long>(left.count());
}

bool is_present(DWORD s) {
    // A mute card counts as not present, so a wait for present does not end on a card that cannot
    // be talked to.
    return (s & SCARD_STATE_PRESENT) != 0 && (s & SCARD_STATE_MUTE) == 0;
}

bool satisfied(const wanted_state& w, DWORD s) {
    // An unknown reader satisfies neither present nor empty, so a wait for empty cannot succeed
    // before pcscd lists the reader.
    if ((s & SCARD_STATE_UNKNOWN) != 0) return false;
    return w.present ? is_present(s) : (s & SCARD_STATE_EMPTY) != 0;
}

// The tests run in this order, so a state with both MUTE and PRESENT set reads as a mute card.
std::string describe(DWORD s) {
    if ((s & SCARD_STATE_UNKNOWN) != 0) return "unknown reader";
    if ((s & SCARD_STATE_MUTE) != 0) return "mute card";
    if ((s & SCARD_STATE_PRESENT) != 0) return "present";
    if ((s & SCARD_STATE_EMPTY) != 0) return "empty";
    return "unavailable";
}

class context {
public:
    context() = default;
    context(const context&) = delete;
    context& operator=(const context&) = delete;
    ~context() { release(); }
    bool establish() {
        // Releasing first lets establish() be called again after pcscd has gone away without
        // keeping the old handle.
        release();
        return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle_) ==
               SCARD_S_SUCCESS;
    }
    void release() {
        if (handle_ != 0) SCardReleaseContext(handle_);
        handle_ = 0;
    }
    SCARDCONTEXT get() const { return handle_; }

private:
    SCARDCONTEXT handle_ = 0;
};

// Reader names as pcscd lists them; empty when it does not answer or has no readers.
std::vector<std::string> list_readers(SCARDCONTEXT ctx) {
    DWORD size = 0;
    // The first call asks only for the size; a failure or a size of zero gives an empty list.
    if (SCardListReaders(ctx, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) return {};
    std::vector<char> buffer(size);
    if (SCardListReaders(ctx, nullptr, buffer.data(), &size) != SCARD_S_SUCCESS) return {};
    // Trims to the size the second call reported and adds a NUL, so the walk below always meets a
    // terminator even if the list changed between the calls.
    buffer.resize(size);
    buffer.push_back('\0');
    std::vector<std::string> names;
    // Names are NUL-separated and an empty name ends the list; "A\0B\0\0" yields A and B.
    for (const char* p = buffer.data(); *p != '\0' && p < buffer.data() + buffer.size();
         p += std::strlen(p) + 1)
        names.emplace_back(p);
    return names;
}

long open_pidfd(pid_t pid) {
    // Through syscall, failure returns -1 with errno set, ESRCH when the process no longer exists.
    return syscall(SYS_pidfd_open, pid, 0);
}

// Processes whose end makes a wait pointless (a token or pcscd that died on start).
class watched {
public:
    explicit watched(const std::vector<pid_t>& pids) {
        for (const pid_t pid : pids) {
            const long fd = open_pidfd(pid);
            // Any failure to open, not just ESRCH, counts as the process being gone, so ended()
            // reports it on its first call.
            fds_.push_back(fd < 0 ? -1 : static_cast<int>(fd));  // -1: already gone
            pids_.push_back(pid);
        }
    }
    watched(const watched&) = delete;
    watched& operator=(const watched&) = delete;
    ~watched() {
        for (const int fd : fds_)
            if (fd >= 0) close(fd);
    }
    bool any() const { return !pids_.empty(); }
    // The first watched process that has ended, or 0.
    pid_t ended() const {
        for (size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i] < 0) return pids_[i];
            pollfd p{fds_[i], POLLIN, 0};
            // A pidfd becomes readable when its process ends, and the zero timeout makes this a
            // check rather than a wait; a poll error returns -1, which also counts as ended.
            if (poll(&p, 1, 0) != 0) return pids_[i];
        }
        return 0;
    }

private:
    std::vector<int> fds_;
    std::vector<pid_t> pids_;
};

// Polls the reader states until all are as wanted. Survives pcscd going away and coming back.
int wait_readers(const std::vector<wanted_state>& wanted, const watched& watch,
                 clock_type::time_point deadline) {
    // Each szReader points into wanted's strings, so wanted must outlive every call that uses
    // states.
    std::vector<SCARD_READERSTATE> states(wanted.size());
    auto reset_states = [&] {
        for (size_t i = 0; i < wanted.size(); ++i) {
            states[i] = SCARD_READERSTATE{};
            states[i].szReader = wanted[i].reader.c_str();
            // SCARD_STATE_UNAWARE makes the next SCardGetStatusChange return at once with the
            // current state instead of waiting for a change.
            states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
    };
    context ctx;
    bool connected = false;
    reset_states();
    for (;;) {
        if (!connected) {
            connected = ctx.establish();
            // A fresh context starts again from UNAWARE, because the states already seen were
            // reported under the old one.
            reset_states();
        }
        // This is checked on every round, so with watched processes a death is seen within about
        // one slice.
        if (const pid_t gone = watch.ended(); gone != 0) {
            std::fprintf(stderr, "vtoken-wait: process %d ended\n", static_cast<int>(gone));
            return 3;
        }
        LONG rv = SCARD_E_NO_SERVICE;
        if (connected) {
            long slice = remaining_ms(deadline);
            // Without watched processes one call may wait out the whole remaining time; with them
            // each call waits at most watch_slice_ms, so 15000 ms left gives a slice of 100.
            if (watch.any() && slice > watch_slice_ms) slice = watch_slice_ms;
            rv = SCardGetStatusChange(ctx.get(), static_cast<DWORD>(slice), states.data(),
                                      static_cast<DWORD>(states.size()));
        }
        // Any result but success, a timeout included, leaves all false; the loop stops at the
        // first reader not yet as wanted.
        bool all = rv == SCARD_S_SUCCESS;
        bool unknown = false;
        for (size_t i = 0; all && i < wanted.size(); ++i) {
            all = satisfied(wanted[i], states[i].dwEventState);
            unknown = unknown || (states[i].dwEventState & SCARD_STATE_UNKNOWN) != 0;
        }
        if (all) return 0;
        // Past the deadline the loop ends here even when the last call succeeded, so a reader that
        // keeps changing cannot extend the wait.
        if (remaining_ms(deadline) == 0) break;
        if (rv == SCARD_E_TIMEOUT) continue;  // a slice ended: look at the watched processes again
        if (rv == SCARD_S_SUCCESS && !unknown) {
            for (auto& st : states)
                st.dwCurrentState = st.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            continue;
        }
        if (rv != SCARD_S_SUCCESS)
            connected = false;  // pcscd not (yet) there, or gone: establish again
        else
            reset_states();  // readers not listed yet: ask again shortly
        // Both retry paths pause, so a missing pcscd or reader is retried every retry_pause rather
        // than in a tight loop.
        std::this_thread::sleep_for(retry_pause);
    }
    std::fprintf(stderr, "vtoken-wait: timed out waiting for pcscd:\n");
    for (size_t i = 0; i < wanted.size(); ++i)
        std::fprintf(stderr, "  '%s': want %s, is %s\n", wanted[i].reader.c_str(),
                     wanted[i].present ? "present" : "empty",
                     connected ? describe(states[i].dwEventState).c_str() : "pcscd not answering");
    return 1;
}

int list(clock_type::time_point deadline) {
    context ctx;
    // list waits only for pcscd to answer, not for any reader to appear.
    while (!ctx.establish()) {
        if (remaining_ms(deadline) == 0) {
            std::fprintf(stderr, "vtoken-wait: pcscd does not answer\n");
            return 1;
        }
        std::this_thread::sleep_for(retry_pause);
    }
    const auto names = list_readers(ctx.get());
    std::vector<SCARD_READERSTATE> states(names.size());
    // dwCurrentState stays zero, which is SCARD_STATE_UNAWARE, so the zero-timeout call returns
    // the current states at once.
    for (size_t i = 0; i < names.size(); ++i) states[i].szReader = names[i].c_str();
    // With no readers the call is skipped and nothing is printed, and the exit code is still 0.
    if (!states.empty() &&
        SCardGetStatusChange(ctx.get(), 0, states.data(), static_cast<DWORD>(states.size())) !=
            SCARD_S_SUCCESS) {
        std::fprintf(stderr, "vtoken-wait: cannot read the reader states\n");
        return 1;
    }
    for (const auto& s : states) {
        std::printf("%-32s %s", s.szReader, describe(s.dwEventState).c_str());
        if (is_present(s.dwEventState)) {
            std::printf("  ATR");
            // Bounded by the size of rgbAtr as well as by cbAtr.
            for (DWORD i = 0; i < s.cbAtr && i < sizeof s.rgbAtr; ++i)
                std::printf(" %02X", s.rgbAtr[i]);
        }
        std::printf("\n");
    }
    return 0;
}

// pidfds report the end of any process, child or not, without racing a reused pid.
int wait_exit(const std::vector<pid_t>& pids, clock_type::time_point deadline) {
    // The processes are waited for one after another, each with what is left of the shared
    // deadline, so the total never exceeds the timeout.
    for (const pid_t pid : pids) {
        const long fd = open_pidfd(pid);
        if (fd < 0) {
            if (errno == ESRCH) continue;  // already gone
            std::fprintf(stderr, "vtoken-wait: open_pidfd(%d): %s\n", static_cast<int>(pid),
                         std::strerror(errno));
            return 1;
        }
        pollfd p{static_cast<int>(fd), POLLIN, 0};
        int n;
        // poll is restarted when a signal interrupts it, with the remaining time recomputed on
        // each try.
        do n = poll(&p, 1, static_cast<int>(remaining_ms(deadline)));
        while (n < 0 && errno == EINTR);
        close(static_cast<int>(fd));
        // Zero means the deadline passed; any other error also reports the process as still
        // running.
        if (n <= 0) {
            std::fprintf(stderr, "vtoken-wait: process %d still running\n", static_cast<int>(pid));
            return 1;
        }
    }
    return 0;
}

int bad_use(const char* why) {
    std::fprintf(stderr,
                 "vtoken-wait: %s\nusage: vtoken-wait [--timeout MS] [--watch PID]... readers "
                 "NAME=present|empty...\n"
                 "       vtoken-wait [--timeout MS] exit PID... | list\n",
                 why);
    return 2;
}

bool parse_number(const char* text, long& out) {
    errno = 0;
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    // Rejects empty text, trailing characters, overflow and negative numbers: "15000" passes,
    // while "15s" and "-1" do not.
    return errno == 0 && end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    long timeout_ms = 15000;
    std::vector<pid_t> watch;
    int i = 1;
    // Options come in name-value pairs before the action; the i + 1 bound leaves a final option
    // with no value to be taken as the action, where it fails as unknown.
    for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
        const std::string_view option = argv[i];
        long value = 0;
        if (!parse_number(argv[i + 1], value)) return bad_use("bad number");
        if (option == "--timeout")
            timeout_ms = value;
        else if (option == "--watch" && value > 0 && value <= 0x3FFFFFFF)
            watch.push_back(static_cast<pid_t>(value));
        else
            return bad_use("bad option");
    }
    if (i >= argc) return bad_use("no action");
    const std::string_view action = argv[i++];
    // The deadline is fixed once here, before the action starts, and every wait the action makes
    // shares it.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);

    if (action == "list") return list(deadline);
    if (action == "readers") {
        std::vector<wanted_state> wanted;
        for (; i < argc; ++i) {
            const std::string_view arg = argv[i];
            // The split is at the last '=', so reader names that contain '=' still parse; an empty
            // name is refused.
            const size_t eq = arg.rfind('=');
            if (eq == std::string_view::npos || eq == 0)
                return bad_use("want NAME=present or NAME=empty");
            const std::string_view state = arg.substr(eq + 1);
            if (state != "present" && state != "empty")
                return bad_use("want NAME=present or NAME=empty");
            wanted.push_back({std::string(arg.substr(0, eq)), state == "present"});
        }
        if (wanted.empty()) return bad_use("no reader");
        // Only readers uses the --watch pids; exit and list ignore them.
        const watched watching(watch);
        return wait_readers(wanted, watching, deadline);
    }
    if (action == "exit") {
        std::vector<pid_t> pids;
        for (; i < argc; ++i) {
            long pid = 0;
            if (!parse_number(argv[i], pid) || pid <= 0 || pid > 0x3FFFFFFF)
                return bad_use("bad pid");
            pids.push_back(static_cast<pid_t>(pid));
        }
        // With no pids given, exit succeeds at once.
        return wait_exit(pids, deadline);
    }
    return bad_use("unknown action");
}
