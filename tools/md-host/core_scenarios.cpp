// md-host scenarios of the context, the property table, PINs and administrator
// authentication. Each prints its calls and checks the answers a formatted token gives.
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "minidriver/card_functions.h"
#include "platform/cert_store.h"
#include "tests/platform/test_certificate.h"
#include "tools/md-host/fixtures.h"
#include "tools/md-host/scenario.h"

namespace halvesta::mdhost {
namespace {

namespace sc = md::sc;
using md::PIN_ID;
using md::WCHAR;

// The tries per PIN after md-host's formatting; the scenarios expect these counts less one after a
// single wrong attempt.
constexpr DWORD user_tries = 10;  // as md-host's formatting installs them
constexpr DWORD so_tries = 15;

// The library's functions, resolved by name.
struct card_api {
    // Each entry point is looked up in the loaded library by its exported name when the struct is
    // built, once per scenario.
    explicit card_api(const md_host& h)
        : get_property(h.function<md::PFN_CARD_GET_PROPERTY>("CardGetProperty")),
          set_property(h.function<md::PFN_CARD_SET_PROPERTY>("CardSetProperty")),
          capabilities(h.function<md::PFN_CARD_QUERY_CAPABILITIES>("CardQueryCapabilities")),
          free_space(h.function<md::PFN_CARD_QUERY_FREE_SPACE>("CardQueryFreeSpace")),
          key_sizes(h.function<md::PFN_CARD_QUERY_KEY_SIZES>("CardQueryKeySizes")),
          authenticate_pin(h.function<md::PFN_CARD_AUTHENTICATE_PIN>("CardAuthenticatePin")),
          get_challenge(h.function<md::PFN_CARD_GET_CHALLENGE>("CardGetChallenge")),
          authenticate_challenge(
              h.function<md::PFN_CARD_AUTHENTICATE_CHALLENGE>("CardAuthenticateChallenge")),
          unblock_pin(h.function<md::PFN_CARD_UNBLOCK_PIN>("CardUnblockPin")),
          deauthenticate(h.function<md::PFN_CARD_DEAUTHENTICATE>("CardDeauthenticate")),
          get_challenge_ex(h.function<md::PFN_CARD_GET_CHALLENGE_EX>("CardGetChallengeEx")),
          authenticate_ex(h.function<md::PFN_CARD_AUTHENTICATE_EX>("CardAuthenticateEx")),
          change_ex(h.function<md::PFN_CARD_CHANGE_AUTHENTICATOR_EX>("CardChangeAuthenticatorEx")),
          deauthenticate_ex(h.function<md::PFN_CARD_DEAUTHENTICATE_EX>("CardDeauthenticateEx")) {}
    md::PFN_CARD_GET_PROPERTY get_property;
    md::PFN_CARD_SET_PROPERTY set_property;
    md::PFN_CARD_QUERY_CAPABILITIES capabilities;
    md::PFN_CARD_QUERY_FREE_SPACE free_space;
    md::PFN_CARD_QUERY_KEY_SIZES key_sizes;
    md::PFN_CARD_AUTHENTICATE_PIN authenticate_pin;
    md::PFN_CARD_GET_CHALLENGE get_challenge;
    md::PFN_CARD_AUTHENTICATE_CHALLENGE authenticate_challenge;
    md::PFN_CARD_UNBLOCK_PIN unblock_pin;
    md::PFN_CARD_DEAUTHENTICATE deauthenticate;
    md::PFN_CARD_GET_CHALLENGE_EX get_challenge_ex;
    md::PFN_CARD_AUTHENTICATE_EX authenticate_ex;
    md::PFN_CARD_CHANGE_AUTHENTICATOR_EX change_ex;
    md::PFN_CARD_DEAUTHENTICATE_EX deauthenticate_ex;
};

// The PIN bytes without a terminator; the size goes to the calls separately.
std::vector<BYTE> bytes_of(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

// Returns whether the acquire matched success, so a scenario can stop at once instead of running
// calls against no context.
bool acquired(run_context& r) {
    return r.check.expect_rc(r.host.acquire(), sc::success, "CardAcquireContext on the token");
}

// A DWORD property, or nothing.
std::optional<DWORD> dword_property(run_context& r, card_api& api, const char16_t* name,
                                    DWORD flags = 0) {
    DWORD value = 0, length = 0;
    // A failure, or a length other than 4, gives nullopt rather than a half-read value.
    const DWORD rc = api.get_property(&r.host.card(), name, reinterpret_cast<BYTE*>(&value),
                                      sizeof value, &length, flags);
    if (rc != sc::success || length != sizeof value) return std::nullopt;
    return value;
}

DWORD roles_now(run_context& r, card_api& api) {
    // 0xFFFFFFFF is returned when the read fails. It differs from every value the checks expect
    // (0, 2 and 4), so a failed read never passes as a role.
    return dword_property(r, api, u"Authenticated State").value_or(0xFFFFFFFF);
}

// The user PIN through CardAuthenticatePin; attempts into *attempts.
DWORD user_login(run_context& r, card_api& api, const std::string& pin, DWORD* attempts) {
    auto bytes = bytes_of(pin);
    // The user name is passed to the call through data().
    std::u16string user = u"user";
    return api.authenticate_pin(&r.host.card(), user.data(), bytes.data(),
                                static_cast<DWORD>(bytes.size()), attempts);
}

// A fresh challenge (CardGetChallenge) and the administrator's response to it.
std::vector<uint8_t> fresh_response(run_context& r, card_api& api) {
    BYTE* challenge = nullptr;
    DWORD length = 0;
    const DWORD rc = api.get_challenge(&r.host.card(), &challenge, &length);
    std::vector<uint8_t> response;
    // On failure, or when no challenge comes back, the vector stays empty, and a caller checking
    // its size, such as the 16-byte check, sees the difference. The challenge buffer is handed
    // back either way.
    if (rc == sc::success && challenge) response = admin_response(r.opts.so_pin, {challenge, length});
    md_host::free(challenge);
    return response;
}

// ---- context: acquired, negotiated and deleted
void run_context_scenario(run_context& r) {
    if (!acquired(r)) return;
    // The library was given version 7 and is expected to answer with 6.
    r.check.expect(r.host.card().dwVersion == 6, "version 7 negotiated down to 6 (got %u)",
                   r.host.card().dwVersion);
    r.check.expect(r.host.card().pfnCardGetProperty != nullptr &&
                       r.host.card().pfnCardConstructDHAgreement == nullptr &&
                       r.host.card().pfnCardDeriveKey == nullptr,
                   "function table filled for version 6, DH entries left empty");
    // Resolved before the context is deleted, so the NULL call below still has a function to go
    // through.
    auto del = r.host.function<md::PFN_CARD_DELETE_CONTEXT>("CardDeleteContext");
    r.check.expect_rc(r.host.delete_context(), sc::success, "CardDeleteContext");
    r.check.expect(r.host.card().pvVendorSpecific == nullptr, "vendor context cleared");
    r.check.expect_rc(del(nullptr), sc::e_invalid_parameter, "CardDeleteContext(NULL)");
    // Counts what the library took through the host's allocator; after the delete and the refused
    // call, nothing may remain.
    r.check.expect(md_host::outstanding_allocations() == 0,
                   "every allocation of the library given back (%ld left)",
                   md_host::outstanding_allocations());
}

// ---- edges: versions, flags, ATRs and handles
void run_edges(run_context& r) {
    // The version requested, the flags, the code expected and, on success, the version the library
    // settles on.
    struct version_case {
        DWORD version, flags, expected, negotiated;
    };
    // Versions 4 and 5 stay as given, 3 is refused, and version 7 with flag 1 is accepted but
    // settles on 6, while version 6 with flag 1 is refused and flag 2 is refused even at 7.
    constexpr version_case versions[] = {
        {3, 0, sc::error_revision_mismatch, 3},
        {4, 0, sc::success, 4},
        {5, 0, sc::success, 5},
        {6, 1, sc::e_invalid_parameter, 6},  // no-card mode only from version 7
        {7, 1, sc::success, 6},
        {7, 2, sc::e_invalid_parameter, 7},
    };
    for (const auto& c : versions) {
        // A fresh CARD_DATA per case, so one case's negotiated version cannot leak into the next.
        CARD_DATA d = r.host.fresh_card_data(c.version);
        const DWORD rc = r.host.acquire_with(d, c.flags);
        r.check.expect_rc(rc, c.expected, "version %u flags %u", c.version, c.flags);
        if (c.expected == sc::success)
            r.check.expect(d.dwVersion == c.negotiated, "  negotiated %u", d.dwVersion);
    }
    struct atr_case {
        const char* what;
        int byte;  // byte to flip, -1: drop the last byte
        DWORD expected;
    };
    // Flipping byte 17, 18 or 22 still matches, while byte 0 or 16 does not. Dropping the last
    // byte makes the ATR 22 bytes long, which is refused as a parameter error rather than as an
    // unknown card.
    constexpr atr_case atrs[] = {
        {"ATR differing in byte 17", 17, sc::success},
        {"ATR differing in byte 18", 18, sc::success},
        {"ATR differing in byte 22", 22, sc::success},
        {"ATR differing in byte 16", 16, sc::e_unknown_card},
        {"ATR differing in byte 0", 0, sc::e_unknown_card},
        {"ATR of 22 bytes", -1, sc::e_invalid_parameter},
    };
    for (const auto& c : atrs) {
        std::vector<BYTE> atr = r.host.atr();
        if (c.byte < 0)
            atr.pop_back();
        else
            atr[static_cast<size_t>(c.byte)] ^= 0x5A;
        CARD_DATA d = r.host.fresh_card_data();
        d.pbAtr = atr.data();
        d.cbAtr = static_cast<DWORD>(atr.size());
        r.check.expect_rc(r.host.acquire_with(d, 0), c.expected, "%s", c.what);
    }
    // Each case starts again from fresh card data, so exactly one field is wrong at a time.
    CARD_DATA d = r.host.fresh_card_data();
    d.hScard = 0;
    r.check.expect_rc(r.host.acquire_with(d, 0), sc::e_invalid_handle, "no card handle");
    d = r.host.fresh_card_data();
    d.pfnCspAlloc = nullptr;
    r.check.expect_rc(r.host.acquire_with(d, 0), sc::e_invalid_parameter, "no allocator");
    d = r.host.fresh_card_data();
    d.pbAtr = nullptr;
    r.check.expect_rc(r.host.acquire_with(d, 0), sc::e_invalid_parameter, "no ATR");
    // Refused acquires must leave nothing allocated either.
    r.check.expect(md_host::outstanding_allocations() == 0, "no allocation left behind");
}

// ---- properties: the table, exact names, read-only rows, buffers
void run_properties(run_context& r) {
    if (!acquired(r)) return;
    card_api api(r.host);
    CARD_DATA* card = &r.host.card();
    std::array<BYTE, 64> buffer{};
    DWORD length = 0;
    auto get = [&](const char16_t* name, DWORD size, DWORD flags) {
        length = 0;
        // 0xEE fills the buffer before each read, so bytes left by an earlier call cannot pass for
        // this call's output.
        buffer.fill(0xEE);
        return api.get_property(card, name, buffer.data(), size, &length, flags);
    };
    struct get_case {
        const char16_t* name;
        DWORD size, flags, expected, length;
    };
    // Names must match exactly, since case and a trailing space are refused. One byte short of the
    // size gives a buffer error. Flags select a variant: PIN Information takes 1 or 2 but not 3,
    // and Algorithms needs 10 bytes with flag 1 but 8 with flag 2. Buffer errors are expected as
    // e_insufficient_buffer for some properties and error_insufficient_buffer for others.
    const get_case gets[] = {
        {u"Free Space", 16, 0, sc::success, 16},
        {u"Free Space", 15, 0, sc::e_insufficient_buffer, 0},
        {u"free space", 16, 0, sc::e_invalid_parameter, 0},
        {u"Free Space ", 16, 0, sc::e_invalid_parameter, 0},
        {u"Capabilities", 12, 0, sc::success, 12},
        {u"Capabilities", 11, 0, sc::error_insufficient_buffer, 0},
        {u"Key Sizes", 20, 1, sc::success, 20},
        {u"Key Sizes", 20, 9, sc::e_invalid_parameter, 0},
        {u"Read Only Mode", 4, 0, sc::success, 4},
        {u"Cache Mode", 4, 0, sc::success, 4},
        {u"Supports Windows x.509 Enrollment", 4, 0, sc::success, 4},
        {u"Card Identifier", 16, 0, sc::success, 16},
        {u"Card Identifier", 15, 0, sc::error_insufficient_buffer, 0},
        {u"Card Serial Number", 16, 0, sc::success, 16},
        {u"PIN Information", 36, 1, sc::success, 36},
        {u"PIN Information", 36, 2, sc::success, 36},
        {u"PIN Information", 36, 3, sc::e_invalid_parameter, 0},
        {u"PIN List", 4, 0, sc::success, 4},
        {u"Authenticated State", 4, 0, sc::success, 4},
        {u"PIN Strength Verify", 4, 1, sc::success, 4},
        {u"PIN Strength Change", 4, 0, sc::e_unsupported_feature, 0},
        {u"Parent Window", 8, 0, sc::success, 8},
        {u"PIN Context String", 4, 0, sc::e_unsupported_feature, 0},
        {u"Key Import Support", 4, 0, sc::success, 4},
        {u"Algorithms", 10, 1, sc::success, 10},
        {u"Algorithms", 8, 2, sc::success, 8},
        {u"Algorithms", 9, 1, sc::error_insufficient_buffer, 0},
        {u"Algorithms", 10, 3, sc::e_invalid_parameter, 0},
    };
    for (const auto& c : gets) {
        const DWORD rc = get(c.name, c.size, c.flags);
        // Each char16_t is narrowed to a char for printing; that gives the right text because
        // every name in the tables is ASCII.
        const std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        r.check.expect_rc(rc, c.expected, "get \"%s\" (size %u, flags %u)", name.c_str(), c.size,
                          c.flags);
        // The length is compared only on success; failing cases list 0 but are never checked
        // against it.
        if (rc == sc::success) r.check.expect(length == c.length, "  length %u", length);
    }
    // Values a formatted token gives.
    r.check.expect(dword_property(r, api, u"PIN List") == 6u, "PIN List is 6");
    r.check.expect(dword_property(r, api, u"Cache Mode") == 2u, "Cache Mode session only");
    r.check.expect(dword_property(r, api, u"Authenticated State") == 0u, "nobody verified");
    get(u"Card Serial Number", 16, 0);
    const std::string serial(buffer.begin(), buffer.begin() + 16);
    // rfind with position 0 tests whether the serial begins with "HV".
    r.check.expect(serial.rfind("HV", 0) == 0, "serial number \"%s\"", serial.c_str());
    get(u"Algorithms", 10, 1);
    // 10 bytes is u"3DES" with its terminator: four 2-byte characters plus a 2-byte NUL.
    r.check.expect(std::memcmp(buffer.data(), u"3DES", 10) == 0, "cipher algorithms \"3DES\"");

    struct set_case {
        const char16_t* name;
        bool with_data;
        DWORD size, flags, expected;
    };
    // Read-only rows are refused, rows the library does not write are unsupported, and only Read
    // Only Mode and PIN Context String accept the value; setting Cache Mode with flag 1 is a
    // parameter error, not an unsupported feature.
    const set_case sets[] = {
        {u"Algorithms", true, 4, 0, sc::e_invalid_parameter},
        {u"Key Import Support", true, 4, 0, sc::e_invalid_parameter},
        {u"Free Space", true, 16, 0, sc::e_invalid_parameter},
        {u"Card Serial Number", true, 16, 0, sc::e_unsupported_feature},
        {u"Card Serial Number", false, 16, 0, sc::e_invalid_parameter},
        {u"PIN Information", true, 36, 0, sc::e_unsupported_feature},
        {u"Read Only Mode", true, 4, 0, sc::success},
        {u"Cache Mode", true, 4, 0, sc::e_unsupported_feature},
        {u"Cache Mode", true, 4, 1, sc::e_invalid_parameter},
        {u"PIN Context String", true, 4, 0, sc::success},
        {u"No Such Property", true, 4, 0, sc::e_invalid_parameter},
    };
    for (const auto& c : sets) {
        // The same 4-byte payload, 2, goes to every set; only the name, the null data pointer, the
        // size and the flags vary.
        DWORD value = 2;
        const std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        r.check.expect_rc(api.set_property(card, c.name,
                                           c.with_data ? reinterpret_cast<BYTE*>(&value) : nullptr,
                                           c.size, c.flags),
                          c.expected, "set \"%s\"%s", name.c_str(), c.with_data ? "" : " (no data)");
    }
    // A handle that is no window is refused but kept.
    void* handle = reinterpret_cast<void*>(0x1234);
    // 8 bytes, the size of a pointer on the 64-bit hosts this runs on; the library answers invalid
    // parameter yet keeps the handle, and the get below shows that.
    r.check.expect_rc(api.set_property(card, u"Parent Window", reinterpret_cast<BYTE*>(&handle),
                                       8, 0),
                      sc::e_invalid_parameter, "set \"Parent Window\" to a non-window");
    void* back = nullptr;
    api.get_property(card, u"Parent Window", reinterpret_cast<BYTE*>(&back), 8, &length, 0);
    r.check.expect(back == handle, "  and a get returns that handle");

    md::CARD_CAPABILITIES caps{};
    r.check.expect_rc(api.capabilities(card, &caps), sc::success, "CardQueryCapabilities");
    r.check.expect(caps.dwVersion == 1 && caps.fCertificateCompression && caps.fKeyGen,
                   "  version 1, compression and key generation");
    // The same structure is sent again asking for version 2, which must be refused as a revision
    // mismatch.
    caps.dwVersion = 2;
    r.check.expect_rc(api.capabilities(card, &caps), sc::error_revision_mismatch,
                      "CardQueryCapabilities version 2");
    md::CARD_KEY_SIZES sizes{};
    // Key spec 1 reports RSA from 1024 to 2048 bits in steps of 1024; key spec 9 is refused.
    r.check.expect_rc(api.key_sizes(card, 1, 0, &sizes), sc::success, "CardQueryKeySizes(1)");
    r.check.expect(sizes.dwMinimumBitlen == 1024 && sizes.dwMaximumBitlen == 2048 &&
                       sizes.dwIncrementalBitlen == 1024,
                   "  RSA 1024-2048 by 1024");
    r.check.expect_rc(api.key_sizes(card, 9, 0, &sizes), sc::e_invalid_parameter,
                      "CardQueryKeySizes(9)");
}

// ---- free space of a token without containers
void run_free_space(run_context& r) {
    if (!acquired(r)) return;
    card_api api(r.host);
    md::CARD_FREE_SPACE_INFO info{};
    r.check.expect_rc(api.free_space(&r.host.card(), 0, &info), sc::success, "CardQueryFreeSpace");
    std::printf("  %u bytes free, %u of %u containers available\n", info.dwBytesAvailable,
                info.dwKeyContainersAvailable, info.dwMaxKeyContainers);
    // A formatted token without containers must offer all eight containers.
    r.check.expect(info.dwKeyContainersAvailable == 8 && info.dwMaxKeyContainers == 8,
                   "8 of 8 containers available");
    r.check.expect(info.dwBytesAvailable > 0, "free bytes reported");
    // Any non-zero flag is expected to be refused; flag 1 stands for them here.
    r.check.expect_rc(api.free_space(&r.host.card(), 1, &info), sc::e_invalid_parameter,
                      "CardQueryFreeSpace flags 1");
}

// ---- user PIN: checks before the token, wrong PIN with tries, right PIN, session PIN
void run_pin(run_context& r) {
    if (!acquired(r)) return;
    card_api api(r.host);
    CARD_DATA* card = &r.host.card();
    // 99 is only a start value that the first wrong PIN overwrites.
    DWORD attempts = 99;
    std::u16string bad_id = u"User";
    auto pin = bytes_of(r.opts.user_pin);
    // Only the lower-case id "user" is accepted; "User" fails before any PIN is looked at.
    r.check.expect_rc(api.authenticate_pin(card, bad_id.data(), pin.data(), 8, &attempts),
                      sc::e_invalid_parameter, "user id \"User\"");
    struct local_case {
        const char* what;
        std::string pin;
    };
    // Lengths 3 and 33, and a 9-byte PIN with a NUL in the middle, are all answered as a wrong
    // PIN.
    const local_case locals[] = {
        {"3-byte PIN", "123"},
        {"33-byte PIN", std::string(33, '1')},
        {"PIN with a NUL inside", std::string("1234\0" "5678", 9)},
    };
    for (const auto& c : locals)
        r.check.expect_rc(user_login(r, api, c.pin, &attempts), sc::w_wrong_chv, "%s", c.what);
    // None of those reached the token: the first wrong PIN leaves tries - 1.
    r.check.expect_rc(user_login(r, api, "wrong-pin", &attempts), sc::w_wrong_chv, "wrong PIN");
    // Tries left of user_tries - 1, that is 9, proves the three rejected PINs above cost nothing.
    r.check.expect(attempts == user_tries - 1, "  %u tries left", attempts);
    r.check.expect_rc(user_login(r, api, r.opts.user_pin, &attempts), sc::success, "right PIN");
    // 2 is the user role in Authenticated State.
    r.check.expect(roles_now(r, api) == 2, "Authenticated State: user");
    std::u16string user = u"user";
    r.check.expect_rc(api.deauthenticate(card, user.data(), 0), sc::success, "CardDeauthenticate");
    r.check.expect(roles_now(r, api) == 0, "Authenticated State: nobody");

    // A session PIN for the user: made, the role dropped, then accepted in place of the PIN.
    BYTE* session = nullptr;
    DWORD session_length = 0;
    r.check.expect_rc(api.authenticate_ex(card, md::role_user,
                                          md::card_authenticate_generate_session_pin, pin.data(),
                                          static_cast<DWORD>(pin.size()), &session,
                                          &session_length, &attempts),
                      sc::success, "CardAuthenticateEx: generate a session PIN");
    // The session PIN rounds up to the next multiple of 8 with at least one extra byte: an 8-byte
    // PIN gives (1 + 1) * 8 = 16, a 12-byte one also 16, and a 16-byte one 24.
    r.check.expect(session_length == (pin.size() / 8 + 1) * 8, "  %u bytes for an %u-byte PIN",
                   session_length, static_cast<unsigned>(pin.size()));
    r.check.expect(roles_now(r, api) == 0, "  the role is dropped afterwards");
    r.check.expect_rc(api.authenticate_ex(card, md::role_user, md::card_authenticate_session_pin,
                                          session, session_length, nullptr, nullptr, &attempts),
                      sc::success, "CardAuthenticateEx with the session PIN");
    r.check.expect(roles_now(r, api) == 2, "  user verified");
    if (session) {
        // Flipping one bit of the first byte must turn the session PIN into a wrong one.
        session[0] ^= 1;
        r.check.expect_rc(api.authenticate_ex(card, md::role_user,
                                              md::card_authenticate_session_pin, session,
                                              session_length, nullptr, nullptr, &attempts),
                          sc::w_wrong_chv, "a altered session PIN");
    }
    md_host::free(session);
    // A role mask of 0 is refused; 6 clears the user bit 2 and the administrator bit 4 together.
    r.check.expect_rc(api.deauthenticate_ex(card, 0, 0), sc::e_invalid_parameter,
                      "CardDeauthenticateEx(0)");
    r.check.expect_rc(api.deauthenticate_ex(card, 6, 0), sc::success, "CardDeauthenticateEx(6)");
    r.check.expect(roles_now(r, api) == 0, "  both roles dropped");
}

// ---- the user PIN blocked by wrong PINs, then unblocked with the administrator's response
void run_block_and_unblock(run_context& r) {
    if (!acquired(r)) return;
    card_api api(r.host);
    CARD_DATA* card = &r.host.card();
    DWORD attempts = 0;
    // user_tries - 1 wrong PINs, 9 here, leave one try; their results are ignored, and only
    // attempts is read afterwards.
    for (DWORD i = 1; i < user_tries; ++i) {
        user_login(r, api, "wrong-pin", &attempts);
    }
    r.check.expect(attempts == 1, "after %u wrong PINs, 1 try left (%u)", user_tries - 1, attempts);
    r.check.expect_rc(user_login(r, api, "wrong-pin", &attempts), sc::w_chv_blocked,
                      "the last wrong PIN blocks");
    // A blocked PIN answers blocked even to the right PIN, so the block is not lifted by knowing
    // the PIN.
    r.check.expect_rc(user_login(r, api, r.opts.user_pin, &attempts), sc::w_chv_blocked,
                      "the right PIN while blocked");

    std::u16string user = u"user", admin = u"admin";
    auto new_pin = bytes_of(r.opts.new_pin);
    auto response = fresh_response(r, api);
    r.check.expect(response.size() == 16, "a 16-byte challenge answered");
    // Only "user" can be unblocked; asking for "admin" is a parameter error, even with a valid
    // response.
    r.check.expect_rc(api.unblock_pin(card, admin.data(), response.data(),
                                      static_cast<DWORD>(response.size()), new_pin.data(),
                                      static_cast<DWORD>(new_pin.size()), 0, 2),
                      sc::e_invalid_parameter, "CardUnblockPin for \"admin\"");
    std::vector<BYTE> twelve(12, 0x11);
    // A 12-byte response is answered as a wrong answer, not as a parameter error.
    r.check.expect_rc(api.unblock_pin(card, user.data(), twelve.data(), 12, new_pin.data(),
                                      static_cast<DWORD>(new_pin.size()), 0, 2),
                      sc::w_wrong_chv, "CardUnblockPin with 12 bytes of response");
    // A new challenge before each attempt, so every response is computed for the challenge the
    // token issued last.
    response = fresh_response(r, api);
    response[0] ^= 1;
    r.check.expect_rc(api.unblock_pin(card, user.data(), response.data(),
                                      static_cast<DWORD>(response.size()), new_pin.data(),
                                      static_cast<DWORD>(new_pin.size()), 0, 2),
                      sc::w_wrong_chv, "CardUnblockPin with a wrong response");
    response = fresh_response(r, api);
    r.check.expect_rc(api.unblock_pin(card, user.data(), response.data(),
                                      static_cast<DWORD>(response.size()), new_pin.data(),
                                      static_cast<DWORD>(new_pin.size()), 0, 2),
                      sc::success, "CardUnblockPin with the administrator's response");
    // After the unblock only the new PIN works.
    r.check.expect_rc(user_login(r, api, r.opts.user_pin, &attempts), sc::w_wrong_chv,
                      "the old PIN after the unblock");
    r.check.expect_rc(user_login(r, api, r.opts.new_pin, &attempts), sc::success,
                      "the new PIN after the unblock");
    auto old_pin = bytes_of(r.opts.user_pin);
    // Changes the new PIN back to the configured one, so the token ends with the PIN the other
    // scenarios log in with.
    r.check.expect_rc(api.change_ex(card, md::pin_change_flag_changepin, md::role_user,
                                    new_pin.data(), static_cast<DWORD>(new_pin.size()),
                                    md::role_user, old_pin.data(),
                                    static_cast<DWORD>(old_pin.size()), 0, &attempts),
                      sc::success, "the first PIN set again");
}

// ---- the user PIN changed and changed back
void run_change_pin(run_context& r) {
    if (!acquired(r)) return;
    card_api api(r.host);
    CARD_DATA* card = &r.host.card();
    DWORD attempts = 0;
    auto old_pin = bytes_of(r.opts.user_pin);
    auto new_pin = bytes_of(r.opts.new_pin);
    // from is the current PIN and to the new one; attempts receives the tries left after a
    // failure.
    auto change = [&](std::vector<BYTE>& from, std::vector<BYTE>& to) {
        return api.change_ex(card, md::pin_change_flag_changepin, md::role_user, from.data(),
                             static_cast<DWORD>(from.size()), md::role_user, to.data(),
                             static_cast<DWORD>(to.size()), 0, &attempts);
    };
    auto wrong = bytes_of("not-the-pin");
    r.check.expect_rc(change(wrong, new_pin), sc::w_wrong_chv, "change with a wrong PIN");
    // A wrong current PIN costs one try, leaving 9.
    r.check.expect(attempts == user_tries - 1, "  %u tries left", attempts);
    r.check.expect_rc(change(old_pin, new_pin), sc::success, "CardChangeAuthenticatorEx");
    // A successful change leaves the user verified, with no separate login.
    r.check.expect(roles_now(r, api) == 2, "  user verified with the new PIN");
    r.check.expect_rc(user_login(r, api, r.opts.user_pin, &attempts), sc::w_wrong_chv,
                      "the old PIN");
    r.check.expect_rc(user_login(r, api, r.opts.new_pin, &attempts), sc::success, "the new PIN");
    r.check.expect_rc(change(new_pin, old_pin), sc::success, "changed back");
    // Flags 3 are refused even with otherwise well-formed PINs.
    r.check.expect_rc(api.change_ex(card, 3, 1, old_pin.data(), 8, 1, new_pin.data(), 8, 0,
                                    &attempts),
                      sc::e_invalid_parameter, "CardChangeAuthenticatorEx flags 3");
}

// ---- the administrator's challenge-response
void run_admin(run_context& r) {
    if (!acquired(r)) return;
    card_api api(r.host);
    CARD_DATA* card = &r.host.card();
    DWORD attempts = 0;
    BYTE* challenge = nullptr;
    DWORD length = 0;
    r.check.expect_rc(api.get_challenge_ex(card, md::role_admin, &challenge, &length, 0),
                      sc::success, "CardGetChallengeEx(admin)");
    r.check.expect(length == 16, "  16-byte challenge");
    auto response = admin_response(r.opts.so_pin, {challenge, length});
    md_host::free(challenge);
    // Changing one bit of byte 3 spoils the response; the failure must cost one SO try, leaving
    // so_tries - 1, that is 14.
    response[3] ^= 0x40;
    r.check.expect_rc(api.authenticate_ex(card, md::role_admin, 0, response.data(),
                                          static_cast<DWORD>(response.size()), nullptr, nullptr,
                                          &attempts),
                      sc::w_wrong_chv, "CardAuthenticateEx(admin) with a wrong response");
    r.check.expect(attempts == so_tries - 1, "  %u tries left", attempts);
    // The response just sent answered the previous challenge, so a new challenge is fetched before
    // computing the correct response.
    challenge = nullptr;
    api.get_challenge_ex(card, md::role_admin, &challenge, &length, 0);
    response = admin_response(r.opts.so_pin, {challenge, length});
    md_host::free(challenge);
    r.check.expect_rc(api.authenticate_ex(card, md::role_admin, 0, response.data(),
                                          static_cast<DWORD>(response.size()), nullptr, nullptr,
                                          &attempts),
                      sc::success, "CardAuthenticateEx(admin) with the response");
    const DWORD roles = roles_now(r, api);
    // 4 is the administrator role in Authenticated State.
    r.check.expect(roles == 4, "Authenticated State: administrator (%u)", roles);
    // The card identifier is the administrator's to write; empty text restores the token's.
    std::array<BYTE, 16> serial{};
    DWORD serial_length = 0;
    api.get_property(card, u"Card Serial Number", serial.data(), 16, &serial_length, 0);
    std::string id = "MD-HOST-ID";
    r.check.expect_rc(api.set_property(card, u"Card Identifier", reinterpret_cast<BYTE*>(id.data()),
                                       static_cast<DWORD>(id.size()), 0),
                      sc::success, "set \"Card Identifier\" as administrator");
    std::array<BYTE, 16> now{};
    api.get_property(card, u"Card Serial Number", now.data(), 16, &serial_length, 0);
    // The 10-byte identifier reads back through Card Serial Number, zero-padded to 16 bytes.
    r.check.expect(std::memcmp(now.data(), "MD-HOST-ID\0\0\0\0\0", 16) == 0,
                   "  the serial number reads it back");
    // Four zero bytes count as empty text.
    BYTE empty[4] = {};
    r.check.expect_rc(api.set_property(card, u"Card Identifier", empty, 4, 0), sc::success,
                      "set \"Card Identifier\" to empty text");
    api.get_property(card, u"Card Serial Number", now.data(), 16, &serial_length, 0);
    r.check.expect(now == serial, "  the token's own identifier is back");
    // 16 bytes is the longest identifier accepted, so a 17-byte length is refused.
    r.check.expect_rc(api.set_property(card, u"Card Identifier", reinterpret_cast<BYTE*>(id.data()),
                                       17, 0),
                      sc::e_invalid_parameter, "set \"Card Identifier\" with 17 bytes");
    // Once the administrator role is dropped, the identifier can be written neither with nobody
    // verified nor as the user.
    r.check.expect_rc(api.deauthenticate_ex(card, 4, 0), sc::success, "CardDeauthenticateEx(4)");
    r.check.expect(roles_now(r, api) == 0, "  dropped");
    r.check.expect_rc(api.set_property(card, u"Card Identifier", reinterpret_cast<BYTE*>(id.data()),
                                       static_cast<DWORD>(id.size()), 0),
                      sc::w_security_violation, "set \"Card Identifier\" with nobody verified");
    DWORD user_attempts = 0;
    r.check.expect_rc(user_login(r, api, r.opts.user_pin, &user_attempts), sc::success, "user PIN");
    r.check.expect_rc(api.set_property(card, u"Card Identifier", reinterpret_cast<BYTE*>(id.data()),
                                       static_cast<DWORD>(id.size()), 0),
                      sc::w_security_violation, "set \"Card Identifier\" as the user");
    api.get_property(card, u"Card Serial Number", now.data(), 16, &serial_length, 0);
    r.check.expect(now == serial, "  the identifier is unchanged");
    // Drops every role before the next way of authenticating as administrator.
    api.deauthenticate_ex(card, 6, 0);

    response = fresh_response(r, api);
    r.check.expect_rc(api.authenticate_challenge(card, response.data(),
                                                 static_cast<DWORD>(response.size()), &attempts),
                      sc::success, "CardAuthenticateChallenge");
    r.check.expect(roles_now(r, api) == 4, "Authenticated State: administrator");
    // A 7-byte response is refused as a parameter error, not counted as a wrong answer.
    r.check.expect_rc(api.authenticate_challenge(card, response.data(), 7, &attempts),
                      sc::e_invalid_parameter, "CardAuthenticateChallenge with 7 bytes");

    // An administrator session PIN: random bytes from the token, accepted once stored.
    response = fresh_response(r, api);
    BYTE* session = nullptr;
    DWORD session_length = 0;
    r.check.expect_rc(api.authenticate_ex(card, md::role_admin,
                                          md::card_authenticate_generate_session_pin,
                                          response.data(), static_cast<DWORD>(response.size()),
                                          &session, &session_length, &attempts),
                      sc::success, "CardAuthenticateEx(admin): generate a session PIN");
    r.check.expect_rc(api.authenticate_ex(card, md::role_admin, md::card_authenticate_session_pin,
                                          session, session_length, nullptr, nullptr, &attempts),
                      sc::success, "  and use it");
    md_host::free(session);
    // A response longer than the challenge counts as a wrong answer rather than a parameter error.
    std::vector<BYTE> wrong(24, 1);
    r.check.expect_rc(api.authenticate_ex(card, md::role_admin, 0, wrong.data(), 24, nullptr,
                                          nullptr, &attempts),
                      sc::w_wrong_chv, "a 24-byte response to a 16-byte challenge");
}

// ---- challenge size from the registry
void run_challenge_size(run_context& r) {
    card_api api(r.host);
    struct size_case {
        const char* value;  // null: no registry file
        DWORD expected;
    };
    // Only the dword 0x20 changes the size, to 32 bytes; no registry file, a dword of zero and
    // both hex-typed values leave the default of 16.
    const size_case cases[] = {{nullptr, 16}, {"dword:00000000", 16}, {"dword:00000020", 32},
                               {"hex:0c", 16}, {"hex:10,00", 16}};
    for (const auto& c : cases) {
        // A setting that cannot be written skips its case.
        if (!r.check.expect(set_challenge_size(c.value), "ChallengeSize %s set",
                            c.value ? c.value : "(none)"))
            continue;
        // A new context after each setting, so the challenge comes from a context acquired under
        // that setting.
        r.host.acquire();
        BYTE* challenge = nullptr;
        DWORD length = 0;
        const DWORD rc = api.get_challenge(&r.host.card(), &challenge, &length);
        r.check.expect(rc == sc::success && length == c.expected,
                       "ChallengeSize %s: %u-byte challenge", c.value ? c.value : "(none)", length);
        md_host::free(challenge);
    }
    // The setting is cleared after the loop, so the scenarios that run later see the default size.
    clear_challenge_size();
}

// ---- the watcher: a removed token takes the base provider's certificates out of the store
void run_notifier(run_context& r) {
    // Token removal works only under tools/vtoken, which sets VTOKEN.
    if (!r.check.expect(std::getenv("VTOKEN") != nullptr, "running inside tools/vtoken")) return;
    // A store of the run's own: the watcher in the library opens the same one.
    const std::string store_name = use_private_cert_store();
    if (!r.check.expect(!store_name.empty(), "private certificate store")) return;
    std::printf("certificate store %s\n", store_name.c_str());
    auto store = platform::cert_store::open_user(true);
    if (!r.check.expect(store.has_value(), "user certificate store opened")) return;
    // Two user certificates under different providers plus one CA; only the one under the base
    // provider should leave.
    const std::vector<uint8_t> ours = halvesta::testing::make_certificate("md-host token", false);
    const std::vector<uint8_t> other = halvesta::testing::make_certificate("md-host other", false);
    const std::vector<uint8_t> ca = halvesta::testing::make_certificate("md-host CA", true);
    const char* base = "Microsoft Base Smart Card Crypto Provider";
    r.check.expect(store->add_user_certificate(base, "md-host-1", 1, ours) &&
                       store->add_user_certificate("Some Other Provider", "other-1", 1, other) &&
                       store->add_ca_certificate(ca),
                   "certificates registered");
    const std::string ours_name = platform::cert_store::user_nickname(base, "md-host-1", 1);
    // Everything the store lists beside our certificate stays (the CA is listed with the user's
    // certificates in the NSS folder, in a store of its own on Windows).
    const size_t listed = store->nicknames().size();
    if (!acquired(r)) return;
    // The context is deleted before the token goes.
    r.host.delete_context();
    std::printf("removing token 1\n");
    r.check.expect(remove_token(1, r.host.reader()), "token removed");
    bool gone = false;
    // Polls up to 100 times, 50 ms apart, about five seconds in all, because the store is cleaned
    // by the library's watcher rather than in this thread.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !store->certificate(ours_name).has_value();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    r.check.expect(gone, "the base provider's certificate left the store");
    r.check.expect(
        store->certificate(platform::cert_store::user_nickname("Some Other Provider", "other-1", 1))
            .has_value(),
        "the other provider's certificate stays");
    // Exactly one entry fewer: the other provider's certificate and the CA are still listed.
    r.check.expect(store->nicknames().size() == listed - 1, "nothing else left the store");
    end_private_cert_store();
}

// Each row gives a scenario's name, its one-line description and the function that runs it; the
// table is handed to HALVESTA_MD_HOST_SCENARIOS.
constexpr scenario core_table[] = {
    {"context", "acquire, negotiate and delete a context", run_context_scenario},
    {"edges", "versions, flags, ATRs and handles that CardAcquireContext refuses or accepts",
     run_edges},
    {"properties", "the card property table, capabilities and key sizes", run_properties},
    {"free-space", "free space of a token without containers", run_free_space},
    {"pin", "user PIN: argument checks, wrong and right PIN, session PIN", run_pin},
    {"block-unblock", "user PIN blocked by wrong PINs, unblocked with the administrator",
     run_block_and_unblock},
    {"change-pin", "user PIN changed and changed back", run_change_pin},
    {"admin", "administrator challenge-response and session PIN", run_admin},
    {"challenge-size", "the registry's ChallengeSize", run_challenge_size},
    {"notifier", "token removal cleans the certificate store (inside tools/vtoken)", run_notifier},
};
HALVESTA_MD_HOST_SCENARIOS(core_table);

}  // namespace
}  // namespace halvesta::mdhost
