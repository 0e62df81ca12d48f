#include "device/pcsc_context.h"

#include "device/inherited_state.h"

#include <mutex>
#include <new>
#include <utility>

namespace halvesta::device {

using platform::pcsc;

namespace {

std::mutex kept_mutex;
SCARDCONTEXT kept = 0;

}  // namespace

LONG take_context(SCARDCONTEXT* context, bool* was_kept) {
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        if (was_kept != nullptr) *was_kept = kept != 0;
        if (kept != 0) {
            *context = std::exchange(kept, 0);
            return SCARD_S_SUCCESS;
        }
    }
    *context = 0;
    const LONG rv = pcsc().establish_context(SCARD_SCOPE_SYSTEM, context);
    if (rv != SCARD_S_SUCCESS) *context = 0;
    return rv;
}

void give_back_context(SCARDCONTEXT context) {
    if (context == 0) return;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        if (kept == 0) {
            kept = context;
            return;
        }
    }
    pcsc().release_context(context);
}

void discard_context(SCARDCONTEXT context) {
    if (context != 0) pcsc().release_context(context);
}

// A parent thread may have held the lock at the fork: the child starts with a new one. The
// parent's context is dropped, never released (that would end it for the parent).
void forget_inherited_context() {
    new (&kept_mutex) std::mutex;
    kept = 0;
}

void release_kept_context() {
    SCARDCONTEXT context = 0;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        context = std::exchange(kept, 0);
    }
    discard_context(context);
}

}  // namespace halvesta::device
