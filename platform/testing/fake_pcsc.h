#pragma once
// A scriptable PC/SC layer for tests: readers that come and go, cards inserted, removed and
// reset, a service that stops and starts, blocking status-change waits that a cancel ends, and
// queues of results that the next calls of one kind return before doing anything.

#include "platform/pcsc_api.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace halvesta::platform::testing {

enum class pcsc_call {
    establish,
    release,
    list,
    connect,
    reconnect,
    disconnect,
    transmit,
    begin,
    end,
    status,
    get_status_change,
    cancel,
};

class fake_pcsc final : public pcsc_api {
public:
    using responder =
        std::function<std::vector<uint8_t>(const std::string& reader, std::span<const uint8_t>)>;

    // The scene. Reader names are unique; a new reader goes to the end of the PC/SC order.
    void add_reader(const std::string& name, bool with_card = false);
    void remove_reader(const std::string& name);
    void insert_card(const std::string& reader);
    void remove_card(const std::string& reader);
    void reset_card(const std::string& reader);  // open handles see SCARD_W_RESET_CARD
    void stop_service();                         // every call fails, waits end
    void start_service();                        // earlier contexts and handles stay dead
    void set_responder(responder r);             // default: 90 00 for every command
    static const std::vector<uint8_t>& token_atr();

    // The next calls of `call` return these results in turn; SCARD_S_SUCCESS in the queue lets
    // one call run normally.
    void script(pcsc_call call, std::vector<LONG> results);

    // What happened.
    int calls(pcsc_call call) const;
    size_t open_contexts() const;
    size_t open_cards() const;
    std::vector<std::vector<uint8_t>> commands() const;
    // Blocks until some thread waits in get_status_change (a stand-in for "the monitor is
    // watching"), or the time is up.
    bool wait_for_watcher(std::chrono::milliseconds limit) const;

    LONG establish_context(DWORD scope, SCARDCONTEXT* context) override;
    LONG release_context(SCARDCONTEXT context) override;
    LONG list_readers(SCARDCONTEXT context, char* readers, DWORD* length) override;
    LONG connect(SCARDCONTEXT context, const char* reader, DWORD share_mode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* active_protocol) override;
    LONG reconnect(SCARDHANDLE card, DWORD share_mode, DWORD protocols, DWORD initialization,
                   DWORD* active_protocol) override;
    LONG disconnect(SCARDHANDLE card, DWORD disposition) override;
    LONG transmit(SCARDHANDLE card, std::span<const uint8_t> command, uint8_t* answer,
                  DWORD* answer_length) override;
    LONG begin_transaction(SCARDHANDLE card) override;
    LONG end_transaction(SCARDHANDLE card, DWORD disposition) override;
    LONG status(SCARDHANDLE card, char* reader, DWORD* reader_length, DWORD* state, DWORD* protocol,
                uint8_t* atr, DWORD* atr_length) override;
    LONG get_status_change(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATE* states,
                           DWORD count) override;
    LONG cancel(SCARDCONTEXT context) override;

private:
    struct reader {
        std::string name;
        bool card = false;
        uint32_t event_count = 0;       // PC/SC's per-reader event counter
        uint64_t card_generation = 0;   // changes when a card leaves or arrives
        uint64_t reset_generation = 0;  // changes on every reset
    };
    struct context {
        uint64_t service_epoch = 0;
        int waiting = 0;
        bool cancel_requested = false;
    };
    struct card {
        SCARDCONTEXT context = 0;
        std::string reader;
        uint64_t service_epoch = 0;
        uint64_t card_generation = 0;
        uint64_t reset_generation = 0;
    };

    bool scripted(pcsc_call call, LONG* result);  // needs mutex_
    LONG check_context(SCARDCONTEXT context) const;
    LONG check_card(SCARDHANDLE handle, card** out);
    reader* find_reader(const std::string& name);
    bool update_states(SCARD_READERSTATE* states, DWORD count, size_t readers_at_start);
    void changed();  // needs mutex_; wakes waiters

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<reader> readers_;
    std::map<SCARDCONTEXT, context> contexts_;
    std::map<SCARDHANDLE, card> cards_;
    std::map<pcsc_call, std::deque<LONG>> scripts_;
    std::map<pcsc_call, int> calls_;
    std::vector<std::vector<uint8_t>> commands_;
    responder responder_;
    bool running_ = true;
    uint64_t service_epoch_ = 1;
    uint64_t generation_ = 0;
    SCARDCONTEXT next_context_ = 0x1000;
    SCARDHANDLE next_card_ = 0x5000;
    int watchers_ = 0;
};

}  // namespace halvesta::platform::testing
