// PIN state, logins, PIN changes and unblocking (locally with the SO PIN, remotely by
// challenge and response).
#include "mgrlib/edge.h"
#include "mgrlib/import.h"
#include "mgrlib/text.h"

#include <cstring>

namespace halvesta::mgrlib {
namespace {

// PIN lengths the library accepts, checked here so that a PIN outside 8 to 32 bytes never reaches
// the token.
constexpr size_t pin_min = 8;
constexpr size_t pin_max = 32;

// A PIN's length, checked before the token is asked.
CK_ULONG pin_length(const char* pin) {
    require(pin != nullptr, errc::arguments);
    // Scans at most pin_max + 1 bytes, so an overlong or unterminated PIN stops the scan early;
    // for example, a 40-character PIN reads as 33 and fails with pin_len.
    const size_t length = bounded_length(pin, pin_max + 1);
    require(length >= pin_min && length <= pin_max, errc::pin_len);
    return static_cast<CK_ULONG>(length);
}

// The PKCS#11 calls take a non-const CK_UTF8CHAR_PTR, so the caller's const text is cast to that
// type.
CK_UTF8CHAR_PTR utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// Asks our module's vendor list with own_slot rather than slot, so this also works when p11() is
// the proxy.
M_USER_INFO pin_info(library_state& state, int idx, CK_USER_TYPE who) {
    M_USER_INFO info{};
    state.check(idx, state.loaded().vendor().M_GetUserInfo(state.token(idx).own_slot, who, &info));
    return info;
}

CK_STATE session_state(library_state& state, int idx) {
    CK_SESSION_INFO info{};
    state.check(idx, state.loaded().p11().C_GetSessionInfo(state.session(idx), &info));
    return info.state;
}

// Logs in as `who` after logging out whoever was in. It returns errc::default_pin when the token
// still requires the PIN to be changed, and nullopt otherwise. `tries` gets the attempts left, or
// 0 when they cannot be read.
std::optional<errc> login(library_state& state, int idx, CK_USER_TYPE who, const char* pin,
                          int* tries) {
    if (tries != nullptr) *tries = 0;
    const CK_ULONG length = pin_length(pin);
    // Every login proves its PIN: whoever was logged in is logged out first.
    const CK_RV out = state.loaded().p11().C_Logout(state.session(idx));
    // CKR_USER_NOT_LOGGED_IN just means nobody was logged in, so only other results are thrown.
    if (out != CKR_USER_NOT_LOGGED_IN) state.check(idx, out);
    const CK_RV rv = state.loaded().p11().C_Login(state.session(idx), who, utf8(pin), length);
    if (rv != CKR_OK) {
        // After a failed login, the attempts left are read on a best-effort basis: a removed token
        // is not asked, and a failure while reading is swallowed, so the login's own reason is the
        // one thrown.
        if (tries != nullptr && reason_of(rv) != errc::token_removed) {
            try {
                *tries = static_cast<int>(pin_info(state, idx, who).triesLeft);
            } catch (const error&) {}
        }
        state.check(idx, rv);
    }
    const M_USER_INFO info = pin_info(state, idx, who);
    if (tries != nullptr) *tries = static_cast<int>(info.triesLeft);
    // Pending imports on this token are finished only after a user login, not after an SO login.
    if (who == CKU_USER) finish_pending_imports(state, idx);
    if (info.mustChange != 0) return errc::default_pin;
    return std::nullopt;
}

// Logs out only when the session is in exactly the state `logged_in_as`; any other state is left
// as it is.
void logout_if(library_state& state, int idx, CK_STATE logged_in_as) {
    if (session_state(state, idx) == logged_in_as)
        state.check(idx, state.loaded().p11().C_Logout(state.session(idx)));
}

}  // namespace
}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;

