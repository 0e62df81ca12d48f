// The vpcd link against a scripted vpcd peer: framing, control bytes, card faults, broken
// frames, stop, and reconnection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "token/vpcd_link.h"

namespace halvesta::token {
namespace {

using bytes = std::vector<uint8_t>;

// Keeps a log of what the link asked of it and answers APDUs with a set answer.
class scripted_card final : public card {
public:
    bytes answer{0x90, 0x00};
    bool throw_on_apdu = false;
    std::vector<std::string> log;

    bytes atr() const override { return {0x3B, 0x00}; }
    void power_on() override { log.push_back("on"); }
    void power_off() override { log.push_back("off"); }
    void reset() override { log.push_back("reset"); }
    bytes process(std::span<const uint8_t> apdu) override {
        log.push_back("apdu " + std::to_string(apdu.size()) + " last " +
                      std::to_string(apdu.back()));
        if (throw_on_apdu) throw std::runtime_error("card fault");
        return answer;
    }
};

// Blocks until fd is readable; false after a generous guard so a broken link fails the test
// instead of hanging it.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
}

void send_raw(int fd, const bytes& data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
}

void send_frame(int fd, const bytes& message) {
    bytes frame{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    send_raw(fd, frame);
}

bool read_exact(int fd, uint8_t* out, size_t n) {
    for (size_t done = 0; done < n;) {
        if (!readable(fd)) return false;
        const ssize_t got = ::recv(fd, out + done, n - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bytes read_frame(int fd) {
    uint8_t header[2];
    if (!read_exact(fd, header, 2)) return {0xDE, 0xAD};  // no frame: matches no expected answer
    bytes message(static_cast<size_t>(header[0]) << 8 | header[1]);
    if (!read_exact(fd, message.data(), message.size())) return {0xDE, 0xAD};
    return message;
}

// A vpcd peer on one end of a socket pair, the link serving the other end in a thread.
class link_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[0];
        link_fd_ = fds[1];
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(stop_, 0);
    }
    void TearDown() override {
        if (served_.valid()) {
            stop();
            served_.wait();
        }
        for (int fd : {peer_, link_fd_, stop_})
            if (fd >= 0) ::close(fd);
    }
    void start(link_options options = {}) {
        served_ = std::async(std::launch::async, [this, options] {
            return serve_vpcd(link_fd_, card_, stop_, options);
        });
    }
    void stop() {
        const uint64_t one = 1;
        ASSERT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    link_end ended() {
        EXPECT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return served_.get();
    }
    bytes exchange(const bytes& message) {
        send_frame(peer_, message);
        return read_frame(peer_);
    }

    scripted_card card_;
    int peer_ = -1;
    int link_fd_ = -1;
    int stop_ = -1;
    std::future<link_end> served_;
};

TEST_F(link_fixture, ControlBytesAndApdus) {
    // Control bytes other than "get ATR" are not answered: the ATR frame that follows each of
    // them must be the next frame the peer reads. A 1-byte message of any other value is an
    // APDU: vpcd waits for its answer, and an unanswered one would hold the reader for good.
    struct row {
        bytes message;
        bytes answer;  // empty: no answer expected
    };
    const row rows[] = {
        {{0x04}, {0x3B, 0x00}},
        {{0x01}, {}},
        {{0x00}, {}},
        {{0x02}, {}},
        {{0x03}, {0x90, 0x00}},
        {{0x07}, {0x90, 0x00}},
        {{0xFF}, {0x90, 0x00}},
        {{0x80, 0x05, 0x00, 0x00, 0x08}, {0x90, 0x00}},
        {{0x00, 0xA4}, {0x90, 0x00}},  // two bytes are an APDU, whatever the card makes of it
    };
    start();
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.message));
        if (r.answer.empty())
            send_frame(peer_, r.message);
        else
            EXPECT_EQ(exchange(r.message), r.answer);
        EXPECT_EQ(exchange({0x04}), (bytes{0x3B, 0x00}));
    }
    EXPECT_EQ(card_.log,
              (std::vector<std::string>{"on", "off", "reset", "apdu 1 last 3", "apdu 1 last 7",
                                        "apdu 1 last 255", "apdu 5 last 8", "apdu 2 last 164"}));
    stop();
    EXPECT_EQ(ended(), link_end::stopped);
}

TEST_F(link_fixture, LargestFramesPassAndUncarriableAnswersBecome6F00) {
    start();
    bytes apdu(vpcd_max_message, 0x11);
    apdu.back() = 0x42;
    struct row {
        size_t answer_size;
        bool throws;
        size_t expected_size;
    };
    const row rows[] = {
        {vpcd_max_message, false, vpcd_max_message},  // the largest answer vpcd can carry
        {vpcd_max_message + 1, false, 2},             // too big for the length field
        {0, false, 2},                                // no status word
        {1, false, 2},
        {2, true, 2},  // the card throws
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer_size);
        card_.answer.assign(r.answer_size, 0x90);
        card_.throw_on_apdu = r.throws;
        const bytes answer = exchange(apdu);
        ASSERT_EQ(answer.size(), r.expected_size);
        if (r.expected_size == 2) {
            EXPECT_EQ(answer, (bytes{0x6F, 0x00}));
        }
    }
    EXPECT_EQ(card_.log.front(), "apdu 65535 last 66");
}

