// The authentication entry points: verify, challenge-response, session PINs, change, unblock
// and deauthenticate.
#include <algorithm>
#include <cstring>
#include <span>

#include "crypto/secure.h"
#include "minidriver/auth.h"
#include "minidriver/card_functions.h"
#include "minidriver/entry.h"
#include "minidriver/properties.h"
#include "minidriver/results.h"
#include "minidriver/session_pin.h"
#include "minidriver/tray.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver {
namespace {

constexpr DWORD invalid = sc::e_invalid_parameter;
// The shortest response CardAuthenticateChallenge passes on to the token.
constexpr DWORD min_response_length = 8;
// The highest PIN_ID that CardChangeAuthenticatorEx accepts, before it narrows the choice to the
// two known roles.
constexpr DWORD max_pin_id = 7;

std::optional<PIN_ID> role_of(const WCHAR* user_id) noexcept {
    // A null id gives no role without being read.
    return user_id ? role_of_user_id(wide_view(user_id)) : std::nullopt;
}

// A token failure of a challenge or key fetch is returned as the token's value.
DWORD raw_failure(uint32_t rc) noexcept {
    // The token's code is returned unchanged, not mapped through pin_result as PIN results are.
    return rc;
}

// Hands bytes to the caller: into *out when the caller gave a buffer (its capacity *length),
// else into a buffer from the host's allocator. *length receives the size.
DWORD hand_out(const card_call& call, std::span<const uint8_t> bytes, BYTE** out, DWORD* length) {
    // With *out null, exactly size bytes are allocated through call.alloc. With a caller buffer
    // that is too small, *length is set to the size needed: 24 bytes into a 16-byte buffer gives
    // error_insufficient_buffer and *length 24. If allocation fails, *out stays null.
    const auto size = static_cast<DWORD>(bytes.size());
    if (*out == nullptr) {
        BYTE* buffer = call.alloc(bytes.size());
        if (!buffer) return sc::error_not_enough_memory;
        *out = buffer;
    } else if (*length < size) {
        *length = size;
        return sc::error_insufficient_buffer;
    }
    std::memcpy(*out, bytes.data(), bytes.size());
    *length = size;
    return sc::success;
}

// A fresh challenge (GetChallenge P1 00) of the context's size into *out.
DWORD challenge_out(const card_call& call, BYTE** out, DWORD* length) {
    // *length is set before anything can fail, so the caller sees the size even when the challenge
    // does not come.
    const uint8_t size = effective_challenge_size(call.vendor.challenge_size);
    *length = size;
    const bool allocated = *out == nullptr;
    if (allocated) {
        *out = call.alloc(size);
        if (!*out) return sc::error_not_enough_memory;
    }
    const uint32_t rc = vexaapi::vexaapi_get_challenge(call.device, size, *out);
    // Only a buffer allocated here is freed and reset on a token failure; a buffer the caller gave
    // is left as it is.
    if (rc != 0 && allocated) {
        call.data.pfnCspFree(*out);
        *out = nullptr;
    }
    return rc == 0 ? sc::success : raw_failure(rc);
}

void keep_secret(const card_call& call, std::span<const uint8_t> secret) noexcept {
    CardVendorContext& v = call.vendor;
    // The whole field is wiped before the copy. A secret longer than the field is cut to its size,
    // and session_secret_length records the bytes actually kept.
    crypto::wipe(v.session_secret, sizeof v.session_secret);
    const size_t n = std::min(secret.size(), sizeof v.session_secret);
    std::memcpy(v.session_secret, secret.data(), n);
    v.session_secret_length = static_cast<DWORD>(n);
}

// Drops a role on the token when it leaves scope: whatever happens after the PIN check, a
// session PIN generation never leaves the role verified.
class role_dropper {
public:
    // Copying is deleted, so each dropper sends drop_role exactly once, from its destructor, on
    // every return that follows its construction.
    role_dropper(const card_call& call, PIN_ID role) noexcept : call_(call), role_(role) {}
    ~role_dropper() { drop_role(call_, role_); }
    role_dropper(const role_dropper&) = delete;
    role_dropper& operator=(const role_dropper&) = delete;

private:
    // Held by reference, so the dropper must not outlive the card_call it was made from.
    const card_call& call_;
    PIN_ID role_;
};

// Both paths verify first and then create a dropper, so on return no role is left verified on the
// token. For the user, session_key_size bytes from get_challenge_ext become the key that seals the
// PIN, and the sealed bytes go to the caller. For the admin, a fresh challenge of the context's
// size is itself the session PIN.
DWORD generate_session_pin(const card_call& call, PIN_ID pin_id, const BYTE* pin, DWORD length,
                           BYTE** session_pin, DWORD* session_length, DWORD* attempts) {
    if (pin_id == role_user) {
        if (const DWORD rc = verify_user_or_admin_pin(call, role_user, pin, length, attempts))
            return rc;
        const role_dropper drop(call, role_user);
        crypto::wiped<std::array<uint8_t, session_key_size>> key;
        if (const uint32_t rc = vexaapi::vexaapi_get_challenge_ext(
                call.device, session_key_size, key.value.data()))
            return raw_failure(rc);
        const auto sealed = seal_session_pin(key.value, {pin, length});
        if (!sealed) return sc::f_internal_error;
        // keep_secret runs only after hand_out succeeds, so a failed hand-out leaves the earlier
        // secret in place.
        if (const DWORD rc = hand_out(call, *sealed, session_pin, session_length)) return rc;
        keep_secret(call, key.value);
        return sc::success;
    }
    const uint8_t size = effective_challenge_size(call.vendor.challenge_size);
    if (length != size) return sc::w_wrong_chv;
    if (const DWORD rc = verify_admin_response(call, pin, length, attempts)) return rc;
    const role_dropper drop(call, role_admin);
    // 256 bytes is enough: size is a uint8_t, so it is at most 255.
    crypto::wiped<std::array<uint8_t, 256>> fresh;
    if (const uint32_t rc = vexaapi::vexaapi_get_challenge(call.device, size, fresh.value.data()))
        return raw_failure(rc);
    const std::span<const uint8_t> secret(fresh.value.data(), size);
    if (const DWORD rc = hand_out(call, secret, session_pin, session_length)) return rc;
    keep_secret(call, secret);
    return sc::success;
}

// For the user, the kept key opens the sealed PIN, which is then verified on the token and wiped;
// tries left are not reported. For the admin, no token command is sent at all. The data must match
// the kept secret in length and, under crypto::equal_ct, in content.
DWORD use_session_pin(const card_call& call, PIN_ID pin_id, const BYTE* data, DWORD length) {
    const CardVendorContext& v = call.vendor;
    if (pin_id == role_user) {
        if (v.session_secret_length != session_key_size) return sc::w_wrong_chv;
        const std::span<const uint8_t, session_key_size> key(v.session_secret, session_key_size);
        auto pin = open_session_pin(key, {data, length});
        if (!pin) return sc::w_wrong_chv;
        const DWORD rc = verify_user_or_admin_pin(call, role_user, pin->data(),
                                                  static_cast<DWORD>(pin->size()), nullptr);
        crypto::wipe(*pin);
        return rc;
    }
    const uint8_t size = effective_challenge_size(v.challenge_size);
    const bool same = length == size && v.session_secret_length == size &&
                      crypto::equal_ct({data, length}, {v.session_secret, size});
    return same ? sc::success : sc::w_wrong_chv;
}

}  // namespace

