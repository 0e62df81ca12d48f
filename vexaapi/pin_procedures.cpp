/*
 * Builds PIN and device-authentication procedures from pin manager commands. A fresh challenge
 * from GetChallenge is turned into a PIN proof or a device cryptogram, which is then sent with the
 * command. Change, unblock and set open the secure channel first and hold a secure_messaging_on
 * object while the command runs. Proofs and cryptograms sit in wiped holders so they are cleared
 * on every exit, and note_tries takes the retry count from the result.
 */
#include "vexaapi/pin_procedures.h"

#include "crypto/secure.h"
#include "protocol/commands.h"
#include "vexaapi/pinmgr.h"
#include "vexaapi/result_class.h"
#include "vexaapi/results.h"
#include "vexaapi/secure_channel.h"

namespace halvesta::vexaapi {
namespace {

namespace sw = protocol::sw;

// Stores the tries a PIN status reports: x of a wrong PIN (63Cx) or of a counter report
// (64Cx), 0 for a blocked PIN.
void note_tries(uint32_t rc, uint32_t& tries) noexcept {
    // For a classified wrong or blocked PIN, the tries come from the classification; for any other
    // result, tries is left unchanged.
    const classified c = classify(rc);
    if (c.kind == result_class::wrong_pin || c.kind == result_class::blocked) tries = c.tries;
    // Only results that fit in 16 bits can be a 64Cx status word; a counter report overrides the
    // classified value.
    if (rc <= 0xFFFF && sw::is_pin_counter(static_cast<uint16_t>(rc))) {
        tries = sw::tries_left(static_cast<uint16_t>(rc));
    }
}

// Wipes a proof or cryptogram when it goes out of scope.
template <class Bytes>
struct wiped {
    // The bytes are value-initialised, so a holder that is never filled still wipes zeros.
    Bytes bytes{};
    ~wiped() { crypto::wipe(bytes); }
};

uint32_t device_cryptogram_for(device::device_base& device, device_cryptogram& out) {
    std::array<uint8_t, device_challenge_size> challenge{};
    if (uint32_t rc = vexaapi_pinmgr(device).get_challenge(0, challenge); rc != 0) return rc;
    auto c = prove_device_key(challenge);
    // A cryptogram that cannot be computed gives result_failed.
    if (!c) return result_failed;
    out = *c;
    // The temporary is wiped after the copy, leaving only the caller's copy.
    crypto::wipe(*c);
    return result_ok;
}

}  // namespace

uint32_t make_pin_proof(device::device_base& device, std::span<const uint8_t> pin,
                        pin_proof& proof) {
    std::array<uint8_t, pin_challenge_size> challenge{};
    // Each proof covers a new challenge fetched with P1 00.
    if (uint32_t rc = vexaapi_pinmgr(device).get_challenge(0, challenge); rc != 0) return rc;
    auto p = prove_pin(pin, challenge);
    if (!p) return result_failed;
    proof = *p;
    crypto::wipe(*p);
    return result_ok;
}

uint32_t verify_pin_text(device::device_base& device, uint8_t pin_id, std::span<const uint8_t> pin,
                         uint32_t& tries) {
    wiped<pin_proof> proof;
    // If the challenge or proof fails, that result is returned before verification and tries is
    // left unchanged.
    if (uint32_t rc = make_pin_proof(device, pin, proof.bytes); rc != 0) return rc;
    const uint32_t rc = vexaapi_pinmgr(device).verify_pin(0, pin_id, proof.bytes);
    // tries is updated from whatever the verification returned.
    note_tries(rc, tries);
    return rc;
}

uint32_t change_pin_text(device::device_base& device, uint8_t pin_id,
                         std::span<const uint8_t> old_pin, std::span<const uint8_t> new_pin,
                         uint32_t& tries) {
    if (uint32_t rc = open_secure_channel(device); rc != 0) return rc;
    wiped<pin_proof> proof;
    if (uint32_t rc = make_pin_proof(device, old_pin, proof.bytes); rc != 0) return rc;
    // secure_messaging_on is created only after the proof, so GetChallenge goes out before
    // protection starts and ChangePIN goes out while it is in force.
    const secure_messaging_on sm;
    const uint32_t rc = vexaapi_pinmgr(device).change_pin(0, pin_id, proof.bytes, new_pin);
    note_tries(rc, tries);
    return rc;
}

uint32_t unblock_with_so_pin(device::device_base& device, std::span<const uint8_t> so_pin,
                             std::span<const uint8_t> new_user_pin, uint32_t& tries) {
    if (uint32_t rc = open_secure_channel(device); rc != 0) return rc;
    wiped<pin_proof> proof;
    if (uint32_t rc = make_pin_proof(device, so_pin, proof.bytes); rc != 0) return rc;
    const secure_messaging_on sm;
    const uint32_t rc =
        vexaapi_pinmgr(device).unblock_pin(0, pin_id_user, proof.bytes, new_user_pin);
    note_tries(rc, tries);
    return rc;
}

uint32_t unblock_with_code(device::device_base& device, std::span<const uint8_t> code,
                           std::span<const uint8_t> new_user_pin, uint32_t& value) {
    // The code is sent as it is, with P1 01, with no challenge or proof.
    uint32_t rc = open_secure_channel(device);
    if (rc == 0) {
        const secure_messaging_on sm;
        rc = vexaapi_pinmgr(device).unblock_pin(1, pin_id_user, code, new_user_pin);
    }
    // Any failure, including a failure to open the channel, stores the low four bits; for example,
    // 63C3 gives 3.
    if (rc != 0) value = rc & 0x0F;
    return rc;
}

uint32_t authenticate_device(device::device_base& device, uint8_t key_id) {
    wiped<device_cryptogram> cryptogram;
    if (uint32_t rc = device_cryptogram_for(device, cryptogram.bytes); rc != 0) return rc;
    return vexaapi_pinmgr(device).external_auth(key_id, cryptogram.bytes);
}

uint32_t reset_device_credential(device::device_base& device) {
    wiped<device_cryptogram> cryptogram;
    if (uint32_t rc = device_cryptogram_for(device, cryptogram.bytes); rc != 0) return rc;
    // The default device key sits in a wiped holder and becomes the new secret of pin_id_so,
    // authorised by the cryptogram.
    wiped<std::array<uint8_t, 32>> key{default_device_key_bytes()};
    return vexaapi_pinmgr(device).change_pin(0, pin_id_so, cryptogram.bytes, key.bytes);
}

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
uint32_t set_user_pin(device::device_base& device, std::span<const uint8_t> new_pin) {
    // The device authentication with key 3 comes before the channel is opened; the UnLoadPIN that
    // follows needs no old PIN.
    if (uint32_t rc = authenticate_device(device, device_key_id_user_admin); rc != 0) return rc;
    if (uint32_t rc = open_secure_channel(device); rc != 0) return rc;
    const secure_messaging_on sm;
    return vexaapi_pinmgr(device).unload_pin(pin_id_user, new_pin);
}
#endif

}  // namespace halvesta::vexaapi
