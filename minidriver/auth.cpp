// The operations of PIN and administrator authentication over the token's PIN commands.
#include "minidriver/auth.h"

#include <algorithm>
#include <array>

#include "crypto/secure.h"
#include "minidriver/results.h"
#include "vexaapi/proofs.h"
#include "vexaapi/secure_channel.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver {
namespace {

// These are the P1 values and secure-state masks for the token commands below. state_all, a mask
// of 0, is what drop_role sends for any role other than user or admin.
constexpr uint8_t verify_p1 = 0;
constexpr uint8_t unblock_p1 = 1;
constexpr uint8_t clear_p1 = 0;
constexpr uint8_t state_user = 0x01;
constexpr uint8_t state_admin = 0x10;
constexpr uint8_t state_all = 0x00;

// Inclusive bounds: 4 and 32 pass, while 3 and 33 fail.
bool length_ok(DWORD length) noexcept {
    return length >= min_pin_length && length <= max_pin_length;
}

// The PIN text: the bytes up to the first NUL, at most 32.
std::span<const uint8_t> pin_text(const BYTE* pin, DWORD length) noexcept {
    // Cuts at 32 bytes first and then at the first NUL. A buffer starting "1234" followed by a
    // zero gives 4 bytes; with no zero in the first 32 bytes, all 32 are kept.
    const size_t n = std::min<size_t>(length, max_pin_length);
    const BYTE* end = std::find(pin, pin + n, BYTE{0});
    return {pin, static_cast<size_t>(end - pin)};
}

// Sends one PIN command with secure messaging over a fresh channel.
template <class Command>
uint32_t protected_command(device::device_base* device, Command&& command) {
    // If the channel fails to open, its code is returned and the command never runs. The on object
    // lives until command() has returned.
    if (const uint32_t rc = vexaapi::vexaapi_open_secure_channel(device); rc != 0) return rc;
    vexaapi::secure_messaging_on on;
    return command();
}

}  // namespace

std::optional<PIN_ID> role_of_user_id(std::u16string_view id) noexcept {
    if (id == u"user") return role_user;
    if (id == u"admin") return role_admin;
    return std::nullopt;
}

DWORD verify_user_or_admin_pin(const card_call& call, PIN_ID role, const BYTE* pin, DWORD length,
                               DWORD* attempts) {
    // attempts is zeroed first, so every early return reports 0. A PIN of the wrong length or with
    // a NUL inside returns w_wrong_chv without reaching the token.
    if (attempts) *attempts = 0;
    if (!pin) return sc::e_invalid_parameter;
    if (!length_ok(length) || std::find(pin, pin + length, BYTE{0}) != pin + length)
        return sc::w_wrong_chv;
    crypto::wiped<vexaapi::pin_proof> proof;
    // The proof is computed from the PIN bytes and then sent with VERIFY P1 0. A failure of either
    // step, or success, is mapped by pin_result.
    uint32_t rc = vexaapi::vexaapi_pin_proof(call.device, pin, length, proof.value.data());
    if (rc == 0)
        rc = vexaapi::vexaapi_verify_pin(call.device, pin_reference(role), verify_p1,
                                         proof.value.data(),
                                         static_cast<uint32_t>(proof.value.size()));
    return pin_result(rc, attempts);
}

DWORD verify_admin_response(const card_call& call, const BYTE* response, DWORD length,
                            DWORD* attempts) {
    // The response goes to the token untouched, without null or length checks here. Its callers in
    // auth_entries.cpp check the length first.
    const uint32_t rc = vexaapi::vexaapi_verify_pin(call.device, pin_reference(role_admin),
                                                    verify_p1, response, length);
    return pin_result(rc, attempts);
}

void drop_role(const card_call& call, PIN_ID role) noexcept {
    // User gives mask 0x01, admin 0x10, and any other role 0x00. The token's answer is discarded.
    const uint8_t mask = role == role_user ? state_user : role == role_admin ? state_admin
                                                                              : state_all;
    (void)vexaapi::vexaapi_clear_secure_state(call.device, clear_p1, mask);
}

DWORD change_credential(const card_call& call, PIN_ID role, DWORD mode, const BYTE* current,
                        DWORD current_length, const BYTE* replacement, DWORD replacement_length,
                        DWORD* attempts) {
    if (attempts) *attempts = 0;
    if (!current || !replacement) return sc::e_invalid_parameter;
    if (!length_ok(current_length) || !length_ok(replacement_length)) return sc::w_wrong_chv;
    // Both branches run inside a fresh secure channel. Any mode other than change_with_pin_text
    // sends both credentials as given, with P1 1.
    const uint8_t ref = pin_reference(role);
    uint32_t rc = 0;
    if (mode == change_with_pin_text) {
        // The current PIN as text, proved over a fresh challenge; the new PIN as text.
        const auto old_text = pin_text(current, current_length);
        const auto new_text = pin_text(replacement, replacement_length);
        rc = protected_command(call.device, [&]() -> uint32_t {
            crypto::wiped<vexaapi::pin_proof> proof;
            {
                // This scope closes before vexaapi_change_pin, so only the proof step runs with
                // the false setting.
                device::secure_messaging_scope plain(false);  // the challenge travels plain
                const uint32_t r = vexaapi::vexaapi_pin_proof(
                    call.device, old_text.data(), static_cast<uint32_t>(old_text.size()),
                    proof.value.data());
                if (r != 0) return r;
            }
            return vexaapi::vexaapi_change_pin(call.device, ref, 0, proof.value.data(),
                                               static_cast<uint32_t>(proof.value.size()),
                                               new_text.data(),
                                               static_cast<uint32_t>(new_text.size()));
        });
    } else {
        rc = protected_command(call.device, [&] {
            return vexaapi::vexaapi_change_pin(call.device, ref, 1, current, current_length,
                                               replacement, replacement_length);
        });
    }
    // After a successful change, the result and attempts come from verifying the new PIN. So a
    // change that the token accepted can still report a verify failure.
    if (rc != 0) return pin_result(rc, attempts);
    // The role stays verified with its new PIN.
    return verify_user_or_admin_pin(call, role, replacement, replacement_length, attempts);
}

DWORD unblock_target(const card_call& call, PIN_ID target, const BYTE* credential,
                     DWORD credential_length, const BYTE* replacement, DWORD replacement_length) {
    if (!credential || !replacement) return sc::e_invalid_parameter;
    if (!length_ok(credential_length) || !length_ok(replacement_length)) return sc::w_wrong_chv;
    // Any target other than role_admin unblocks the user reference. Tries left are not reported,
    // since pin_result gets a null pointer.
    const uint8_t ref = target == role_admin ? pin_reference(role_admin) : pin_reference(role_user);
    const uint32_t rc = protected_command(call.device, [&] {
        return vexaapi::vexaapi_unblock_pin(call.device, ref, unblock_p1, credential,
                                            credential_length, replacement, replacement_length);
    });
    return pin_result(rc, nullptr);
}

}  // namespace halvesta::minidriver
