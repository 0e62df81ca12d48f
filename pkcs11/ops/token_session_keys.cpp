#include "pkcs11/ops/token_session_keys.h"

#include "pkcs11/device_result.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/slots/token.h"
#include "vexaapi/vexaapi.h"

#include <map>
#include <mutex>

namespace halvesta::pkcs11 {

namespace {

// The session secrets' numbers this process gave out: per token instance, number → handle.
struct owned_numbers {
    std::mutex lock;
    std::map<uint64_t, std::map<uint8_t, CK_OBJECT_HANDLE>> by_token;
};

owned_numbers& owned() {
    static owned_numbers numbers;
    return numbers;
}

bool in_session_range(unsigned number) {
    return number >= session_saved_first && number <= session_saved_last;
}

// True while a listed session key uses the saved key under `number` (its owner, or a session
// copy of it, which keeps the owner's number).
bool number_in_use(pkcs11_token& token, uint8_t number) {
    bool used = false;
    objects_of(token).list().for_each([&](const pkcs11_object& o) {
        if (!used && !o.is_token() && o.object_class() == CKO_SECRET_KEY &&
            owned_saved_number(o) == number)
            used = true;
    });
    return used;
}

// A number of ours whose key and every copy of it have left the object list (destroyed, their
// sessions closed, logged out): nobody can use that key any more, so the number is free for a
// new one.
std::optional<uint8_t> released_number(pkcs11_token& token) {
    std::lock_guard guard(owned().lock);
    auto& mine = owned().by_token[token.instance()];
    for (const auto& [number, handle] : mine) {
        if (objects_of(token).list().find(handle) == nullptr && !number_in_use(token, number))
            return number;
    }
    return std::nullopt;
}

bool owned_by_us(const pkcs11_token& token, uint8_t number) {
    std::lock_guard guard(owned().lock);
    const auto& mine = owned().by_token[token.instance()];
    return mine.contains(number);
}

}  // namespace

uint8_t saved_key_number(CK_ULONG session_key_slot) {
    return static_cast<uint8_t>(static_cast<uint32_t>(session_key_slot) + 3u);
}

std::optional<uint8_t> owned_saved_number(const pkcs11_object& key) {
    const std::optional<CK_ULONG> slot = key.attributes().ulong_value(CKA_SESSION_KEY_SLOT);
    if (!slot) return std::nullopt;
    if (key.is_token()) {
        if (*slot >= token_secret_records) return std::nullopt;
        return saved_key_number(*slot);
    }
    if (*slot > session_saved_last || !in_session_range(static_cast<unsigned>(*slot) + 3u))
        return std::nullopt;
    return saved_key_number(*slot);
}

CK_RV choose_session_number(pkcs11_token& token, device::device_base& device, uint8_t slot,
                            uint8_t& number) {
    if (const std::optional<uint8_t> again = released_number(token)) {
        number = *again;
        return CKR_OK;
    }
    for (unsigned n = session_saved_first; n <= session_saved_last; ++n) {
        const auto candidate = static_cast<uint8_t>(n);
        if (owned_by_us(token, candidate)) continue;
        const uint32_t rc = vexaapi::vexaapi_load_session(&device, slot, candidate);
        if (rc == 0) continue;  // another key, maybe of another process, lives there
        if (!vexaapi::is_not_found(rc)) return device_rv(rc);
        number = candidate;
        return CKR_OK;
    }
    return CKR_DEVICE_MEMORY;
}

void own_session_number(const pkcs11_token& token, uint8_t number, CK_OBJECT_HANDLE handle) {
    std::lock_guard guard(owned().lock);
    owned().by_token[token.instance()][number] = handle;
}

card_transaction::~card_transaction() {
    if (held_) device_->end_transaction();
}

CK_RV card_transaction::begin() {
    if (const uint32_t rc = token_.connect(); rc != 0) return device_rv(rc);
    device_ = token_.device();
    if (device_ == nullptr) return CKR_DEVICE_REMOVED;
    if (const uint32_t rc = device_->begin_transaction(); rc != 0) return device_rv(rc);
    held_ = true;
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
