#pragma once
// The token's saved session keys as its cipher uses them: which saved-key number a key
// generated inside the token owns, the choice of a free number for a new session secret, and
// the card transaction that keeps every other program off the token between loading a key
// into the working slot and using it.

#include "pkcs11/cryptoki.h"

#include <cstdint>
#include <optional>

namespace halvesta::device {
class device_base;
}

namespace halvesta::pkcs11 {

class pkcs11_object;
class pkcs11_token;

// Saved-key numbers. A token secret key's record r owns r + 3 (its CKA_SESSION_KEY_SLOT plus
// 3); a session secret owns a number of its own from this range, which it carries as
// CKA_SESSION_KEY_SLOT the same way (number - 3).
inline constexpr uint8_t session_saved_first = 32;
inline constexpr uint8_t session_saved_last = 254;
// Token secret keys have this many records.
inline constexpr CK_ULONG token_secret_records = 16;

// The saved-key number of a CKA_SESSION_KEY_SLOT value: the value plus 3.
uint8_t saved_key_number(CK_ULONG session_key_slot);

// The saved-key number a key generated inside the token owns; none for a key whose number is
// not its own (a copy, or a session key numbered before each had its own).
std::optional<uint8_t> owned_saved_number(const pkcs11_object& key);

// Chooses the saved-key number for a new session secret: one that this process gave a session
// secret no longer in the token's object list, else one the token holds no key under (asked
// with "LoadSession" into `slot`). CKR_DEVICE_MEMORY when no number is left. Runs inside a
// card_transaction.
CK_RV choose_session_number(pkcs11_token& token, device::device_base& device, uint8_t slot,
                            uint8_t& number);
// Records that `number` belongs to the session key `handle` of `token` from now on.
void own_session_number(const pkcs11_token& token, uint8_t number, CK_OBJECT_HANDLE handle);

// Holds the card for one sequence of commands (a PC/SC transaction): no other program's
// command reaches the token between them. begin() connects first.
class card_transaction {
public:
    explicit card_transaction(pkcs11_token& token) : token_(token) {}
    card_transaction(const card_transaction&) = delete;
    card_transaction& operator=(const card_transaction&) = delete;
    ~card_transaction();

    // CKR_OK with the card held; the device is then `device()`.
    CK_RV begin();
    device::device_base& device() const { return *device_; }

private:
    pkcs11_token& token_;
    device::device_base* device_ = nullptr;
    bool held_ = false;
};

}  // namespace halvesta::pkcs11
