#include "token/vpcd_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace halvesta::token {

namespace {

class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

enum class io { ok, closed, truncated, stopped, timeout, error };

bool stop_requested(int stop_fd, int timeout_ms) {
    pollfd p{stop_fd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    return n != 0;  // readable, hung up, or poll itself failing all mean: stop
}

// Waits until `fd` is ready for `events`, the stop descriptor fires, or `timeout_ms` passes
// (-1: no limit).
io wait_for(int fd, short events, int stop_fd, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n;
    do n = ::poll(p, 2, timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) return io::error;
    if (n == 0) return io::timeout;
    if (p[1].revents != 0) return io::stopped;
    return io::ok;  // error and hang-up conditions show up in the following recv/send
}

// Reads exactly out.size() bytes. `first_timeout_ms` bounds the wait for the first byte,
// `frame_timeout_ms` the wait for each later one.
io read_exact(int fd, std::span<uint8_t> out, int stop_fd, int first_timeout_ms,
              int frame_timeout_ms) {
    size_t done = 0;
    while (done < out.size()) {
        const io w = wait_for(fd, POLLIN, stop_fd, done == 0 ? first_timeout_ms : frame_timeout_ms);
        if (w != io::ok) return w;
        // Delayed ACKs would stall each exchange by tens of milliseconds; the kernel clears
        // quick-ACK mode on its own, so it is set again before every read.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
        if (n == 0) return done == 0 ? io::closed : io::truncated;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return io::error;
        }
        done += static_cast<size_t>(n);
    }
    return io::ok;
}

io write_all(int fd, std::span<const uint8_t> data, int stop_fd, int timeout_ms) {
    size_t done = 0;
    while (done < data.size()) {
        const io w = wait_for(fd, POLLOUT, stop_fd, timeout_ms);
        if (w != io::ok) return w;
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return io::error;
        }
        done += static_cast<size_t>(n);
    }
    return io::ok;
}

link_end end_of(io r, bool frame_started) {
    switch (r) {
        case io::stopped: return link_end::stopped;
        case io::closed: return frame_started ? link_end::bad_frame : link_end::peer_closed;
        case io::truncated:
        case io::timeout: return link_end::bad_frame;
        case io::ok:
        case io::error: break;
    }
    return link_end::io_error;
}

void say(const link_options& options, const std::string& line) {
    if (options.log) options.log(line);
}

// Runs a card call; the link must outlive any fault of the card.
template <typename F>
bool guarded(const link_options& options, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        say(options, std::string("card failed: ") + e.what());
    } catch (...) {
        say(options, "card failed");
    }
    return false;
}

std::vector<uint8_t> answer_apdu(card& c, std::span<const uint8_t> apdu,
                                 const link_options& options) {
    std::vector<uint8_t> answer;
    if (!guarded(options, [&] { answer = c.process(apdu); })) answer.clear();
    // A card answer that vpcd cannot carry, or no status word at all, becomes "no precise
    // diagnosis" rather than a cut or empty frame.
    if (answer.size() < 2 || answer.size() > vpcd_max_message) {
        say(options, "card answer of " + std::to_string(answer.size()) + " bytes replaced by 6F00");
        answer = {0x6F, 0x00};
    }
    return answer;
}

// vpcd's control messages are exactly one byte of a known value. A 1-byte APDU with one of
// these values cannot be told apart from them (see docs/token-os.md).
bool is_control(std::span<const uint8_t> message) {
    if (message.size() != 1) return false;
    switch (static_cast<vpcd_control>(message[0])) {
        case vpcd_control::power_off:
        case vpcd_control::power_on:
        case vpcd_control::reset:
        case vpcd_control::get_atr: return true;
    }
    return false;
}

int to_ms(std::chrono::milliseconds d) {
    return static_cast<int>(d.count());
}

}  // namespace

std::string_view to_string(link_end e) {
    switch (e) {
        case link_end::stopped: return "stopped";
        case link_end::peer_closed: return "closed by vpcd";
        case link_end::bad_frame: return "bad frame";
        case link_end::io_error: return "socket error";
    }
    return "?";
}

link_end serve_vpcd(int fd, card& c, int stop_fd, const link_options& options) {
    const int frame_ms = to_ms(options.frame_timeout);
    std::vector<uint8_t> message;
    message.reserve(vpcd_max_message);
    for (;;) {
        uint8_t header[2];
        io r = read_exact(fd, header, stop_fd, -1, frame_ms);
        if (r != io::ok) return end_of(r, false);
        const size_t length = static_cast<size_t>(header[0]) << 8 | header[1];
        if (length == 0) {
            say(options, "empty vpcd frame");
            return link_end::bad_frame;
        }
        message.resize(length);
        r = read_exact(fd, message, stop_fd, frame_ms, frame_ms);
        if (r != io::ok) return end_of(r, true);

        std::vector<uint8_t> answer;
        if (is_control(message)) {
            switch (static_cast<vpcd_control>(message[0])) {
                case vpcd_control::power_off: guarded(options, [&] { c.power_off(); }); continue;
                case vpcd_control::power_on: guarded(options, [&] { c.power_on(); }); continue;
                case vpcd_control::reset: guarded(options, [&] { c.reset(); }); continue;
                case vpcd_control::get_atr: guarded(options, [&] { answer = c.atr(); }); break;
            }
            if (answer.empty() || answer.size() > vpcd_max_message)
                return link_end::io_error;  // a card without an ATR cannot be played
        } else {
            // Any other message, a 1-byte one included, is an APDU that vpcd waits to see
            // answered: left unanswered, it would hold the reader for good.
            answer = answer_apdu(c, message, options);
        }

        std::vector<uint8_t> frame;
        frame.reserve(answer.size() + 2);
        frame.push_back(static_cast<uint8_t>(answer.size() >> 8));
        frame.push_back(static_cast<uint8_t>(answer.size() & 0xFF));
        frame.insert(frame.end(), answer.begin(), answer.end());
        r = write_all(fd, frame, stop_fd, frame_ms);
        if (r != io::ok) return end_of(r, true);
    }
}

void run_vpcd_link(card& c, int stop_fd, const link_options& options) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string where = "127.0.0.1:" + std::to_string(options.port);

    bool waiting_told = false;
    while (!stop_requested(stop_fd, 0)) {
        unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (s.get() < 0 ||
            ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            if (!waiting_told)
                say(options, "waiting for vpcd on " + where + " (" + std::strerror(errno) + ")");
            waiting_told = true;
            if (stop_requested(stop_fd, to_ms(options.retry))) break;
            continue;
        }
        waiting_told = false;
        const int one = 1;
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        say(options, "connected to vpcd on " + where);

        const link_end e = serve_vpcd(s.get(), c, stop_fd, options);
        // Whatever ended the connection, the card lost its reader: volatile state goes.
        guarded(options, [&] { c.power_off(); });
        if (e == link_end::stopped) break;
        say(options, "vpcd connection ended (" + std::string(to_string(e)) + "), reconnecting");
    }
}

}  // namespace halvesta::token