extern "C" int token_get_pin_state(int idx, int user, int* tries_left, int* max_tries, int* locked,
                                   int* default_pin) {
    return guarded([&](library_state& state) {
        // A factory token has no PIN records yet: the module cannot read them, so the token's
        // own flag answers first.
        CK_TOKEN_INFO token{};
        state.check(idx, state.loaded().p11().C_GetTokenInfo(state.token(idx).slot, &token));
        // Checked before pin_info, so a factory token reports not_formatted rather than whatever
        // the vendor call would fail with.
        require((token.flags & CKF_TOKEN_INITIALIZED) != 0, errc::not_formatted);
        const M_USER_INFO info = pin_info(state, idx, user != 0 ? CKU_USER : CKU_SO);
        if (tries_left != nullptr) *tries_left = static_cast<int>(info.triesLeft);
        if (max_tries != nullptr) *max_tries = static_cast<int>(info.maxTries);
        if (locked != nullptr) *locked = info.locked;
        if (default_pin != nullptr) *default_pin = info.mustChange;
    });
}

extern "C" int token_login(int idx, const char* pin, int* tries) {
    return guarded([&](library_state& state) { return login(state, idx, CKU_USER, pin, tries); });
}

extern "C" int token_login_so(int idx, const char* so_pin, int* tries) {
    return guarded([&](library_state& state) { return login(state, idx, CKU_SO, so_pin, tries); });
}

extern "C" int token_change_upin(int idx, const char* old_pin, const char* new_pin) {
    return guarded([&](library_state& state) {
        const CK_ULONG old_length = pin_length(old_pin);
        const CK_ULONG new_length = pin_length(new_pin);
        // C_SetPIN changes the SO PIN in an SO session.
        logout_if(state, idx, CKS_RW_SO_FUNCTIONS);
        state.check(idx, state.loaded().p11().C_SetPIN(state.session(idx), utf8(old_pin),
                                                       old_length, utf8(new_pin), new_length));
    });
}

extern "C" int token_change_sopin(int idx, const char* old_so_pin, const char* new_so_pin) {
    return guarded([&](library_state& state) {
        const CK_ULONG old_length = pin_length(old_so_pin);
        const CK_ULONG new_length = pin_length(new_so_pin);
        // Without an SO session, logs in as SO with the old PIN first. A default_pin outcome still
        // lets the change go ahead, while any other reason is thrown.
        if (session_state(state, idx) != CKS_RW_SO_FUNCTIONS) {
            if (const auto outcome = login(state, idx, CKU_SO, old_so_pin, nullptr);
                outcome && *outcome != errc::default_pin)
                fail(*outcome);
        }
        state.check(idx, state.loaded().p11().C_SetPIN(state.session(idx), utf8(old_so_pin),
                                                       old_length, utf8(new_so_pin), new_length));
    });
}

extern "C" int token_set_upin(int idx, const char* so_pin, const char* new_pin) {
    return guarded([&](library_state& state) {
        const CK_ULONG so_length = pin_length(so_pin);
        const CK_ULONG new_length = pin_length(new_pin);
        // Unblocks through the vendor list in our module's own session, with the SO PIN proving
        // the right to set the new user PIN.
        state.check(idx,
                    state.loaded().vendor().M_UnblockUserPin(state.own_session(idx), utf8(so_pin),
                                                             so_length, utf8(new_pin), new_length));
    });
}

extern "C" int token_remote_unlock_upin(int idx, const unsigned char* response, int length,
                                        const char* new_pin) {
    return guarded([&](library_state& state) {
        // The response must be 1 to 64 bytes long, and the new PIN must be present.
        require(response != nullptr && length > 0 && length <= 64 && new_pin != nullptr,
                errc::arguments);
        // The new PIN is copied into a zeroed buffer one byte longer than HMGR_NEW_PIN_BUFFER, so
        // it is always terminated before pin_length measures it.
        char pin[HMGR_NEW_PIN_BUFFER + 1] = {};
        std::memcpy(pin, new_pin, bounded_length(new_pin, HMGR_NEW_PIN_BUFFER));
        const CK_ULONG pin_len = pin_length(pin);
        // The vendor call takes a non-const pointer, so the response is copied into a local buffer
        // that the call may use.
        std::vector<CK_BYTE> code(response, response + length);
        const CK_RV rv = state.loaded().vendor().M_RemoteUnblockPin(
            state.own_session(idx), code.data(), static_cast<CK_ULONG>(code.size()), utf8(pin),
            pin_len);
        // Wiped before check, because check throws on failure and would otherwise skip the wipe.
        std::memset(pin, 0, sizeof pin);
        state.check(idx, rv);
    });
}