DWORD CardAuthenticatePin(CARD_DATA* pCardData, WCHAR* pwszUserId, BYTE* pbPin, DWORD cbPin,
                          DWORD* pcAttemptsRemaining) {
    // Tries left are written whenever the pointer is given, failures included. The tray is
    // notified only after a successful user login.
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (!pwszUserId || !pbPin) return invalid;
        const auto role = role_of(pwszUserId);
        if (!role) return invalid;
        DWORD attempts = 0;
        const DWORD rc = verify_user_or_admin_pin(call, *role, pbPin, cbPin, &attempts);
        if (pcAttemptsRemaining) *pcAttemptsRemaining = attempts;
        if (rc == sc::success && *role == role_user) notify_tray(tray_message::user_login);
        return rc;
    });
}

DWORD CardGetChallenge(CARD_DATA* pCardData, BYTE** ppbChallengeData, DWORD* pcbChallengeData) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (!ppbChallengeData || !pcbChallengeData) return invalid;
        *ppbChallengeData = nullptr;
        return challenge_out(call, ppbChallengeData, pcbChallengeData);
    });
}

DWORD CardAuthenticateChallenge(CARD_DATA* pCardData, BYTE* pbResponseData, DWORD cbResponseData,
                                DWORD* pcAttemptsRemaining) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // A response shorter than 8 bytes is rejected as a bad parameter and never reaches the
        // token.
        if (!pbResponseData || cbResponseData < min_response_length) return invalid;
        DWORD attempts = 0;
        const DWORD rc = verify_admin_response(call, pbResponseData, cbResponseData, &attempts);
        if (pcAttemptsRemaining) *pcAttemptsRemaining = attempts;
        return rc;
    });
}

