// The card-removal watcher over a fake PC/SC layer: insertion and removal with the card's ATR,
// a missing or stopped service ends the watcher (removals reported first) until a start, a
// lost wait while the service runs watched again, a prompt stop;
// and the handler, which takes the base provider's certificates out of the user's certificate
// store (NSS) only for a removed card of the accepted-card table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/notifier.h"
#include "platform/cert_store.h"
#include "platform/testing/fake_pcsc.h"
#include "tests/platform/test_certificate.h"

namespace halvesta::minidriver {
namespace {

using namespace std::chrono_literals;
using platform::testing::fake_pcsc;
using platform::testing::pcsc_call;

constexpr const char* token_reader = "PylcorTessivar Token 00 00";
constexpr const char* other_reader = "Ordinary Reader 00 00";

struct seen {
    card_event event;
    std::string reader;
    std::vector<uint8_t> atr;
};

class event_log {
public:
    card_event_handler handler() {
        return [this](card_event e, const std::string& reader, const std::string&,
                      std::span<const uint8_t> atr) {
            std::lock_guard lock(mutex_);
            events_.push_back({e, reader, {atr.begin(), atr.end()}});
            cv_.notify_all();
        };
    }
    // Waits for the n-th event (1-based) and returns it.
    std::optional<seen> wait_for(size_t n) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; })) return std::nullopt;
        return events_[n - 1];
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<seen> events_;
};

class watcher_test : public ::testing::Test {
protected:
    watcher_test() : override_(pcsc_) {
        pcsc_.add_reader(token_reader, true);
        pcsc_.add_reader(other_reader, false);
    }
    fake_pcsc pcsc_;
    platform::pcsc_override override_;
    event_log log_;
};

TEST_F(watcher_test, insertion_and_removal_carry_the_atr) {
    card_watcher w(log_.handler());
    ASSERT_TRUE(w.start());
    EXPECT_FALSE(w.start());  // one thread at a time
    const auto in = log_.wait_for(1);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->event, card_event::inserted);
    EXPECT_EQ(in->reader, token_reader);
    EXPECT_EQ(in->atr, fake_pcsc::token_atr());
    ASSERT_TRUE(pcsc_.wait_for_watcher(5s));
    pcsc_.remove_card(token_reader);
    const auto out = log_.wait_for(2);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->event, card_event::removed);
    EXPECT_EQ(out->reader, token_reader);
    EXPECT_EQ(out->atr, fake_pcsc::token_atr());  // kept from the insertion
    pcsc_.insert_card(other_reader);
    const auto other = log_.wait_for(3);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->event, card_event::inserted);
    EXPECT_EQ(other->reader, other_reader);
    const auto begin = std::chrono::steady_clock::now();
    w.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(w.running());
    EXPECT_EQ(pcsc_.open_contexts(), 0u);
}

// Waits until the watcher's thread has ended.
bool ends(const card_watcher& w) {
    for (int i = 0; i < 500 && w.running(); ++i) std::this_thread::sleep_for(10ms);
    return !w.running();
}

