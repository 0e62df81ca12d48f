// Connecting with retries, transmitting with recovery, and folding exchanges into results.
#include "device/device_api.h"
#include "device/pcsc_context.h"
#include "tests/device/fake_stack.h"

namespace halvesta::device::testing {
namespace {

constexpr uint8_t health[] = {0x80, 0x05, 0x00, 0x00, 0x08};

class connection_test : public fake_stack {
protected:
    device_base* connected(const char* reader = token0) {
        device_base* d = nullptr;
        EXPECT_EQ(vexaapi_connect_device(reader, &d), 0u);
        return d;
    }
};

TEST_F(connection_test, ConnectRetries) {
    pcsc.add_reader(token0, true);
    struct row {
        const char* what;
        std::vector<LONG> script;  // results of the first connect attempts
        uint32_t result;
        int attempts;
        size_t pauses;
    };
    const std::vector<LONG> ten_removed(10, SCARD_W_REMOVED_CARD);
    const std::vector<LONG> ten_sharing(10, SCARD_E_SHARING_VIOLATION);
    const row rows[] = {
        {"card removed throughout", ten_removed, 0x80100069u, 10, 9},
        {"card back after three",
         {SCARD_W_REMOVED_CARD, SCARD_W_REMOVED_CARD, SCARD_W_REMOVED_CARD},
         0,
         4,
         3},
        {"unknown reader", {SCARD_E_UNKNOWN_READER}, 0x80100009u, 1, 0},
        {"other errors retried at once", ten_sharing, 0x8010000Bu, 10, 0},
        {"service stopped", {SCARD_E_SERVICE_STOPPED}, 0, 2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        release_kept_context();  // each row opens its own context
        sleeps.clear();
        const int before = pcsc.calls(pcsc_call::connect);
        const int contexts_before = pcsc.calls(pcsc_call::establish);
        pcsc.script(pcsc_call::connect, r.script);
        device_base* d = nullptr;
        EXPECT_EQ(vexaapi_connect_device(token0, &d), r.result);
        EXPECT_EQ(pcsc.calls(pcsc_call::connect) - before, r.attempts);
        EXPECT_EQ(sleeps, std::vector<uint32_t>(r.pauses, 1000));
        EXPECT_EQ(pcsc.open_contexts(), 1u) << "the device's, or kept for the next user";
        if (std::string(r.what) == "service stopped") {
            EXPECT_EQ(pcsc.calls(pcsc_call::establish) - contexts_before, 2);
        }
        if (d != nullptr) vexaapi_disconnect_device(d);
    }
}

TEST_F(connection_test, ConnectToAReaderPcscDoesNotKnowFailsAfterOneAttempt) {
    device_base* d = nullptr;
    EXPECT_EQ(vexaapi_connect_device("PylcorTessivar Token 09 00", &d), 0x80100009u);
    EXPECT_EQ(pcsc.calls(pcsc_call::connect), 1);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(pcsc.open_contexts(), 1u) << "kept for the next user";
    EXPECT_EQ(vexaapi_connect_device("", &d), 1u);
    EXPECT_EQ(vexaapi_connect_device(nullptr, &d), 1u);
}

// A context is costly to open (a round trip and a thread in the service): the one a
// disconnect gives back serves the next listing or connection, and one the service no longer
// knows is replaced. The device list's clear releases it.
TEST_F(connection_test, ContextsAreKeptForTheNextUserAndReplacedWhenLost) {
    pcsc.add_reader(token0, true);
    device_base* d = connected();
    ASSERT_EQ(vexaapi_disconnect_device(d), 0u);
    EXPECT_EQ(pcsc.open_cards(), 0u);
    EXPECT_EQ(pcsc.open_contexts(), 1u);
    const int opened = pcsc.calls(pcsc_call::establish);
    char names[max_enum_length];
    uint32_t length = sizeof names;
    EXPECT_EQ(vexaapi_enum_devices(reader_filter, names, &length), 0u);
    d = connected();
    EXPECT_EQ(pcsc.calls(pcsc_call::establish), opened) << "listing and connection reuse it";
    ASSERT_EQ(vexaapi_disconnect_device(d), 0u);

    pcsc.stop_service();
    pcsc.start_service();  // the kept context is dead now
    length = sizeof names;
    EXPECT_EQ(vexaapi_enum_devices(reader_filter, names, &length), 0u);
    EXPECT_GT(length, 1u) << "the listing replaced the dead context";
    release_kept_context();
    pcsc.stop_service();
    pcsc.start_service();
    d = connected();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(vexaapi_disconnect_device(d), 0u);
    pcsc.stop_service();
    pcsc.start_service();
    d = connected();
    EXPECT_NE(d, nullptr) << "the connection replaced the dead context";
    EXPECT_EQ(pcsc.open_contexts(), 1u);
    device_manager().clear();
    EXPECT_EQ(pcsc.open_contexts(), 0u);
}

TEST_F(connection_test, ConnectClearsSecureMessagingAndDropsOlderHandles) {
    pcsc.add_reader(token0, true);
    const secure_messaging_scope sm;
    EXPECT_EQ(vexaapi_secure_messaging(), 1);
    device_base* d = connected();
    EXPECT_EQ(vexaapi_secure_messaging(), 0);
    device_base* again = connected();
    EXPECT_EQ(again, d);  // same device, found by name
    EXPECT_EQ(pcsc.open_cards(), 1u);
    EXPECT_EQ(pcsc.open_contexts(), 1u);
}

TEST_F(connection_test, TransmitRecoversOnceAndResends) {
    pcsc.add_reader(token0, true);
    struct row {
        const char* what;
        std::vector<LONG> script;  // transmit results before the real one
        uint32_t result;
        int transmits;
        int reconnects;
    };
    const row rows[] = {
        {"reset card", {SCARD_W_RESET_CARD}, 0, 2, 1},
        {"reset twice: second failure returned",
         {SCARD_W_RESET_CARD, SCARD_W_RESET_CARD},
         0x80100068u,
         2,
         1},
        {"removed and back", {SCARD_W_REMOVED_CARD}, 0, 2, 1},
        {"other error: resent as it is", {SCARD_E_NOT_TRANSACTED}, 0, 2, 0},
        {"other error twice",
         {SCARD_E_NOT_TRANSACTED, SCARD_E_SHARING_VIOLATION},
         0x8010000Bu,
         2,
         0},
        {"service lost mid-exchange: new connection", {SCARD_F_COMM_ERROR}, 0, 2, 0},
    };
    device_base* d = connected();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const int t0 = pcsc.calls(pcsc_call::transmit);
        const int r0 = pcsc.calls(pcsc_call::reconnect);
        pcsc.script(pcsc_call::transmit, r.script);
        EXPECT_EQ(d->transmit(health), r.result);
        EXPECT_EQ(pcsc.calls(pcsc_call::transmit) - t0, r.transmits);
        EXPECT_EQ(pcsc.calls(pcsc_call::reconnect) - r0, r.reconnects);
    }
}

TEST_F(connection_test, RealResetAndRemovalOfTheCard) {
    pcsc.add_reader(token0, true);
    device_base* d = connected();
    pcsc.reset_card(token0);
    EXPECT_EQ(d->transmit(health), 0u);
    EXPECT_EQ(pcsc.calls(pcsc_call::reconnect), 1);

    pcsc.remove_card(token0);
    // The card is still out: reconnecting fails, and that failure is returned.
    EXPECT_EQ(d->transmit(health), platform::pcsc_code(SCARD_E_NO_SMARTCARD));
    pcsc.insert_card(token0);
    EXPECT_EQ(d->transmit(health), 0u);  // reconnected to the card that came back
}

// A reader driver that lost its card's link answers "not transacted" before the service has
// seen the reader empty: once it has, that failure is the card's removal; with the card still
// in, it stays what it was.
TEST_F(connection_test, BrokenLinkOfACardThatWentAwayIsItsRemoval) {
    pcsc.add_reader(token0, true);
    device_base* d = connected();
    pcsc.script(pcsc_call::transmit, {SCARD_E_NOT_TRANSACTED, SCARD_E_NOT_TRANSACTED});
    EXPECT_EQ(d->transmit(health), platform::pcsc_code(SCARD_E_NOT_TRANSACTED));
    pcsc.script(pcsc_call::transmit, {SCARD_E_NOT_TRANSACTED, SCARD_E_NOT_TRANSACTED});
    pcsc.remove_card(token0);
    EXPECT_EQ(d->transmit(health), platform::pcsc_code(SCARD_W_REMOVED_CARD));
}

TEST_F(connection_test, TransmitAfterAServiceRestartConnectsAfresh) {
    pcsc.add_reader(token0, true);
    device_base* d = connected();
    pcsc.stop_service();
    pcsc.start_service();
    EXPECT_EQ(d->transmit(health), 0u);  // old handles are dead: new context and connection
    EXPECT_EQ(pcsc.calls(pcsc_call::transmit), 2);
    EXPECT_EQ(pcsc.open_contexts(), 1u);
    EXPECT_EQ(pcsc.open_cards(), 1u);

    pcsc.stop_service();  // still down: the failure comes back and the handles are gone
    EXPECT_EQ(d->transmit(health), platform::pcsc_code(SCARD_E_NO_SERVICE));
    pcsc.start_service();
    EXPECT_EQ(pcsc.open_contexts(), 0u) << "a dead context is never kept";
    EXPECT_EQ(vexaapi_connect_device(token0, &d), 0u);
    EXPECT_EQ(d->transmit(health), 0u);
}

TEST_F(connection_test, ExchangeFoldsOutcomes) {
    pcsc.add_reader(token0, true);
    device_base* d = connected();
    struct row {
        const char* what;
        std::vector<uint8_t> answer;
        std::vector<LONG> transmit_script;
        size_t room;
        uint32_t result;
        size_t length_out;
    };
    const std::vector<uint8_t> health_answer = {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
    const row rows[] = {
        {"health status", health_answer, {}, 64, 0, 10},
        {"status word only", {0x6A, 0x82}, {}, 64, 0, 2},
        {"one byte", {0x90}, {}, 64, 2, 64},
        {"empty answer", {}, {}, 64, 2, 64},
        {"answer larger than the caller's buffer", health_answer, {}, 4, 2, 10},
        // A failed transmit passes its PC/SC code on, so that a card that went away can be told.
        {"transmit fails",
         health_answer,
         {SCARD_E_NOT_TRANSACTED, SCARD_E_NOT_TRANSACTED},
         64,
         platform::pcsc_code(SCARD_E_NOT_TRANSACTED),
         64},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        pcsc.set_responder([&](const std::string&, std::span<const uint8_t>) { return r.answer; });
        pcsc.script(pcsc_call::transmit, r.transmit_script);
        std::vector<uint8_t> out(64, 0xEE);
        size_t len = r.room;
        EXPECT_EQ(d->exchange(health, out.data(), &len), r.result);
        EXPECT_EQ(len, r.length_out);
        if (r.result == 0) {
            EXPECT_TRUE(std::equal(r.answer.begin(), r.answer.end(), out.begin()));
        }
        EXPECT_EQ(out[r.room == 4 ? 0 : 63], 0xEE);  // nothing written past what fits
    }
}

TEST_F(connection_test, CommandsLongerThanOneExchangeAreRefused) {
    pcsc.add_reader(token0, true);
    device_base* d = connected();
    std::vector<uint8_t> big(max_exchange + 1, 0);
    EXPECT_NE(d->transmit(big), 0u);
    EXPECT_EQ(pcsc.calls(pcsc_call::transmit), 0);
    big.pop_back();
    EXPECT_EQ(d->transmit(big), 0u);
}

TEST_F(connection_test, TransactionBeginsAgainAfterRecovery) {
    pcsc.add_reader(token0, true);
    device_base* d = connected();
    pcsc.script(pcsc_call::begin, {SCARD_W_RESET_CARD});
    EXPECT_EQ(d->begin_transaction(), 0u);
    EXPECT_EQ(pcsc.calls(pcsc_call::begin), 2);  // begun for real after the reconnect
    EXPECT_EQ(pcsc.calls(pcsc_call::reconnect), 1);
    EXPECT_EQ(d->end_transaction(), 0u);

    pcsc.remove_card(token0);
    EXPECT_EQ(d->begin_transaction(), platform::pcsc_code(SCARD_E_NO_SMARTCARD));
}

}  // namespace
}  // namespace halvesta::device::testing