DWORD CardDeauthenticate(CARD_DATA* pCardData, WCHAR* pwszUserId, DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        const auto role = role_of(pwszUserId);
        // An unknown or null user id, or any flag, is rejected. Otherwise the role is dropped and
        // the call always succeeds.
        if (!role || dwFlags != 0) return invalid;
        drop_role(call, *role);
        return sc::success;
    });
}

DWORD CardAuthenticateEx(CARD_DATA* pCardData, PIN_ID PinId, DWORD dwFlags, BYTE* pbPinData,
                         DWORD cbPinData, BYTE** ppbSessionPin, DWORD* pcbSessionPin,
                         DWORD* pcAttemptsRemaining) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // The session-PIN pointers are checked with a bit test, but dispatch below compares whole
        // values. So generate_session_pin combined with any other bit passes this check and then
        // ends in the invalid branch.
        if (PinId != role_user && PinId != role_admin) return invalid;
        if ((dwFlags & card_authenticate_generate_session_pin) &&
            (!ppbSessionPin || !pcbSessionPin))
            return invalid;
        // The 4-to-32 byte bound applies before any mode is chosen, admin responses and session
        // PINs included.
        if (!pbPinData || cbPinData < min_pin_length || cbPinData > max_pin_length) return invalid;
        DWORD attempts = 0;
        DWORD rc = sc::success;
        if (dwFlags == card_authenticate_generate_session_pin) {
            rc = generate_session_pin(call, PinId, pbPinData, cbPinData, ppbSessionPin,
                                      pcbSessionPin, &attempts);
        } else if (dwFlags == card_authenticate_session_pin) {
            rc = use_session_pin(call, PinId, pbPinData, cbPinData);
        } else if (dwFlags != 0 && dwFlags != card_pin_silent_context) {
            return invalid;
        } else if (PinId == role_admin) {
            // Without a session flag, an admin response must be exactly the challenge size, or
            // w_wrong_chv is returned before any token command.
            if (cbPinData != effective_challenge_size(call.vendor.challenge_size))
                return sc::w_wrong_chv;
            rc = verify_admin_response(call, pbPinData, cbPinData, &attempts);
        } else {
            rc = verify_user_or_admin_pin(call, role_user, pbPinData, cbPinData, &attempts);
            if (rc == sc::success) notify_tray(tray_message::user_login);
        }
        if (pcAttemptsRemaining) *pcAttemptsRemaining = attempts;
        return rc;
    });
}

DWORD CardGetChallengeEx(CARD_DATA* pCardData, PIN_ID PinId, BYTE** ppbChallengeData,
                         DWORD* pcbChallengeData, DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (PinId != role_admin || !ppbChallengeData || !pcbChallengeData) return invalid;
        *pcbChallengeData = effective_challenge_size(call.vendor.challenge_size);
        if (dwFlags != 0) return invalid;
        return challenge_out(call, ppbChallengeData, pcbChallengeData);
    });
}

DWORD CardDeauthenticateEx(CARD_DATA* pCardData, PIN_SET PinId, DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // 0 and 0xFFFFFFFF are rejected outright. pin_set_all_roles drops every role with a single
        // call. Otherwise the bits at positions role_user and role_admin each drop their role, and
        // all other bits are ignored.
        if (PinId == 0 || PinId == 0xFFFFFFFF || dwFlags != 0) return invalid;
        if (PinId == pin_set_all_roles) {
            drop_role(call, role_everyone);
            return sc::success;
        }
        if (PinId & (1u << role_user)) drop_role(call, role_user);
        if (PinId & (1u << role_admin)) drop_role(call, role_admin);
        return sc::success;
    });
}