// Without a service the watcher ends at once (one attempt, no retry loop), as it ends when the
// service it watched stops and is not back; a start (CardAcquireContext's) watches again once
// the service is there. A lost wait while the service still runs is watched again at once.
TEST(watcher, a_missing_or_stopped_service_ends_the_watcher_until_it_is_started_again) {
    using ev = card_event;
    struct row {
        const char* name;
        std::function<void(fake_pcsc&)> before_start;
        std::function<void(fake_pcsc&)> after_first_event;
        std::vector<ev> events;  // up to the watcher's end, or to the card seen again
        bool ends;
        int contexts;  // establish calls up to then
    };
    const std::vector<row> rows = {
        {"no service at start",
         [](fake_pcsc& p) { p.stop_service(); },
         nullptr,
         {ev::ended},
         true,
         1},
        {"service stops while watched",
         nullptr,
         [](fake_pcsc& p) { p.stop_service(); },
         {ev::inserted, ev::removed, ev::ended},
         true,
         2},
        {"one lost wait, service still there",
         [](fake_pcsc& p) {
             p.script(pcsc_call::get_status_change, {SCARD_S_SUCCESS, SCARD_F_COMM_ERROR});
         },
         nullptr,
         {ev::inserted, ev::removed, ev::inserted},
         false,
         2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_pcsc pcsc;
        pcsc.add_reader(token_reader, true);
        platform::pcsc_override use(pcsc);
        event_log log;
        if (r.before_start) r.before_start(pcsc);
        card_watcher w(log.handler());
        ASSERT_TRUE(w.start());
        ASSERT_TRUE(log.wait_for(1));
        if (r.after_first_event) {
            ASSERT_TRUE(pcsc.wait_for_watcher(5s));
            r.after_first_event(pcsc);
        }
        for (size_t i = 0; i < r.events.size(); ++i) {
            const auto e = log.wait_for(i + 1);
            ASSERT_TRUE(e) << i;
            EXPECT_EQ(e->event, r.events[i]) << i;
            if (e->event == ev::removed) {
                EXPECT_EQ(e->atr, fake_pcsc::token_atr());
            }
        }
        if (r.ends) {
            ASSERT_TRUE(ends(w));
            EXPECT_EQ(log.count(), r.events.size()) << "nothing after the end";
            EXPECT_EQ(pcsc.calls(pcsc_call::establish), r.contexts) << "no retries";
            EXPECT_EQ(pcsc.open_contexts(), 0u);
            // The service back, a start (as CardAcquireContext makes) watches again.
            pcsc.start_service();
            ASSERT_TRUE(w.start());
            const auto again = log.wait_for(r.events.size() + 1);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->event, ev::inserted);
        } else {
            EXPECT_TRUE(w.running());
            EXPECT_EQ(pcsc.calls(pcsc_call::establish), r.contexts);
        }
        w.stop();
        EXPECT_EQ(pcsc.open_contexts(), 0u);
    }
}

TEST_F(watcher_test, start_needs_a_handler_and_restarts_after_stop) {
    card_watcher none(nullptr);
    EXPECT_FALSE(none.start());
    card_watcher w(log_.handler());
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(log_.wait_for(1));
    w.stop();
    ASSERT_TRUE(w.start());
    const auto again = log_.wait_for(2);  // the card in the reader is reported again
    ASSERT_TRUE(again);
    EXPECT_EQ(again->event, card_event::inserted);
}

class handler_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvesta-handler-test-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        setenv("HALVESTA_NSSDB", dir_.c_str(), 1);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        unsetenv("HALVESTA_NSSDB");
    }
    std::optional<platform::cert_store> store_with(std::initializer_list<const char*> providers) {
        auto store = platform::cert_store::open_user(true);
        int n = 0;
        for (const char* provider : providers) {
            const std::string container = "c" + std::to_string(n++);
            if (!store || !store->add_user_certificate(
                              provider, container, 1,
                              halvesta::testing::make_certificate("user " + container, false)))
                return std::nullopt;
        }
        return store;
    }
    std::filesystem::path dir_;
};

TEST_F(handler_test, only_the_removal_of_an_accepted_card_cleans_the_store) {
    const auto store = store_with({base_provider_name});
    ASSERT_TRUE(store);
    const std::string ours = platform::cert_store::user_nickname(base_provider_name, "c0", 1);
    auto atr = fake_pcsc::token_atr();
    on_card_event(card_event::inserted, token_reader, {}, atr);
    on_card_event(card_event::ended, {}, {}, {});
    auto foreign = atr;
    foreign[16] ^= 0x01;
    on_card_event(card_event::removed, other_reader, {}, foreign);
    on_card_event(card_event::removed, other_reader, {}, {});
    EXPECT_TRUE(store->certificate(ours));
    on_card_event(card_event::removed, token_reader, {}, atr);
    EXPECT_FALSE(store->certificate(ours));
}

TEST_F(handler_test, clean_up_takes_only_the_base_providers_certificates) {
    auto store = store_with({base_provider_name, base_provider_name,
                             "microsoft base smart card crypto provider", "Other Provider"});
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add_ca_certificate(halvesta::testing::make_certificate("A CA", true)));
    EXPECT_EQ(remove_base_provider_certificates(), 2u);
    EXPECT_EQ(store->nicknames().size(), 3u);
    EXPECT_EQ(remove_base_provider_certificates(), 0u);
}

TEST_F(handler_test, clean_up_without_a_store_does_nothing) {
    EXPECT_EQ(remove_base_provider_certificates(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_));
}

}  // namespace
}  // namespace halvesta::minidriver
