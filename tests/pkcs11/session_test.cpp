// Sessions, their states and the login functions over an in-process token.
#include "pkcs11/sessions/session.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

namespace halvesta::pkcs11::test {
namespace {

// Tests the module's session functions on an in-process token that SetUp plugs into reader0 and
// initialises with both PINs, so every test starts with slot 0 holding a token and no session
// open. The fixture's helpers wrap the module calls on a handle. Each test opens sessions, logs in
// or out, and checks the results against the session states, the token's login state and the PIN
// bits the token reports as verified; in these expectations the user is 0x01 and the SO is 0x10.
// Some tests put an `intercept` in front of the token to replace its answers, and the last two
// tests drive a bare `pkcs11_session` directly.
const std::string so_pin = "so-secret-1";
const std::string user_pin = "user-pin-1";

class Sessions : public card_bench {
protected:
    // The order matters: the reader must be plugged and picked up by hot_plug before slot 0 has a
    // token to initialise.
    void SetUp() override {
        plug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
        initialise(0, so_pin, user_pin);
    }
    // A failing C_GetSessionInfo is recorded as a test failure, but the zero-initialised info is
    // still returned, so the caller's own check may also fail.
    CK_STATE state(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(get_session_info(session(h), &info), CKR_OK);
        return info.state;
    }
    // The PINs are taken by value, so pin_ptr points into these copies, which live for the whole
    // call; the lengths come from the strings, so no terminator is passed.
    CK_RV set(CK_SESSION_HANDLE h, std::string old_pin, std::string new_pin) {
        return set_pin(session(h), pin_ptr(old_pin), old_pin.size(), pin_ptr(new_pin),
                       new_pin.size());
    }
    CK_RV init(CK_SESSION_HANDLE h, std::string pin) {
        return init_pin(session(h), pin_ptr(pin), pin.size());
    }
};

// Closing the second handle does not free its number: the next open gets first + 2, and the closed
// handle stays invalid. That leaves two sessions open, first and the third, and only the third is
// read-write.
TEST_F(Sessions, HandlesCountUpAndAreNotReused) {
    const CK_SESSION_HANDLE first = open(0, false);
    const CK_SESSION_HANDLE second = open(0, true);
    EXPECT_EQ(second, first + 1);
    ASSERT_EQ(close_session(core.lists(), second), CKR_OK);
    EXPECT_EQ(open(0, true), first + 2);
    EXPECT_EQ(close_session(core.lists(), second), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(token(0).info().ulSessionCount, 2u);
    EXPECT_EQ(token(0).info().ulRwSessionCount, 1u);
}

// With only reader0 plugged, slot 1 exists but has no token, while id 4 names no slot at all.
TEST_F(Sessions, OpenSessionChecks) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(open_session(core.lists(), 1, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(open_session(core.lists(), 4, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_SLOT_ID_INVALID);
    // A session without CKF_SERIAL_SESSION is refused as the PKCS #11 rules require, even when the
    // RW flag is set.
    EXPECT_EQ(open_session(core.lists(), 0, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(open_session(core.lists(), 0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    // No refused call leaves a session counted.
    EXPECT_EQ(token(0).info().ulSessionCount, 0u);
}

// Logging in or out through one session changes every session of the token.
TEST_F(Sessions, LoginAndLogoutMoveEverySessionOfTheToken) {
    const CK_SESSION_HANDLE ro = open(0, false);
    const CK_SESSION_HANDLE rw = open(0, true);
    EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
    // The login goes through the RW session, but the read-only one moves to a user state as well.
    ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    EXPECT_EQ(session(ro).session->state(), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(session(rw).session->state(), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(session(rw).session->access(), access_level::rw_user);
    EXPECT_EQ(verified_pins(reader0), 0x01);
    EXPECT_EQ(login_as(ro, CKU_USER, user_pin), CKR_USER_ALREADY_LOGGED_IN);
    // With the user logged in, an SO login through a read-only session gets the read-only-session
    // code, not a code about the other user.
    EXPECT_EQ(login_as(ro, CKU_SO, so_pin), CKR_SESSION_READ_ONLY_EXISTS);

    // A logout through the read-only session also returns the RW session to public.
    ASSERT_EQ(logout(core.lists(), session(ro)), CKR_OK);
    EXPECT_EQ(session(ro).session->state(), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(session(rw).session->state(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(verified_pins(reader0), 0x00) << "the token forgets the PIN too";
    EXPECT_EQ(logout(core.lists(), session(ro)), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Sessions, SecurityOfficerSessionsAreReadWriteOnly) {
    const CK_SESSION_HANDLE rw = open(0, true);
    ASSERT_EQ(login_as(rw, CKU_SO, so_pin), CKR_OK);
    EXPECT_EQ(state(rw), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE ro = 0;
    // While the SO is logged in, read-only sessions cannot be opened, and the count stays at the
    // one RW session.
    EXPECT_EQ(open_session(core.lists(), 0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(token(0).info().ulSessionCount, 1u);
    EXPECT_EQ(login_as(rw, CKU_USER, user_pin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(login_as(rw, CKU_SO, so_pin), CKR_USER_ALREADY_LOGGED_IN);
}

// Closing the last session of a token logs out; so does closing all sessions of a slot, even
// a slot with none open.
TEST_F(Sessions, ClosingLogsOut) {
    const CK_SESSION_HANDLE a = open(0, true);
    const CK_SESSION_HANDLE b = open(0, false);
    ASSERT_EQ(login_as(a, CKU_USER, user_pin), CKR_OK);
    ASSERT_EQ(close_session(core.lists(), a), CKR_OK);
    // Closing a only drops the login once b, the last session, is closed as well.
    EXPECT_EQ(token(0).login(), login_state::user) << "one session is still open";
    ASSERT_EQ(close_session(core.lists(), b), CKR_OK);
    EXPECT_EQ(token(0).login(), login_state::nobody);
    EXPECT_EQ(verified_pins(reader0), 0x00);

    const CK_SESSION_HANDLE c = open(0, true);
    ASSERT_EQ(login_as(c, CKU_SO, so_pin), CKR_OK);
    // Closing all sessions of the slot ends the SO login and clears the counters, so c's handle is
    // already gone.
    EXPECT_EQ(close_all_sessions(core.lists(), 0), CKR_OK);
    EXPECT_EQ(token(0).info().ulSessionCount, 0u);
    EXPECT_EQ(token(0).info().ulRwSessionCount, 0u);
    EXPECT_EQ(verified_pins(reader0), 0x00);
    EXPECT_EQ(close_session(core.lists(), c), CKR_SESSION_HANDLE_INVALID);

    const CK_SESSION_HANDLE d = open(0, true);
    ASSERT_EQ(login_as(d, CKU_USER, user_pin), CKR_OK);
    ASSERT_EQ(close_session(core.lists(), d), CKR_OK);
    // The login state is forced after the last session closed, so the following call must reset it
    // even though the slot has no sessions to close.
    token(0).set_login(login_state::user);  // as if another session had logged in
    EXPECT_EQ(close_all_sessions(core.lists(), 0), CKR_OK);
    EXPECT_EQ(token(0).login(), login_state::nobody);
    EXPECT_EQ(close_all_sessions(core.lists(), 3), CKR_OK) << "a slot without a token";
}

// C_CloseAllSessions with an id that names no slot is refused; the sessions left on a further
// slot whose token was pulled (the slot gone with it) are still closed.
TEST_F(Sessions, CloseAllSessionsOfNoSlot) {
    // Before more readers are plugged, 4 is as much out of range as 99.
    EXPECT_EQ(close_all_sessions(core.lists(), 4), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(close_all_sessions(core.lists(), 99), CKR_SLOT_ID_INVALID);
    for (const char* r :
         {reader1, reader2, "PylcorTessivar Token 00 02", "PylcorTessivar Token 00 03"}) {
        plug(r);
    }
    ASSERT_EQ(hot_plug(), 0u);
    // With four more readers plugged, id 4 names a slot, and a session is opened on it.
    const CK_SESSION_HANDLE further = open(4, false);
    ASSERT_NE(further, 0u);
    // After the reader behind slot 4 is unplugged and picked up, the slot's session must still be
    // closed once before the id turns invalid.
    unplug("PylcorTessivar Token 00 03");
    hot_plug();
    EXPECT_EQ(close_all_sessions(core.lists(), 4), CKR_OK) << "the pulled slot's session is closed";
    EXPECT_EQ(close_session(core.lists(), further), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(close_all_sessions(core.lists(), 4), CKR_SLOT_ID_INVALID);
}

TEST_F(Sessions, LoginArgumentChecks) {
    const CK_SESSION_HANDLE h = open(0, true);
    std::string pin = user_pin;
    // Only the user types are accepted: 3 is refused before the PIN is looked at.
    EXPECT_EQ(check_login_arguments(3, pin_ptr(pin), pin.size()), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(check_login_arguments(CKU_USER, nullptr, 8), CKR_USER_TYPE_INVALID);
    // A PIN of 32 bytes is the longest accepted; 33 is out of range.
    EXPECT_EQ(check_login_arguments(CKU_USER, pin_ptr(pin), 33), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(check_login_arguments(CKU_USER, pin_ptr(pin), 32), CKR_OK);
    // Checking the arguments sends nothing and logs nobody in.
    EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
}

// A wrong PIN costs a try and says so; the last try locks the PIN, and a locked PIN stays
// locked for the right PIN too. The token information shows it once read again.
TEST_F(Sessions, WrongUserPinsLockThePin) {
    const CK_SESSION_HANDLE h = open(0, true);
    // Nine wrong PINs each return CKR_PIN_INCORRECT and leave the session public.
    for (int i = 1; i <= 9; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(login_as(h, CKU_USER, "wrong-pin"), CKR_PIN_INCORRECT);
    }
    EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
    // The tenth attempt finds the PIN locked, and the right PIN is then refused the same way.
    EXPECT_EQ(login_as(h, CKU_USER, "wrong-pin"), CKR_PIN_LOCKED);
    EXPECT_EQ(login_as(h, CKU_USER, user_pin), CKR_PIN_LOCKED);
    EXPECT_EQ(token(0).login(), login_state::nobody);
    // The cached token information is dropped so that get_token_info reads the PIN flags again;
    // the SO PIN was never tried, so its low-count flag stays clear.
    token(0).invalidate_info();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(get_token_info(core.token_mgr(), 0, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_USER_PIN_LOCKED, 0u);
    EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(info.flags & CKF_SO_PIN_COUNT_LOW, 0u);
}

// The right PIN is given every time, but the token's answer to "VerifyPIN" is replaced: only
// 9000 logs anyone in; no other status, no malformed answer and no transport failure does.
TEST_F(Sessions, OnlySuccessLogsAnyoneIn) {
    // In an ISO 7816 command APDU, byte 1 is the instruction. Masking off the low bit matches both
    // 0x20 and 0x21, so either form of VerifyPIN gets the replaced answer.
    constexpr uint8_t ins_verify = 0x20;
    constexpr uint8_t ins_challenge = 0x84;
    struct answer_case {
        std::string name;
        std::vector<uint8_t> answer;  // empty: the exchange itself fails
        CK_RV expected;
    };
    // Following the ISO 7816 status words, 63 Cx reports x tries left: C3 still has tries, so the
    // PIN is incorrect, while C0 has none, so it is locked. The single byte 0x90 lacks its second
    // byte and counts as malformed.
    const std::vector<answer_case> cases = {
        {"wrong PIN, tries left", {0x63, 0xC3}, CKR_PIN_INCORRECT},
        {"wrong PIN, no tries left", {0x63, 0xC0}, CKR_PIN_LOCKED},
        {"blocked", {0x69, 0x83}, CKR_PIN_LOCKED},
        {"security status", {0x69, 0x82}, CKR_USER_NOT_LOGGED_IN},
        {"PIN counter report", {0x64, 0xC2}, CKR_DEVICE_ERROR},
        {"warning", {0x62, 0x00}, CKR_DEVICE_ERROR},
        {"no status word", {0x00, 0x00}, CKR_DEVICE_ERROR},
        {"one byte", {0x90}, CKR_DEVICE_ERROR},
        {"transport failure", {}, CKR_DEVICE_ERROR},
    };
    const CK_SESSION_HANDLE h = open(0, true);
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is captured by reference and stays valid while this loop step runs. Returning
        // nullopt lets the real token answer.
        intercept = [&](std::span<const uint8_t> apdu) -> std::optional<std::vector<uint8_t>> {
            if (apdu.size() < 2) return std::nullopt;
            // A transport failure: the exchange after the challenge fails, retry included.
            if (c.answer.empty() && apdu[1] == ins_challenge) {
                pcsc.script(platform::testing::pcsc_call::transmit,
                            {SCARD_E_COMM_DATA_LOST, SCARD_E_COMM_DATA_LOST});
            }
            if (!c.answer.empty() && (apdu[1] & 0xFE) == ins_verify) return c.answer;
            return std::nullopt;
        };
        EXPECT_EQ(login_as(h, CKU_USER, user_pin), c.expected);
        // The intercept is cleared before the checks, so state() and later calls reach the real
        // token.
        intercept = nullptr;
        EXPECT_EQ(token(0).login(), login_state::nobody);
        EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(verified_pins(reader0), 0x00);
    }
    EXPECT_EQ(login_as(h, CKU_USER, user_pin), CKR_OK) << "the token itself was never touched";
}

// A context-specific login is for a logged-in user. With nobody logged in it is refused
// before anything is sent, so the token is not left user-verified behind the module's back.
TEST_F(Sessions, ContextSpecificLoginNeedsALoggedInUser) {
    const CK_SESSION_HANDLE h = open(0, true);
    // The number of commands sent so far is recorded so the test can prove the refused login sent
    // nothing.
    const std::size_t sent = pcsc.commands().size();
    EXPECT_EQ(login_as(h, CKU_CONTEXT_SPECIFIC, user_pin), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(pcsc.commands().size(), sent);
    EXPECT_EQ(verified_pins(reader0), 0x00);
    EXPECT_EQ(token(0).login(), login_state::nobody);

    ASSERT_EQ(login_as(h, CKU_SO, so_pin), CKR_OK);
    // A logged-in SO does not allow a context-specific login either; only a user does.
    EXPECT_EQ(login_as(h, CKU_CONTEXT_SPECIFIC, user_pin), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(verified_pins(reader0), 0x10) << "the SO alone stays verified";
    ASSERT_EQ(logout(core.lists(), session(h)), CKR_OK);

    ASSERT_EQ(login_as(h, CKU_USER, user_pin), CKR_OK);
    // With the user logged in, a wrong PIN is reported while the right one succeeds and leaves the
    // user and session state as they were.
    EXPECT_EQ(login_as(h, CKU_CONTEXT_SPECIFIC, "wrong-pin"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login_as(h, CKU_CONTEXT_SPECIFIC, user_pin), CKR_OK);
    EXPECT_EQ(token(0).login(), login_state::user);
    EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
    ASSERT_EQ(close_session(core.lists(), h), CKR_OK);
    EXPECT_EQ(verified_pins(reader0), 0x00) << "closing the last session clears it";
}

TEST_F(Sessions, UserLoginNeedsAnInitializedUserPin) {
    plug(reader1);
    // The token in reader1 lands in slot 1 and has had no PINs set.
    ASSERT_EQ(hot_plug(), 0u);  // a factory token: no PINs yet
    const CK_SESSION_HANDLE h = open(1, true);
    EXPECT_EQ(login_as(h, CKU_USER, user_pin), CKR_USER_PIN_NOT_INITIALIZED);
}

TEST_F(Sessions, SetPinChangesThePinOfTheSessionsLogin) {
    const CK_SESSION_HANDLE ro = open(0, false);
    // Changing a PIN needs a read-write session, whatever the login state.
    EXPECT_EQ(set(ro, user_pin, "user-pin-2"), CKR_SESSION_READ_ONLY);
    const CK_SESSION_HANDLE rw = open(0, true);
    struct length_case {
        std::string old_pin, new_pin;
    };
    // Seven or 33 characters are out of range for the old PIN as well as the new one.
    for (const length_case& c : std::vector<length_case>{
             {user_pin, "1234567"}, {"1234567", "user-pin-2"}, {user_pin, std::string(33, 'x')}}) {
        EXPECT_EQ(set(rw, c.old_pin, c.new_pin), CKR_PIN_LEN_RANGE) << c.old_pin << c.new_pin;
    }
    EXPECT_EQ(set_pin(session(rw), nullptr, 8, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(set(rw, "not-the-pin", "user-pin-2"), CKR_PIN_INCORRECT);
    // With nobody logged in, set_pin changes the user PIN, so the old PIN stops working.
    ASSERT_EQ(set(rw, user_pin, "user-pin-2"), CKR_OK);
    EXPECT_EQ(login_as(rw, CKU_USER, user_pin), CKR_PIN_INCORRECT);
    ASSERT_EQ(login_as(rw, CKU_USER, "user-pin-2"), CKR_OK);
    ASSERT_EQ(logout(core.lists(), session(rw)), CKR_OK);

    // The read-only session is closed first, because an SO login is refused while any read-only
    // session exists.
    ASSERT_EQ(close_session(core.lists(), ro), CKR_OK);
    ASSERT_EQ(login_as(rw, CKU_SO, so_pin), CKR_OK);
    // Changing the PIN keeps the SO logged in.
    ASSERT_EQ(set(rw, so_pin, "so-secret-2"), CKR_OK) << "an SO session changes the SO PIN";
    EXPECT_EQ(token(0).login(), login_state::security_officer);
    ASSERT_EQ(logout(core.lists(), session(rw)), CKR_OK);
    EXPECT_EQ(login_as(rw, CKU_SO, "so-secret-2"), CKR_OK);
}

TEST_F(Sessions, InitPinNeedsTheSecurityOfficer) {
    const CK_SESSION_HANDLE h = open(0, true);
    // Neither a public session nor a user session may set the user PIN; both get
    // CKR_USER_NOT_LOGGED_IN.
    EXPECT_EQ(init(h, "user-pin-3"), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login_as(h, CKU_USER, user_pin), CKR_OK);
    EXPECT_EQ(init(h, "user-pin-3"), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(logout(core.lists(), session(h)), CKR_OK);
    ASSERT_EQ(login_as(h, CKU_SO, so_pin), CKR_OK);
    // Length limits are checked only once the SO is logged in, using the same bounds as set_pin.
    EXPECT_EQ(init(h, "1234567"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(init(h, std::string(33, 'x')), CKR_PIN_LEN_RANGE);
    ASSERT_EQ(init(h, "user-pin-3"), CKR_OK);
    ASSERT_EQ(logout(core.lists(), session(h)), CKR_OK);
    EXPECT_EQ(login_as(h, CKU_USER, "user-pin-3"), CKR_OK);
}

TEST_F(Sessions, RandomBytesFromTheToken) {
    const CK_SESSION_HANDLE h = open(0, false);
    // A null buffer is accepted only when the length is zero.
    EXPECT_EQ(generate_random(session(h), nullptr, 0), CKR_OK);
    EXPECT_EQ(generate_random(session(h), nullptr, 8), CKR_ARGUMENTS_BAD);
    for (CK_ULONG n : {CK_ULONG{1}, CK_ULONG{32}, CK_ULONG{33}, CK_ULONG{3000}}) {
        SCOPED_TRACE(n);
        // Each buffer has one extra zeroed byte as a sentinel, to catch a write past n.
        std::vector<uint8_t> a(n + 1, 0), b(n + 1, 0);
        ASSERT_EQ(generate_random(session(h), a.data(), n), CKR_OK);
        ASSERT_EQ(generate_random(session(h), b.data(), n), CKR_OK);
        EXPECT_EQ(a[n], 0) << "nothing written past the length";
        // Only draws of 16 bytes or more are compared, since one or a few random bytes can match
        // by chance.
        if (n >= 16) {
            EXPECT_NE(a, b);
        }
    }
}

// A context for the slot rules: its init gives the result it was made with.
struct test_context : pkcs11_context {
    // The shared counter goes up in the constructor and down in the destructor, so the test can
    // tell whether the session destroyed a context it was handed.
    explicit test_context(int* alive) : alive_(alive) { ++*alive_; }
    ~test_context() override { --*alive_; }
    int* alive_;
};

TEST(OperationSlots, InitAndEndRules) {
    int alive = 0;
    pkcs11_session s(1000, 0, CKF_SERIAL_SESSION, 1);
    auto ok = [](pkcs11_context&) { return CKR_OK; };
    // A failing init returns its own code, and its context is destroyed rather than kept in the
    // slot.
    EXPECT_EQ(s.begin_operation(op_slot::cipher, std::make_unique<test_context>(&alive),
                                [](pkcs11_context&) { return CKR_KEY_TYPE_INCONSISTENT; }),
              CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(alive, 0) << "a failed init deletes its context";
    EXPECT_EQ(s.begin_operation(op_slot::cipher, nullptr, ok), CKR_MECHANISM_INVALID);
    ASSERT_EQ(s.begin_operation(op_slot::signature, std::make_unique<test_context>(&alive), ok),
              CKR_OK);
    // A second operation on a busy slot is refused and its new context destroyed, so one context
    // stays alive; the digest slot is then filled to check that other slots are untouched.
    EXPECT_EQ(s.begin_operation(op_slot::signature, std::make_unique<test_context>(&alive), ok),
              CKR_OPERATION_ACTIVE);
    EXPECT_EQ(alive, 1);
    ASSERT_EQ(s.begin_operation(op_slot::digest, std::make_unique<test_context>(&alive), ok),
              CKR_OK);

    struct end_case {
        CK_RV rv;
        bool length_query;
        bool keeps;
    };
    // keep_if returns the code unchanged. The operation stays after CKR_BUFFER_TOO_SMALL or after
    // a successful length query, and ends after an error, even during a query, or after a
    // successful call that returned data.
    const std::vector<end_case> cases = {
        {CKR_BUFFER_TOO_SMALL, false, true},
        {CKR_OK, true, true},
        {CKR_DATA_LEN_RANGE, true, false},
        {CKR_OK, false, false},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.rv);
        if (s.active(op_slot::signature) == nullptr) {
            ASSERT_EQ(
                s.begin_operation(op_slot::signature, std::make_unique<test_context>(&alive), ok),
                CKR_OK);
        }
        {
            // The guard acts when it leaves this block, which is why the slot is checked only
            // after the block ends.
            operation_end end(s, op_slot::signature);
            EXPECT_EQ(end.keep_if(c.rv, c.length_query), c.rv);
        }
        EXPECT_EQ(s.active(op_slot::signature) != nullptr, c.keeps);
        EXPECT_NE(s.active(op_slot::digest), nullptr) << "other slots are left alone";
    }
}

TEST(OperationSlots, SessionStateTable) {
    struct row {
        login_state login;
        bool read_write;
        std::optional<CK_STATE> state;
        access_level access;
    };
    // An SO with a read-only session has no session state. The row's access level is then never
    // checked, since access_of only takes a state.
    const std::vector<row> rows = {
        {login_state::security_officer, true, CKS_RW_SO_FUNCTIONS, access_level::rw_so},
        {login_state::security_officer, false, std::nullopt, access_level::ro_public},
        {login_state::user, true, CKS_RW_USER_FUNCTIONS, access_level::rw_user},
        {login_state::user, false, CKS_RO_USER_FUNCTIONS, access_level::ro_user},
        {login_state::nobody, true, CKS_RW_PUBLIC_SESSION, access_level::rw_public},
        {login_state::nobody, false, CKS_RO_PUBLIC_SESSION, access_level::ro_public},
    };
    for (const row& r : rows) {
        EXPECT_EQ(state_for(r.login, r.read_write), r.state);
        if (r.state) {
            EXPECT_EQ(access_of(*r.state), r.access);
        }
    }
}

}  // namespace
}  // namespace halvesta::pkcs11::test