DWORD CardChangeAuthenticator(CARD_DATA* pCardData, WCHAR* pwszUserId,
                              BYTE* pbCurrentAuthenticator, DWORD cbCurrentAuthenticator,
                              BYTE* pbNewAuthenticator, DWORD cbNewAuthenticator,
                              DWORD cRetryCount, DWORD dwFlags, DWORD* pcAttemptsRemaining) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        if (!pwszUserId || !pbCurrentAuthenticator || !pbNewAuthenticator) return invalid;
        const auto role = role_of(pwszUserId);
        if (!role) return invalid;
        // The retry count must be 0 and the new authenticator non-empty. Length checks on both
        // credentials are left to change_credential.
        if ((dwFlags != card_authenticate_pin_pin &&
             dwFlags != card_authenticate_pin_challenge_response) ||
            cRetryCount != 0 || cbNewAuthenticator == 0)
            return invalid;
        // The flag says what the current authenticator is: a PIN (proved over a fresh
        // challenge, as CardChangeAuthenticatorEx does for the user) or the response to the
        // last challenge (sent as given, as CardChangeAuthenticatorEx does for the
        // administrator).
        const DWORD mode =
            dwFlags == card_authenticate_pin_pin ? change_with_pin_text : change_with_response;
        return change_credential(call, *role, mode, pbCurrentAuthenticator, cbCurrentAuthenticator,
                                 pbNewAuthenticator, cbNewAuthenticator, pcAttemptsRemaining);
    });
}

DWORD CardChangeAuthenticatorEx(CARD_DATA* pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                BYTE* pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                PIN_ID dwTargetPinId, BYTE* pbTargetData, DWORD cbTargetData,
                                DWORD cRetryCount, DWORD* pcAttemptsRemaining) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // Both ids must be 1 to max_pin_id before the flags are looked at, so an out-of-range id
        // is rejected even for an unknown flag.
        const auto id_ok = [](PIN_ID id) { return id >= 1 && id <= max_pin_id; };
        if (!pbAuthenticatingPinData || !pbTargetData || !id_ok(dwAuthenticatingPinId) ||
            !id_ok(dwTargetPinId) || cRetryCount != 0)
            return invalid;
        const auto known = [](PIN_ID id) { return id == role_user || id == role_admin; };
        // Unblocking is allowed only with the admin authenticating and the user as target.
        if (dwFlags == pin_change_flag_unblock) {
            if (dwAuthenticatingPinId != role_admin || dwTargetPinId != role_user) return invalid;
            return unblock_target(call, role_user, pbAuthenticatingPinData,
                                  cbAuthenticatingPinData, pbTargetData, cbTargetData);
        }
        if (dwFlags != pin_change_flag_changepin || !known(dwAuthenticatingPinId) ||
            !known(dwTargetPinId))
            return invalid;
        // When the same role changes its own credential, the user proves PIN text and the admin
        // sends a response. With two different known roles, the authenticating data is used as the
        // unblocking credential for the target.
        if (dwAuthenticatingPinId == dwTargetPinId) {
            const DWORD mode =
                dwTargetPinId == role_user ? change_with_pin_text : change_with_response;
            return change_credential(call, dwTargetPinId, mode, pbAuthenticatingPinData,
                                     cbAuthenticatingPinData, pbTargetData, cbTargetData,
                                     pcAttemptsRemaining);
        }
        return unblock_target(call, dwTargetPinId, pbAuthenticatingPinData,
                              cbAuthenticatingPinData, pbTargetData, cbTargetData);
    });
}

DWORD CardUnblockPin(CARD_DATA* pCardData, WCHAR* pwszUserId, BYTE* pbAuthenticationData,
                     DWORD cbAuthenticationData, BYTE* pbNewPinData, DWORD cbNewPinData,
                     DWORD cRetryCount, DWORD dwFlags) {
    return with_card(pCardData, [&](card_call& call) -> DWORD {
        // Only the user can be unblocked, and a null user id fails here too.
        if (role_of(pwszUserId) != role_user) return invalid;
        if (!pbAuthenticationData || cbAuthenticationData < min_pin_length) return invalid;
        // The credential must be a multiple of 8 bytes: 12 bytes gives w_wrong_chv, while 16
        // passes. Both accepted flags lead to the same unblock_target call.
        if (cbAuthenticationData % 8 != 0) return sc::w_wrong_chv;
        if (!pbNewPinData || cbNewPinData < min_pin_length ||
            (dwFlags != card_authenticate_pin_pin &&
             dwFlags != card_authenticate_pin_challenge_response) ||
            cRetryCount != 0)
            return invalid;
        return unblock_target(call, role_user, pbAuthenticationData, cbAuthenticationData,
                              pbNewPinData, cbNewPinData);
    });
}

}  // namespace halvesta::minidriver
