// Host procedures over the PIN commands: PIN proofs, verification, change, the two unblocks,
// device authentication, resetting credential 1 and setting the user PIN without the old one.
//
// Verification succeeds only on status 9000. 63Cx (a wrong PIN, x tries left) and 64Cx (a
// counter report) store x in `tries` and are returned as they are; 6983 (blocked) stores 0
// and is returned; every other status and every local or transport failure is returned too,
// so nothing but 9000 ever reads as a correct PIN.
#pragma once

#include <cstdint>
#include <span>

#include "device/device_base.h"
#include "vexaapi/proofs.h"

namespace halvesta::vexaapi {

inline constexpr uint8_t pin_id_so = 1;
inline constexpr uint8_t pin_id_user = 2;
inline constexpr uint8_t device_key_id_user_admin = 3;

// The proof of `pin` over a fresh 16-byte challenge ("GetChallenge" P1 00).
uint32_t make_pin_proof(device::device_base& device, std::span<const uint8_t> pin,
                        pin_proof& proof);

uint32_t verify_pin_text(device::device_base& device, uint8_t pin_id, std::span<const uint8_t> pin,
                         uint32_t& tries);

// Opens the channel, proves the old PIN and sends the protected "ChangePIN" (P1 00).
uint32_t change_pin_text(device::device_base& device, uint8_t pin_id,
                         std::span<const uint8_t> old_pin, std::span<const uint8_t> new_pin,
                         uint32_t& tries);

// Unblocks the user PIN with the proof of the SO PIN ("UnblockPIN" P1 00, P2 02).
uint32_t unblock_with_so_pin(device::device_base& device, std::span<const uint8_t> so_pin,
                             std::span<const uint8_t> new_user_pin, uint32_t& tries);

// Unblocks the user PIN with an unblock code ("UnblockPIN" P1 01, P2 02); on failure the low
// four bits of the result go to `value`.
uint32_t unblock_with_code(device::device_base& device, std::span<const uint8_t> code,
                           std::span<const uint8_t> new_user_pin, uint32_t& value);

// "ExternalAuth" with the device-key cryptogram over a fresh 32-byte challenge.
uint32_t authenticate_device(device::device_base& device, uint8_t key_id);

// Sets credential 1 back to the device authentication key ("ChangePIN" P2 01 with the
// cryptogram and the key); the caller has opened the channel.
uint32_t reset_device_credential(device::device_base& device);

#ifndef HALVESTA_VEXAAPI_MINIDRIVER
// Device authentication with key 3, a fresh channel, then the protected "UnLoadPIN" P2 02.
uint32_t set_user_pin(device::device_base& device, std::span<const uint8_t> new_pin);
#endif

}  // namespace halvesta::vexaapi
