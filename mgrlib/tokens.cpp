// The token list, connecting, token information, label, formatting, challenges, reloading and
// logging out.
#include "mgrlib/edge.h"
#include "mgrlib/text.h"

#include <cstring>

namespace halvesta::mgrlib {
namespace {

// Longest token label in bytes of UTF-8. Both format and token_set_label reject a longer label
// with errc::label_len, and token_set_label's buffer has label_max plus one bytes, so the copied
// label is always followed by a zero.
constexpr size_t label_max = 31;  // bytes of UTF-8 before the terminating zero

// Calls C_GetSlotList twice with tokenPresent set: once for the count only, then to fill a vector
// of that size. The resize keeps only as many slots as the second call reports. With no tokens the
// second call is skipped and the list is empty.
std::vector<CK_SLOT_ID> slots_with_token(const CK_FUNCTION_LIST& p11) {
    CK_ULONG count = 0;
    check(p11.C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0) check(p11.C_GetSlotList(CK_TRUE, slots.data(), &count));
    slots.resize(count);
    return slots;
}

// Takes the serial from the fixed-width serialNumber field through field_text. Yields nothing when
// C_GetTokenInfo fails, so find_tokens just leaves out a slot whose token can't be read.
std::optional<std::string> serial_of(const CK_FUNCTION_LIST& p11, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (p11.C_GetTokenInfo(slot, &info) != CKR_OK) return std::nullopt;
    return field_text(info.serialNumber);
}

// Our module's slot of the token with that serial (the proxy numbers slots its own way).
std::optional<CK_SLOT_ID> own_slot_of(const loaded_module& m, const std::string& serial) {
    // Linear search over the module's own slots that hold a token, comparing serials. The first
    // match is returned, so two tokens with one serial both map to the earlier slot.
    for (CK_SLOT_ID slot : slots_with_token(m.own()))
        if (serial_of(m.own(), slot) == serial) return slot;
    return std::nullopt;
}

// The handle test comes first, so CK_INVALID_HANDLE is never passed to the module. Any error from
// C_GetSessionInfo counts as a dead session.
bool session_alive(const CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    return session != CK_INVALID_HANDLE && p11.C_GetSessionInfo(session, &info) == CKR_OK;
}

// Rebuilds state.tokens from the slots that hold a token now. Each entry gets the slot as p11()
// numbers it, and its own_slot: the same slot when unproxied, or the own() slot with the same
// serial when proxied. A proxied token that own() can't find is left out. Whatever the old list
// still holds goes through forget_sessions before the list is replaced.
void find_tokens(library_state& state) {
    const loaded_module& m = state.loaded();
    std::vector<token_entry> found;
    for (CK_SLOT_ID slot : slots_with_token(m.p11())) {
        const auto serial = serial_of(m.p11(), slot);
        if (!serial) continue;
        token_entry entry;
        entry.slot = slot;
        entry.serial = *serial;
        if (m.proxied()) {
            const auto own = own_slot_of(m, *serial);
            if (!own) continue;
            entry.own_slot = *own;
        } else {
            entry.own_slot = slot;
        }
        // A token still in its slot keeps its sessions (and so its login).
        for (token_entry& old : state.tokens) {
            if (old.slot != slot || old.serial != *serial || !session_alive(m.p11(), old.session))
                continue;
            std::swap(entry.session, old.session);
            std::swap(entry.own_session, old.own_session);
        }
        found.push_back(std::move(entry));
    }
    for (token_entry& old : state.tokens) state.forget_sessions(old);
    state.tokens = std::move(found);
}

// Text comes from C_GetTokenInfo on the p11 slot and is written with copy_out under each
// HMGR_*_SIZE. The build number comes from the vendor extension on the own slot. A C_GetTokenInfo
// failure goes through state.check, but a failed extension call only gives a build of 0.
void get_info(library_state& state, int idx, char* serial, char* label, char* manufacturer,
              char* model, int* numbers) {
    require(serial && label && manufacturer && model && numbers, errc::arguments);
    token_entry& entry = state.token(idx);
    CK_TOKEN_INFO info{};
    state.check(idx, state.loaded().p11().C_GetTokenInfo(entry.slot, &info));
    copy_out(field_text(info.serialNumber), serial, HMGR_SERIAL_SIZE);
    copy_out(field_text(info.label), label, HMGR_LABEL_SIZE);
    copy_out(field_text(info.manufacturerID), manufacturer, HMGR_MANUFACTURER_SIZE);
    copy_out(field_text(info.model), model, HMGR_MODEL_SIZE);
    // Maps CK_UNAVAILABLE_INFORMATION and anything above 0x7FFFFFFF to 0, so no int slot turns
    // negative. For example, a free memory of 0x80000000 reports 0, while 65536 stays 65536.
    const auto as_int = [](CK_ULONG v) {
        return v == CK_UNAVAILABLE_INFORMATION || v > 0x7FFFFFFF ? 0 : static_cast<int>(v);
    };
    uint8_t build[2] = {};
    const CK_RV build_rv = state.loaded().vendor().M_GetTokenExtInfo(entry.own_slot, build);
    numbers[HMGR_INFO_USER_PIN_MAX] = as_int(info.ulMaxPinLen);
    numbers[HMGR_INFO_USER_PIN_MIN] = as_int(info.ulMinPinLen);
    numbers[HMGR_INFO_SO_PIN_MAX] = as_int(info.ulMaxPinLen);
    numbers[HMGR_INFO_SO_PIN_MIN] = as_int(info.ulMinPinLen);
    numbers[HMGR_INFO_TOTAL_MEMORY] = as_int(info.ulTotalPublicMemory);
    numbers[HMGR_INFO_FREE_MEMORY] = as_int(info.ulFreePublicMemory);
    numbers[HMGR_INFO_RESERVED_6] = 0;
    // Packs the version as major*256+minor, so firmware 2.5 gives 517. The build bytes are packed
    // the same way, so {1, 3} gives 259.
    numbers[HMGR_INFO_FIRMWARE] = info.firmwareVersion.major * 256 + info.firmwareVersion.minor;
    numbers[HMGR_INFO_BUILD] = build_rv == CKR_OK ? build[0] * 256 + build[1] : 0;
    numbers[HMGR_INFO_INITIALISED] = (info.flags & CKF_TOKEN_INITIALIZED) != 0 ? 1 : 0;
}

// Copies the caller's settings byte for byte into the vendor's parameters; the static_assert keeps
// the two sizes equal. It checks the label and both PINs, then runs M_FormatToken on the own
// session. The rv is kept before the PIN fields of the local copy are zeroed, so they are cleared
// before state.check sees a failure.
void format(library_state& state, int idx, const halvesta_format_settings& settings) {
    static_assert(sizeof(halvesta_format_settings) == sizeof(M_FORMAT_PARAMS));
    M_FORMAT_PARAMS params{};
    std::memcpy(&params, &settings, sizeof params);
    require(bounded_length(params.label, sizeof params.label) <= label_max, errc::label_len);
    for (const char* pin : {params.soPin, params.userPin}) {
        // Each PIN must measure at least 8 bytes within at most 32, otherwise it is rejected with
        // errc::pin_len before anything reaches the token.
        const size_t length = bounded_length(pin, 32);
        require(length >= 8, errc::pin_len);
    }
    const CK_RV rv = state.loaded().vendor().M_FormatToken(state.own_session(idx), &params);
    std::memset(params.soPin, 0, sizeof params.soPin);
    std::memset(params.userPin, 0, sizeof params.userPin);
    state.check(idx, rv);
    // Nobody is logged in now; fresh sessions for what comes next.
    state.forget_sessions(state.token(idx));
}

}  // namespace
}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;

