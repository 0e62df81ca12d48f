// Authentication through pcscd and the virtual token: a session PIN generation that fails after
// the PIN check leaves nobody verified (each failing path, the token's failures made at the
// PC/SC layer by tests/minidriver/pcsc_tap.h), and CardChangeAuthenticator changes the user's
// and the administrator's PIN from a PIN or from the response to the last challenge.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "minidriver/card_types.h"
#include "tests/minidriver/md_token.h"
#include "tests/minidriver/pcsc_tap.h"
#include "tools/md-host/scenario.h"

namespace halvesta::minidriver::test {
namespace {

// Drives the minidriver's authentication calls against the token through the md_token helpers. The
// helpers authenticate by PIN, fetch a challenge and compute a PIN's response to it, read the
// verified-role bits, and probe each role with an action only that role may do. The session-PIN
// test watches the PC/SC exchanges through the tap and can make one GetChallenge fail. It requires
// exactly one successful VERIFY, and no role may stay verified afterwards. The change test walks a
// table of roles and authenticator kinds, and after each successful change it changes the PIN back
// so the next row starts from the original PIN.
constexpr uint8_t ins_get_challenge = 0x84;
constexpr uint8_t ins_verify = 0x20;
constexpr ALG_ID calg_sha_256 = 0x800C;
constexpr BYTE container = 6;
// Role bits as the Authenticated State property reports them: role N is bit 1 << N, so a state in
// which only the administrator is verified equals state_admin.
constexpr DWORD state_user = 1u << role_user;
constexpr DWORD state_admin = 1u << role_admin;

// Raw bytes of the string, without a terminator; PINs and new authenticators go to the library in
// this form.
std::vector<uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

class auth : public md_token {
protected:
    // Passes a local UTF-16 copy of the role name and the PIN bytes to CardAuthenticatePin. The
    // remaining-tries count is copied out only when the caller gives a pointer, and the return
    // code is passed through unchanged.
    DWORD authenticate_pin(const char16_t* who, const std::string& pin, DWORD* tries = nullptr) {
        std::u16string id(who);
        auto data = bytes_of(pin);
        DWORD left = 0;
        const DWORD rc = fn<PFN_CARD_AUTHENTICATE_PIN>("CardAuthenticatePin")(
            card(), id.data(), data.data(), static_cast<DWORD>(data.size()), &left);
        if (tries) *tries = left;
        return rc;
    }
    // CardGetChallenge and the response of `pin` to it (the PIN proof over the challenge).
    std::vector<uint8_t> response(const std::string& pin) {
        BYTE* challenge = nullptr;
        DWORD length = 0;
        EXPECT_EQ(fn<PFN_CARD_GET_CHALLENGE>("CardGetChallenge")(card(), &challenge, &length), 0u);
        std::vector<uint8_t> out;
        // Only a returned challenge is turned into a response; otherwise the result stays empty.
        // The challenge buffer goes back through the host's allocator in both cases.
        if (challenge) out = mdhost::admin_response(pin, {challenge, length});
        mdhost::md_host::free(challenge);
        return out;
    }
    DWORD verified_roles() {
        // Starts at all ones so that a call that writes nothing can never pass for the 0 that
        // means nobody verified.
        DWORD state = 0xFFFFFFFF, length = 0;
        EXPECT_EQ(fn<PFN_CARD_GET_PROPERTY>("CardGetProperty")(card(), u"Authenticated State",
                                                               reinterpret_cast<BYTE*>(&state),
                                                               sizeof state, &length, 0),
                  0u);
        return state;
    }
    // What a verified user may do: sign with the container's key.
    DWORD user_action() {
        // 32 bytes, the size of a SHA-256 digest, to match the algorithm named below; the content
        // does not matter.
        std::vector<uint8_t> hash(32, 0x61);
        CARD_SIGNING_INFO info{};
        info.dwVersion = 1;
        info.bContainerIndex = container;
        info.dwKeySpec = at_signature;
        info.aiHashAlg = calg_sha_256;
        info.pbData = hash.data();
        info.cbData = static_cast<DWORD>(hash.size());
        const DWORD rc = fn<PFN_CARD_SIGN_DATA>("CardSignData")(card(), &info);
        // The signature itself is not checked, only whether the token allowed the key; the buffer
        // is freed whatever the result.
        mdhost::md_host::free(info.pbSignedData);
        return rc;
    }
    // What a verified administrator may do: write the card identifier (its own value again).
    DWORD admin_action() {
        std::array<BYTE, 16> id{};
        DWORD length = 0;
        EXPECT_EQ(fn<PFN_CARD_GET_PROPERTY>("CardGetProperty")(card(), u"Card Identifier",
                                                               id.data(), 16, &length, 0),
                  0u);
        // Writes back the value just read, so a successful probe leaves the card as it was.
        return fn<PFN_CARD_SET_PROPERTY>("CardSetProperty")(card(), u"Card Identifier", id.data(),
                                                            16, 0);
    }
};

TEST_F(auth, a_failed_session_pin_generation_leaves_nobody_verified) {
    ASSERT_TRUE(login_user());
    ASSERT_EQ(fn<PFN_CARD_CREATE_CONTAINER>("CardCreateContainer")(
                  card(), container, card_create_container_key_gen, at_signature, 1024, nullptr),
              0u);
    // Logging out after creating the key makes the two probes below meaningful: both must be
    // refused before the loop, so a refusal after each row shows that the generation left nobody
    // verified.
    ASSERT_TRUE(logout());
    ASSERT_EQ(user_action(), sc::w_security_violation) << "the probe needs a verified user";
    ASSERT_EQ(admin_action(), sc::w_security_violation) << "the probe needs the administrator";

    struct row {
        const char* name;
        PIN_ID role;
        DWORD buffer;  // capacity of the caller's buffer; 0: the library allocates
        std::optional<uint8_t> failing_p1;  // GetChallenge P1 the token fails (6A86)
        bool rc_ok;
    };
    const row rows[] = {
        {"user, generated", role_user, 0, std::nullopt, true},
        {"user, caller's buffer too short", role_user, 8, std::nullopt, false},
        {"user, key fetch fails", role_user, 0, uint8_t{1}, false},
        {"user, key fetch fails, caller's buffer", role_user, 64, uint8_t{1}, false},
        {"administrator, generated", role_admin, 0, std::nullopt, true},
        {"administrator, caller's buffer too short", role_admin, 8, std::nullopt, false},
        {"administrator, fresh challenge fails", role_admin, 0, uint8_t{0}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The administrator authenticates with the response to a challenge taken before the tap is
        // set to watch the card.
        std::vector<uint8_t> pin = r.role == role_user ? bytes_of(user_pin) : response(so_pin);
        tap::watch(host_->pcsc_card());
        // Arms one failure: the next GetChallenge with this P1 gets 6A86 from the tap. User rows
        // use P1 1 and the administrator row P1 0, matching the step each row name says fails.
        if (r.failing_p1) tap::fail_next(ins_get_challenge, r.failing_p1, 0x6A86);
        std::vector<BYTE> buffer(r.buffer);
        // Zero capacity means a null output pointer, which asks the library to allocate; only then
        // is the output freed, since a caller's buffer stays owned by the vector.
        BYTE* out = r.buffer ? buffer.data() : nullptr;
        DWORD out_length = r.buffer;
        DWORD tries = 0;
        const DWORD rc = fn<PFN_CARD_AUTHENTICATE_EX>("CardAuthenticateEx")(
            card(), r.role, card_authenticate_generate_session_pin, pin.data(),
            static_cast<DWORD>(pin.size()), &out, &out_length, &tries);
        if (!r.buffer) mdhost::md_host::free(out);
        EXPECT_EQ(rc == 0, r.rc_ok) << std::hex << rc;
        // Capacity 8 is the too-short case; both such rows must fail with exactly this code.
        if (r.buffer == 8) {
            EXPECT_EQ(rc, sc::error_insufficient_buffer);
        }
        if (r.failing_p1) {
            // The armed failure must have been consumed, so the row really took the failing path.
            EXPECT_TRUE(tap::failure_used());
        }
        // The PIN was checked, and passed.
        const auto log = tap::exchanges();
        size_t verifications = 0;
        for (const auto& e : log) {
            if (e.ins() != ins_verify) continue;
            ++verifications;
            EXPECT_EQ(e.sw, 0x9000);
        }
        // Exactly one VERIFY answered 9000 means the PIN check passed before the later step. Even
        // the rows whose generation succeeds expect nobody verified afterwards.
        EXPECT_EQ(verifications, 1u);

        EXPECT_EQ(verified_roles(), 0u);
        EXPECT_EQ(user_action(), sc::w_security_violation);
        EXPECT_EQ(admin_action(), sc::w_security_violation);
    }
    // Deleting the container needs the user again, since each row ended with nobody verified.
    ASSERT_TRUE(login_user());
    ASSERT_EQ(fn<PFN_CARD_DELETE_CONTAINER>("CardDeleteContainer")(card(), container, 0), 0u);
}

TEST_F(auth, change_authenticator_from_a_pin_or_a_response_for_both_roles) {
    struct row {
        const char* name;
        const char16_t* who;
        DWORD flags;
        std::string pin;          // the role's PIN before the change
        bool response;            // the current authenticator is the response to the last challenge
        std::string current_pin;  // the PIN behind the current authenticator
        DWORD rc;
        DWORD tries;  // after a wrong PIN
    };
    // The same replacement serves every row; each successful row changes it back before the next.
    const std::string new_pin = "24681357";
    const row rows[] = {
        {"user, PIN", u"user", card_authenticate_pin_pin, user_pin, false, user_pin, 0, 0},
        {"user, response", u"user", card_authenticate_pin_challenge_response, user_pin, true,
         user_pin, 0, 0},
        {"administrator, PIN", u"admin", card_authenticate_pin_pin, so_pin, false, so_pin, 0, 0},
        {"administrator, response", u"admin", card_authenticate_pin_challenge_response, so_pin,
         true, so_pin, 0, 0},
        {"user, wrong PIN", u"user", card_authenticate_pin_pin, user_pin, false, "99999999",
         sc::w_wrong_chv, 9},
        {"administrator, wrong PIN", u"admin", card_authenticate_pin_pin, so_pin, false, "99999999",
         sc::w_wrong_chv, 14},
        {"administrator, wrong response", u"admin", card_authenticate_pin_challenge_response,
         so_pin, true, "99999999", sc::w_wrong_chv, 14},
    };
    // current is taken by value, so the call gets a pointer into the lambda's own copy. tries may
    // be null, as in the change back below.
    const auto change = [&](const char16_t* who, DWORD flags, std::vector<uint8_t> current,
                            const std::string& replacement, DWORD* tries) {
        std::u16string id(who);
        auto next = bytes_of(replacement);
        return fn<PFN_CARD_CHANGE_AUTHENTICATOR>("CardChangeAuthenticator")(
            card(), id.data(), current.data(), static_cast<DWORD>(current.size()), next.data(),
            static_cast<DWORD>(next.size()), 0, flags, tries);
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Any role name other than "user" maps to the administrator's bit.
        const DWORD role_bit = std::u16string_view(r.who) == u"user" ? state_user : state_admin;
        // A response row computes the response to a fresh challenge from current_pin, so the
        // wrong-response row answers the challenge with the wrong PIN.
        const auto current = r.response ? response(r.current_pin) : bytes_of(r.current_pin);
        DWORD tries = 0;
        ASSERT_EQ(change(r.who, r.flags, current, new_pin, &tries), r.rc);
        // A refused change: the tries count must match the row, the role must stay unverified, and
        // the old PIN must still verify before the logout that readies the next row.
        if (r.rc != 0) {
            EXPECT_EQ(tries, r.tries);
            EXPECT_EQ(verified_roles() & role_bit, 0u);
            EXPECT_EQ(authenticate_pin(r.who, r.pin), 0u) << "the PIN is unchanged";
            ASSERT_TRUE(logout());
            continue;
        }
        EXPECT_EQ(verified_roles() & role_bit, role_bit) << "verified with the new PIN";
        ASSERT_TRUE(logout());
        // After logout the old PIN is refused and the new one verifies that role alone; tries is
        // written here but not checked.
        EXPECT_EQ(authenticate_pin(r.who, r.pin, &tries), sc::w_wrong_chv) << "old PIN";
        EXPECT_EQ(authenticate_pin(r.who, new_pin), 0u);
        EXPECT_EQ(verified_roles(), role_bit);
        ASSERT_TRUE(logout());
        // Back to the first PIN, the same way.
        const auto back = r.response ? response(new_pin) : bytes_of(new_pin);
        // Restoring matters because the rows share the token: the next row for the same role
        // authenticates with r.pin.
        ASSERT_EQ(change(r.who, r.flags, back, r.pin, nullptr), 0u);
        ASSERT_TRUE(logout());
        EXPECT_EQ(authenticate_pin(r.who, r.pin), 0u);
        ASSERT_TRUE(logout());
    }
}

TEST_F(auth, administrator_pin_verifies_through_card_authenticate_pin) {
    DWORD tries = 0;
    // A wrong administrator PIN through CardAuthenticatePin reports 14 tries left and verifies
    // nobody. The right one verifies the administrator alone and allows the identifier write.
    EXPECT_EQ(authenticate_pin(u"admin", "99999999", &tries), sc::w_wrong_chv);
    EXPECT_EQ(tries, 14u);
    EXPECT_EQ(verified_roles(), 0u);
    EXPECT_EQ(admin_action(), sc::w_security_violation);
    EXPECT_EQ(authenticate_pin(u"admin", so_pin, &tries), 0u);
    EXPECT_EQ(verified_roles(), state_admin);
    EXPECT_EQ(admin_action(), 0u) << "the administrator writes the card identifier";
}

}  // namespace
}  // namespace halvesta::minidriver::test
