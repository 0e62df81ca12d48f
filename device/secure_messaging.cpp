/*
 * Holds the secure-messaging flag in one atomic; each scope records the value at its start and
 * restores it at its end, so nested scopes unwind to the outer value.
 */
#include "device/secure_messaging.h"

#include "device/inherited_state.h"

#include <atomic>

namespace halvesta::device {

namespace {
std::atomic<int32_t> flag{0};
}  // namespace

secure_messaging_scope::secure_messaging_scope(bool on) noexcept : before_(flag.load()) {
    store(on ? 1 : 0);
}

secure_messaging_scope::~secure_messaging_scope() {
    store(before_);
}

void secure_messaging_scope::set(bool on) noexcept {
    store(on ? 1 : 0);
}

void secure_messaging_scope::store(int32_t value) noexcept {
    flag.store(value);
}

void forget_inherited_secure_messaging() {
    flag.store(0);
}

int32_t vexaapi_secure_messaging() {
    return flag.load();
}

}  // namespace halvesta::device