// On entry *count is the capacity of indices; on return it is the number written. The token list
// is rebuilt first, and the indices are simply positions in state.tokens. For example, with 5
// tokens and *count 3 the caller gets 0, 1, 2 and a count of 3. A negative count is rejected.
extern "C" int token_find(int* indices, int* count) {
    return guarded([&](library_state& state) {
        require(indices != nullptr && count != nullptr && *count >= 0, errc::arguments);
        find_tokens(state);
        const int n = std::min<int>(*count, static_cast<int>(state.tokens.size()));
        for (int i = 0; i < n; ++i) indices[i] = i;
        *count = n;
    });
}

// Connecting is only the call to state.own_session for the token; the session it returns is not
// used here.
extern "C" int token_connect(int idx) {
    return guarded([&](library_state& state) { state.own_session(idx); });
}

extern "C" int token_get_info(int idx, char* serial, char* label, char* manufacturer, char* model,
                              int* info) {
    return guarded([&](library_state& state) {
        get_info(state, idx, serial, label, manufacturer, model, info);
    });
}

extern "C" int token_logout(int idx) {
    return guarded([&](library_state& state) {
        const CK_RV rv = state.loaded().p11().C_Logout(state.session(idx));
        // CKR_USER_NOT_LOGGED_IN passes, so logging out a token nobody is logged in to succeeds.
        if (rv != CKR_USER_NOT_LOGGED_IN) state.check(idx, rv);
    });
}

extern "C" int token_reload_all_objects(int idx) {
    return guarded([&](library_state& state) {
        state.check(idx, state.loaded().vendor().M_ReloadObjects(state.own_session(idx)));
    });
}

extern "C" int token_set_label(int idx, const char* label) {
    return guarded([&](library_state& state) {
        require(label != nullptr, errc::arguments);
        // The label must be 1 to label_max bytes within the first HMGR_SET_LABEL_SIZE bytes. It is
        // copied into a zeroed buffer of 32 bytes, so "Office" goes out as 6 bytes followed by 26
        // zeros.
        const size_t length = bounded_length(label, HMGR_SET_LABEL_SIZE);
        require(length > 0 && length <= label_max, errc::label_len);
        char text[label_max + 1] = {};
        std::memcpy(text, label, length);
        state.check(idx, state.loaded().vendor().M_SetTokenLabel(
                             state.own_session(idx), reinterpret_cast<CK_UTF8CHAR_PTR>(text)));
    });
}

extern "C" int token_format(int idx, const halvesta_format_settings* settings) {
    return guarded([&](library_state& state) {
        require(settings != nullptr, errc::arguments);
        format(state, idx, *settings);
    });
}

extern "C" int token_get_challenge(int idx, unsigned char* challenge) {
    return guarded([&](library_state& state) {
        require(challenge != nullptr, errc::arguments);
        // The whole HMGR_CHALLENGE_BUFFER is zeroed first. Only HMGR_CHALLENGE_SIZE bytes are then
        // filled by C_GenerateRandom on the p11 session, so any bytes past them stay zero.
        std::memset(challenge, 0, HMGR_CHALLENGE_BUFFER);
        state.check(idx, state.loaded().p11().C_GenerateRandom(state.session(idx), challenge,
                                                               HMGR_CHALLENGE_SIZE));
    });
}