TEST_F(link_fixture, BrokenOrClosedConnectionsEndTheLink) {
    struct row {
        const char* what;
        bytes sent;  // then the peer closes
        link_end expected;
    };
    const row rows[] = {
        {"closed between frames", {}, link_end::peer_closed},
        {"closed after a complete frame", {0x00, 0x01, 0x01}, link_end::peer_closed},
        {"closed inside the length", {0x00}, link_end::bad_frame},
        {"closed inside the message", {0x00, 0x05, 0x80, 0x05, 0x00}, link_end::bad_frame},
        {"zero length", {0x00, 0x00}, link_end::bad_frame},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        start();
        if (!r.sent.empty()) send_raw(peer_, r.sent);
        ::shutdown(peer_, SHUT_WR);
        EXPECT_EQ(ended(), r.expected);
    }
}

TEST_F(link_fixture, StalledFrameIsDropped) {
    link_options options;
    options.frame_timeout = std::chrono::milliseconds(20);
    start(options);
    send_raw(peer_, {0x00, 0x05, 0x80});  // and nothing more, connection kept open
    EXPECT_EQ(ended(), link_end::bad_frame);
}

TEST_F(link_fixture, StopEndsAnIdleLink) {
    start();
    EXPECT_EQ(exchange({0x04}), (bytes{0x3B, 0x00}));
    stop();
    EXPECT_EQ(ended(), link_end::stopped);
}

// The link connects to a port that refuses at first, and again after vpcd drops it.
TEST(vpcd_link_reconnect, RetriesUntilListeningAndAfterEveryDrop) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Bound but not listening yet: connections are refused.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);

    scripted_card card;
    link_options options;
    options.port = ntohs(addr.sin_port);
    options.retry = std::chrono::milliseconds(5);
    std::promise<void> refused;
    std::atomic<bool> told{false};
    options.log = [&](std::string_view line) {
        if (line.starts_with("waiting for vpcd") && !told.exchange(true)) refused.set_value();
    };
    std::thread link([&] { run_vpcd_link(card, stop, options); });

    ASSERT_EQ(refused.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(::listen(server, 1), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(readable(server));
        const int conn = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0);
        send_frame(conn, {0x04});
        EXPECT_EQ(read_frame(conn), (bytes{0x3B, 0x00}));
        ::close(conn);  // vpcd goes away; the link must come back
    }
    ASSERT_TRUE(readable(server));
    const uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    link.join();
    // Each lost connection powered the card off.
    EXPECT_GE(card.log.size(), 2u);
    for (const auto& event : card.log) EXPECT_EQ(event, "off");
    ::close(server);
    ::close(stop);
}

}  // namespace
}  // namespace halvesta::token
