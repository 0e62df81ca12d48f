// The card-removal watcher over a fake PC/SC layer: insertion and removal with the card's ATR,
// a stopped service reported as removals and watched again once it is back, a prompt stop;
// and the handler, which cleans the store only for a removed card of the accepted-card table.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "minidriver/notifier.h"
#include "platform/cert_store.h"
#include "platform/testing/fake_pcsc.h"

namespace halvesta::minidriver {
namespace {

using namespace std::chrono_literals;
using platform::testing::fake_pcsc;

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

TEST_F(watcher_test, a_stopped_service_reads_as_removal_and_is_watched_again) {
    card_watcher w(log_.handler());
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(log_.wait_for(1));
    ASSERT_TRUE(pcsc_.wait_for_watcher(5s));
    pcsc_.stop_service();
    const auto out = log_.wait_for(2);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->event, card_event::removed);
    EXPECT_EQ(out->atr, fake_pcsc::token_atr());
    pcsc_.start_service();
    const auto back = log_.wait_for(3);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->event, card_event::inserted);
    EXPECT_TRUE(w.running());
    w.stop();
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
        home_ = std::filesystem::temp_directory_path() / "halvesta-handler-test";
        std::filesystem::remove_all(home_);
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
        store_ = platform::cert_store::open_user_my(true);
        ASSERT_TRUE(store_);
        ASSERT_TRUE(store_->add("token", der_, platform::key_prov_info{"a", base_provider_name, 1, 1, 0}));
    }
    void TearDown() override {
        std::filesystem::remove_all(home_);
        unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::path home_;
    std::optional<platform::cert_store> store_;
    const std::vector<uint8_t> der_{0x30, 0x00};
};

TEST_F(handler_test, only_the_removal_of_an_accepted_card_cleans_the_store) {
    auto atr = fake_pcsc::token_atr();
    on_card_event(card_event::inserted, token_reader, {}, atr);
    on_card_event(card_event::ended, {}, {}, {});
    auto foreign = atr;
    foreign[16] ^= 0x01;
    on_card_event(card_event::removed, other_reader, {}, foreign);
    on_card_event(card_event::removed, other_reader, {}, {});
    EXPECT_TRUE(store_->certificate("token"));
    on_card_event(card_event::removed, token_reader, {}, atr);
    EXPECT_FALSE(store_->certificate("token"));
}

}  // namespace
}  // namespace halvesta::minidriver
