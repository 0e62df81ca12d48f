// The token list over in-process tokens: recognition, slot ids, hot-plug update, the slot
// event queue, token information and C_InitToken.
#include "pkcs11/slots/token_mgr.h"
#include "device/secure_messaging.h"
#include "pkcs11/slots/token_format.h"
#include "pkcs11/text_field.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

namespace halvesta::pkcs11::test {
namespace {

// Takes events until take_event answers no_event, so the vector is the whole queue in taking order
// and the queue is left empty; each check that follows then sees only the events of its own
// update.
std::vector<int32_t> drain(pkcs11_token_mgr& mgr) {
    std::vector<int32_t> events;
    for (int32_t e = mgr.take_event(); e != no_event; e = mgr.take_event()) events.push_back(e);
    return events;
}

// Pairs each token's reader name with its slot id in the order tokens().for_each visits them, so
// the tests check list order as well as ids.
std::vector<std::pair<std::string, int32_t>> slots(const pkcs11_token_mgr& mgr) {
    std::vector<std::pair<std::string, int32_t>> out;
    mgr.tokens().for_each(
        [&](const pkcs11_token& t) { out.emplace_back(t.reader_name(), t.slot_id()); });
    return out;
}

// Copies exactly n bytes and stops at no terminator, so fixed-width blank-padded fields are
// compared with their trailing spaces.
std::string field(const CK_UTF8CHAR* bytes, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

using TokenList = card_bench;

// One hot-plug round: the readers to leave holding a card, then what the token list and the event
// queue must show after the update.
struct plug_step {
    std::vector<std::string> readers;                     // holding a card after the step
    std::vector<std::pair<std::string, int32_t>> tokens;  // in list order
    std::vector<int32_t> events;                          // in queue order
};

// Slot ids are the lowest free ones, reused after a removal, stable while a token stays.
TEST_F(TokenList, HotPlugUpdateFollowsTheReaders) {
    // Trace: A takes 0; B takes the lowest free id, 1; removing A frees 0 and queues it while B
    // keeps 1; C then takes the freed 0 but is listed after B, so new tokens go to the end of the
    // list whatever their id; removing both queues 1 then 0 in list order; D, E and F take 0, 1
    // and 2.
    const std::vector<plug_step> steps = {
        {{"A"}, {{"A", 0}}, {0}}, {{"A", "B"}, {{"A", 0}, {"B", 1}}, {1}},
        {{"B"}, {{"B", 1}}, {0}}, {{"B", "C"}, {{"B", 1}, {"C", 0}}, {0}},
        {{}, {}, {1, 0}},         {{"D", "E", "F"}, {{"D", 0}, {"E", 1}, {"F", 2}}, {0, 1, 2}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const std::set<std::string> want(steps[i].readers.begin(), steps[i].readers.end());
        // Iterates over a copy because unplug changes listed during the loop.
        for (const std::string& r : std::vector<std::string>(listed)) {
            if (!want.contains(r)) unplug(r);
        }
        // Plugs only readers that are not already listed, so a reader that stays is not plugged
        // twice and its token keeps its slot.
        for (const std::string& r : steps[i].readers) {
            if (std::find(listed.begin(), listed.end(), r) == listed.end()) plug(r);
        }
        // hot_plug answers 0 on success; asserting stops the step before stale list contents are
        // compared.
        ASSERT_EQ(hot_plug(), 0u);
        EXPECT_EQ(slots(core.token_mgr()), steps[i].tokens);
        EXPECT_EQ(drain(core.token_mgr()), steps[i].events);
    }
}

// A card without the maker mark in "cardid" (here a blank card) never becomes a token, and
// does not keep the token in a later reader out of the list.
TEST_F(TokenList, CardsThatAreNotOursAreSkipped) {
    // The second argument gives reader0 the blank card the comment above describes; reader1 comes
    // after it in reader order.
    plug(reader0, true);
    plug(reader1);
    ASSERT_EQ(hot_plug(), 0u);
    EXPECT_EQ(slots(core.token_mgr()),
              (std::vector<std::pair<std::string, int32_t>>{{reader1, 0}}));
    // Only slot 0 is queued: the skipped card adds no event and takes no slot id, so reader1 gets
    // 0.
    EXPECT_EQ(drain(core.token_mgr()), std::vector<int32_t>{0});
    CK_ULONG count = 0;
    // CK_TRUE counts only slots that hold a token, and a null list asks for the count alone.
    ASSERT_EQ(get_slot_list(core.token_mgr(), core.port(), CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(TokenList, FailedEnumerationChangesNothing) {
    plug("A");
    plug("B");
    ASSERT_EQ(hot_plug(), 0u);
    // Empties the queue so the last check sees only what the failed update queued.
    drain(core.token_mgr());
    // The port now lists no readers and returns an error code; had the update gone ahead on the
    // empty list, A and B would have been removed and two events queued.
    port.set_readers({}, 0x8010001Du);
    EXPECT_EQ(hot_plug(), 0x8010001Du);
    EXPECT_EQ(slots(core.token_mgr()),
              (std::vector<std::pair<std::string, int32_t>>{{"A", 0}, {"B", 1}}));
    EXPECT_EQ(core.token_mgr().take_event(), no_event);
}

// Eleven pushes: the second 5 is dropped while 5 is still queued, then 0 to 4, 6 and 7 fill the
// eight entries, and 8 and 9 find the queue full and are lost.
TEST(TokenMgr, EventQueueKeepsTheFirstEightDistinctSlots) {
    pkcs11_token_mgr mgr;
    EXPECT_EQ(mgr.take_event(), no_event);
    for (int32_t slot : {5, 5, 0, 1, 2, 3, 4, 6, 7, 8, 9}) mgr.push_event(slot);
    EXPECT_EQ(drain(mgr), (std::vector<int32_t>{5, 0, 1, 2, 3, 4, 6, 7}));
    // A freed entry takes the next event, so entry order is the taking order.
    mgr.push_event(1);
    mgr.push_event(2);
    EXPECT_EQ(mgr.take_event(), 1);
    // The 3 goes into the entry freed by taking 1, which sits ahead of the entry holding 2, so the
    // drain below gives 3 then 2 rather than first-in order.
    mgr.push_event(3);
    EXPECT_EQ(drain(mgr), (std::vector<int32_t>{3, 2}));
}

// Slots 0 to 3 are always listed with CK_FALSE, token or not, so the full list has four ids before
// any card is plugged.
TEST_F(TokenList, SlotListAndSlotInfo) {
    CK_ULONG count = 0;
    ASSERT_EQ(get_slot_list(core.token_mgr(), core.port(), CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    std::array<CK_SLOT_ID, 4> list{9, 9, 9, 9};
    // Room for three of four ids gives CKR_BUFFER_TOO_SMALL and sets count to the four needed,
    // which the next call then uses.
    count = 3;
    EXPECT_EQ(get_slot_list(core.token_mgr(), core.port(), CK_FALSE, list.data(), &count),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(get_slot_list(core.token_mgr(), core.port(), CK_FALSE, list.data(), &count), CKR_OK);
    EXPECT_EQ(list, (std::array<CK_SLOT_ID, 4>{0, 1, 2, 3}));
    // A null count pointer is refused even when a list buffer is given.
    EXPECT_EQ(get_slot_list(core.token_mgr(), core.port(), CK_FALSE, list.data(), nullptr),
              CKR_ARGUMENTS_BAD);
    std::array<CK_SLOT_ID, 8> larger{};
    larger.fill(9);
    // With room for eight, count comes back as the four ids written and larger[4] keeps its 9, so
    // nothing is written past them.
    count = larger.size();
    ASSERT_EQ(get_slot_list(core.token_mgr(), core.port(), CK_FALSE, larger.data(), &count),
              CKR_OK);
    EXPECT_EQ(count, 4u) << "a larger buffer gets the count of the ids written";
    EXPECT_EQ(larger[4], 9u);
    // With a null list the incoming 99 is ignored and replaced by the number of ids.
    count = 99;
    ASSERT_EQ(get_slot_list(core.token_mgr(), core.port(), CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 4u);

    plug(reader0);
    ASSERT_EQ(hot_plug(), 0u);
    // With one token present, room for zero ids is too small and count reports the one needed.
    count = 0;
    EXPECT_EQ(get_slot_list(core.token_mgr(), core.port(), CK_TRUE, list.data(), &count),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);

    CK_SLOT_INFO info{};
    // Slot 2 is a fixed slot without a token: it still gets a description padded to 64 bytes, the
    // manufacturer padded to 32, firmware 3.12 and flags without CKF_TOKEN_PRESENT.
    ASSERT_EQ(get_slot_info(core.token_mgr(), 2, &info), CKR_OK);
    EXPECT_EQ(field(info.slotDescription, 64), std::string("Virtual Slot 2").append(50, ' '));
    EXPECT_EQ(field(info.manufacturerID, 32), std::string("Quorvex").append(25, ' '));
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(info.firmwareVersion.major, 3);
    EXPECT_EQ(info.firmwareVersion.minor, 12);
    // Slot 0 holds reader0's token, which adds CKF_TOKEN_PRESENT to the same flags.
    ASSERT_EQ(get_slot_info(core.token_mgr(), 0, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    EXPECT_EQ(get_slot_info(core.token_mgr(), 0, nullptr), CKR_ARGUMENTS_BAD);
}

// A factory token is ours but not initialized; its serial number is the card identifier.
// After C_InitToken it reports the label, the memory and the PIN state of the token.
TEST_F(TokenList, TokenInfoFollowsTheToken) {
    plug(reader0);
    ASSERT_EQ(hot_plug(), 0u);
    CK_TOKEN_INFO info{};
    // Slot 1 is a fixed slot with no token, so the answer is CKR_TOKEN_NOT_PRESENT, not an invalid
    // slot.
    EXPECT_EQ(get_token_info(core.token_mgr(), 1, &info), CKR_TOKEN_NOT_PRESENT);
    ASSERT_EQ(get_token_info(core.token_mgr(), 0, &info), CKR_OK);
    // Sends a command straight to the bench card, bypassing the token list; the 16 bytes at offset
    // 96 of its 130-byte reply are what the serial number must equal.
    const std::vector<uint8_t> block =
        cards.at(reader0)->process(std::vector<uint8_t>{0x00, 0xCA, 0x01, 0x01, 0x00});
    ASSERT_EQ(block.size(), 130u);
    const std::string card_id(block.begin() + 96, block.begin() + 112);
    EXPECT_EQ(field(info.serialNumber, 16), card_id);
    EXPECT_EQ(field(info.manufacturerID, 32), std::string("Quorvex").append(25, ' '));
    // The factory token lacks CKF_TOKEN_INITIALIZED and CKF_USER_PIN_INITIALIZED, which the
    // initialised check below adds.
    EXPECT_EQ(info.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS);
    EXPECT_EQ(info.ulTotalPublicMemory, 0x20000u);
    // Free memory is strictly below the total, so a factory card already has some in use.
    EXPECT_LT(info.ulFreePublicMemory, 0x20000u);
    EXPECT_EQ(info.ulMinPinLen, 8u);
    EXPECT_EQ(info.ulMaxPinLen, 32u);

    initialise(0, "so-secret-1", "user-pin-1");
    ASSERT_EQ(get_token_info(core.token_mgr(), 0, &info), CKR_OK);
    EXPECT_EQ(field(info.label, 32), std::string("bench").append(27, ' '));
    EXPECT_EQ(field(info.serialNumber, 16), card_id) << "formatting keeps the card identifier";
    // CKF_USER_PIN_TO_BE_CHANGED is masked out so the check holds whether or not initialisation
    // sets it.
    EXPECT_EQ(info.flags & ~CKF_USER_PIN_TO_BE_CHANGED,
              CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS | CKF_TOKEN_INITIALIZED |
                  CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(verified_pins(reader0), 0) << "nobody stays verified after initialisation";
}

// Order of refusals: a fixed slot without a token, then an open session before any command reaches
// the card, then a PIN below 8 characters, then a wrong SO PIN once the token is initialised.
TEST_F(TokenList, InitTokenChecks) {
    plug(reader0);
    ASSERT_EQ(hot_plug(), 0u);
    std::string pin = "so-secret-1";
    std::string label(32, ' ');
    EXPECT_EQ(init_token(core.token_mgr(), 3, card_bench::pin_ptr(pin), pin.size(),
                         card_bench::pin_ptr(label)),
              CKR_TOKEN_NOT_PRESENT);
    const CK_SESSION_HANDLE h = open(0, false);
    // The command count taken here shows that the CKR_SESSION_EXISTS refusal sends nothing to the
    // card.
    const std::size_t sent = pcsc.commands().size();
    EXPECT_EQ(init_token(core.token_mgr(), 0, card_bench::pin_ptr(pin), pin.size(),
                         card_bench::pin_ptr(label)),
              CKR_SESSION_EXISTS);
    EXPECT_EQ(pcsc.commands().size(), sent) << "the token is not touched";
    ASSERT_EQ(close_session(core.lists(), h), CKR_OK);

    // Seven characters, one below the ulMinPinLen of 8 reported above.
    std::string short_pin = "1234567";
    EXPECT_EQ(init_token(core.token_mgr(), 0, card_bench::pin_ptr(short_pin), short_pin.size(),
                         card_bench::pin_ptr(label)),
              CKR_PIN_LEN_RANGE);
    // The token is initialised with the same SO PIN, so the wrong one below is checked against it
    // and the right one formats again.
    initialise(0, pin, "user-pin-1");
    std::string wrong = "so-secret-2";
    EXPECT_EQ(init_token(core.token_mgr(), 0, card_bench::pin_ptr(wrong), wrong.size(),
                         card_bench::pin_ptr(label)),
              CKR_PIN_INCORRECT)
        << "an initialized token asks for its SO PIN";
    EXPECT_EQ(init_token(core.token_mgr(), 0, card_bench::pin_ptr(pin), pin.size(),
                         card_bench::pin_ptr(label)),
              CKR_OK);
}

// A slot id the caller gives: its token when one holds it; a fixed slot (0 to 3) without a
// token is there but empty; any other id is not a slot. Every slot function agrees.
TEST_F(TokenList, SlotIdsWithoutATokenAreEmptyOrInvalid) {
    // The five readers get slots 0 to 4; removing B and D frees 1 and 3, and slot 4 keeps its
    // token although it lies past the fixed range.
    for (const char* r : {"A", "B", "C", "D", "E"}) plug(r);
    ASSERT_EQ(hot_plug(), 0u);
    unplug("B");
    unplug("D");
    ASSERT_EQ(hot_plug(), 0u);  // tokens in slots 0, 2 and 4
    std::string pin = "so-secret-1";
    std::string label(32, ' ');
    using slot_call = std::function<CK_RV(CK_SLOT_ID)>;
    // Each call's result is mapped so that CKR_OK means a token was found and
    // CKR_TOKEN_NOT_PRESENT means an empty fixed slot, letting one table serve all six.
    const std::vector<std::pair<std::string, slot_call>> calls = {
        {"C_GetTokenInfo",
         [&](CK_SLOT_ID s) {
             CK_TOKEN_INFO info{};
             return get_token_info(core.token_mgr(), s, &info);
         }},
        {"C_GetMechanismList",
         [&](CK_SLOT_ID s) {
             CK_ULONG n = 0;
             return get_mechanism_list(core.token_mgr(), s, nullptr, &n);
         }},
        {"C_GetMechanismInfo",
         [&](CK_SLOT_ID s) {
             CK_MECHANISM_INFO info{};
             return get_mechanism_info(core.token_mgr(), s, CKM_SHA256, &info);
         }},
        {"C_OpenSession",
         [&](CK_SLOT_ID s) {
             CK_SESSION_HANDLE h = 0;
             const CK_RV rv =
                 open_session(core.lists(), s, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
             // Closing at once matters: an open session would make the C_InitToken case answer
             // CKR_SESSION_EXISTS instead of reaching the PIN length check.
             if (rv == CKR_OK) close_session(core.lists(), h);
             return rv;
         }},
        {"C_InitToken",
         [&](CK_SLOT_ID s) {
             std::string short_pin = "1234567";  // refused after the slot is found
             const CK_RV rv = init_token(core.token_mgr(), s, pin_ptr(short_pin), short_pin.size(),
                                         pin_ptr(label));
             // CKR_PIN_LEN_RANGE shows the slot and its token were found, and the short PIN keeps
             // the token from being formatted.
             return rv == CKR_PIN_LEN_RANGE ? CKR_OK : rv;
         }},
        {"C_GetSlotInfo",
         [&](CK_SLOT_ID s) {
             CK_SLOT_INFO info{};
             const CK_RV rv = get_slot_info(core.token_mgr(), s, &info);
             // C_GetSlotInfo answers CKR_OK for an empty fixed slot, so the missing
             // CKF_TOKEN_PRESENT flag is turned into CKR_TOKEN_NOT_PRESENT to fit the table.
             const bool present = (info.flags & CKF_TOKEN_PRESENT) != 0;
             return rv == CKR_OK && !present ? CKR_TOKEN_NOT_PRESENT : rv;
         }},
    };
    // The largest CK_SLOT_ID value is included among the invalid ids.
    const std::vector<std::pair<CK_SLOT_ID, CK_RV>> slot_cases = {
        {0, CKR_OK},
        {1, CKR_TOKEN_NOT_PRESENT},
        {2, CKR_OK},
        {3, CKR_TOKEN_NOT_PRESENT},
        {4, CKR_OK},
        {5, CKR_SLOT_ID_INVALID},
        {99, CKR_SLOT_ID_INVALID},
        {~CK_SLOT_ID{0}, CKR_SLOT_ID_INVALID},
    };
    for (const auto& [name, call] : calls) {
        for (const auto& [slot, expected] : slot_cases) {
            SCOPED_TRACE(name + " slot " + std::to_string(slot));
            EXPECT_EQ(call(slot), expected);
        }
    }
}

// The PIN lengths of a format record are checked before anything is sent to the token.
TEST_F(TokenList, FormatRecordPinLengths) {
    plug(reader0);
    ASSERT_EQ(hot_plug(), 0u);
    // The record is zero-filled, so a PIN shorter than its field ends at the first zero byte; the
    // 32-character PINs fill the field with no terminator and are still accepted.
    struct pin_case {
        std::string so, user;
        CK_RV expected;
    };
    const std::vector<pin_case> cases = {
        {"12345678", "1234567", CKR_PIN_LEN_RANGE},
        {"1234567", "12345678", CKR_PIN_LEN_RANGE},
        {"", "12345678", CKR_PIN_LEN_RANGE},
        {std::string(32, 'a'), std::string(32, 'b'), CKR_OK},
    };
    for (const pin_case& c : cases) {
        SCOPED_TRACE(c.so + " / " + c.user);
        M_FORMAT_PARAMS record{};
        std::memcpy(record.soPin, c.so.data(), c.so.size());
        std::memcpy(record.userPin, c.user.data(), c.user.size());
        EXPECT_EQ(check_format_record(record), c.expected);
        // A refused record is also passed to format_token, and the unchanged command count shows
        // the length check comes first.
        if (c.expected != CKR_OK) {
            const std::size_t sent = pcsc.commands().size();
            EXPECT_EQ(format_token(token(0), record), c.expected);
            EXPECT_EQ(pcsc.commands().size(), sent);
        }
    }
}

// Formatting switches the process-wide secure-messaging flag on for its protected steps; a
// token that fails any step, protected ones included, never leaves it on.
TEST_F(TokenList, FormattingNeverLeavesSecureMessagingOn) {
    struct failing_step {
        std::string name;
        uint8_t ins;     // the command that fails with 6A84
        int occurrence;  // its n-th use in the formatting (1 = first)
        bool formatted;  // the token has been formatted before
        CK_RV expected;
    };
    // The last row can never fail: its occurrence is 0 and the counter reaches 1 on its first
    // increment, so every command passes through.
    const std::vector<failing_step> steps = {
        {"root directory", 0x42, 1, false, CKR_DEVICE_MEMORY},
        {"user PIN", 0x31, 2, false, CKR_DEVICE_MEMORY},
        {"cardid contents", 0x45, 2, false, CKR_DEVICE_MEMORY},
        {"CD switch", 0x40, 1, false, CKR_DEVICE_MEMORY},
        {"object files", 0x42, 7, false, CKR_DEVICE_MEMORY},
        {"protected FormatDevice", 0x02, 1, true, CKR_DEVICE_MEMORY},
        {"nothing", 0x00, 0, true, CKR_OK},
    };
    std::string so_pin = "so-secret-1";
    std::string label(32, ' ');
    const M_FORMAT_PARAMS record =
        init_token_record(pin_ptr(label), pin_ptr(so_pin), so_pin.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const failing_step& s = steps[i];
        SCOPED_TRACE(s.name);
        // A fresh reader name per row gives each row its own card and token, untouched by earlier
        // rows.
        const std::string reader = "PylcorTessivar Token F " + std::to_string(i);
        plug(reader);
        ASSERT_EQ(hot_plug(), 0u);
        pkcs11_token* t = core.token_mgr().find_by_reader(reader);
        ASSERT_NE(t, nullptr);
        // Only the protected FormatDevice row asks for an earlier format, so it runs against a
        // token that was formatted before.
        if (s.formatted) {
            ASSERT_EQ(format_token(*t, record), CKR_OK);
        }
        // The flag must start off, or the check after formatting would prove nothing.
        ASSERT_EQ(device::vexaapi_secure_messaging(), 0);

        int seen = 0;
        int flag_at_failure = -1;
        intercept = [&](std::span<const uint8_t> apdu) -> std::optional<std::vector<uint8_t>> {
            // Counts only commands whose instruction byte matches; the occurrence-th one gets 6A84
            // in place of the card's reply and every other command reaches the card.
            if (apdu.size() < 2 || apdu[1] != s.ins || ++seen != s.occurrence) return std::nullopt;
            // Records the flag at the moment of the failing command, for the check after
            // formatting.
            flag_at_failure = device::vexaapi_secure_messaging();
            return std::vector<uint8_t>{0x6A, 0x84};
        };
        EXPECT_EQ(format_token(*t, record), s.expected);
        // Cleared before the next row because the lambda holds s, seen and flag_at_failure by
        // reference.
        intercept = nullptr;
        EXPECT_EQ(device::vexaapi_secure_messaging(), 0) << "off after formatting";
        if (s.expected != CKR_OK) {
            // Every failing row expects the flag to be on, so each failing command listed falls in
            // a protected step.
            EXPECT_EQ(flag_at_failure, 1) << "the failing step ran with the flag on";
        }
    }
}

// A 35-byte PIN shows that the SO PIN is cut to its 32-byte field, while the user PIN, retries,
// algorithm mask and CD option come from fixed values.
TEST_F(TokenList, InitTokenRecordFromTheTemplate) {
    std::string label = "my label";
    label.resize(32, ' ');
    const std::string pin = "0123456789abcdef0123456789abcdefXYZ";  // longer than the field
    const M_FORMAT_PARAMS r =
        init_token_record(reinterpret_cast<const CK_UTF8CHAR*>(label.data()),
                          reinterpret_cast<const CK_UTF8CHAR*>(pin.data()), pin.size());
    EXPECT_EQ(text_of(r.label, 32), "my label") << "blank padding is not part of the label";
    EXPECT_EQ(text_of(r.manufacturer, 32), "Quorvex");
    EXPECT_EQ(text_of(r.product, 32), "Quorvex");
    // Compared as 32 raw bytes because the field is full and has no terminator for text_of to stop
    // at.
    EXPECT_EQ(std::string(r.soPin, 32), pin.substr(0, 32));
    EXPECT_EQ(text_of(r.userPin, 32), "50738216");
    EXPECT_EQ(r.userPinRetries, 10);
    EXPECT_EQ(r.soPinRetries, 15);
    EXPECT_EQ(r.restrictedAlgorithms, 0xFF);
    EXPECT_EQ(r.cdOption, 0);
}

// The data is "one", "two", an empty name and "ignored" (17 bytes with the final zero); the empty
// name ends the list, a length of 6 cuts "two" to "tw", and a length of 0 yields nothing.
TEST(MultiString, SplitsBoundedNames) {
    const char data[] = "one\0two\0\0ignored";
    EXPECT_EQ(split_multi_string(data, sizeof data), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(split_multi_string(data, 6), (std::vector<std::string>{"one", "tw"}))
        << "a name cut by the length is not read past it";
    EXPECT_TRUE(split_multi_string(data, 0).empty());
}

}  // namespace
}  // namespace halvesta::pkcs11::test
