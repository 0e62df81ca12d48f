#pragma once
// The PC/SC contexts the device layer opens for itself: for the reader listing and for each
// device it connects. Opening one costs a round trip and a thread in the PC/SC service, so the
// last context given back is kept for the next user (the next listing, connection or
// reconnection) instead of being released. A kept context that the service no longer knows
// is replaced by a new one.

#include "platform/pcsc_api.h"

namespace halvesta::device {

// A context for the caller: the kept one if there is one (`*was_kept` says so), else a new
// one. SCARD_S_SUCCESS or the PC/SC error of opening one.
LONG take_context(SCARDCONTEXT* context, bool* was_kept = nullptr);

// Gives a working context back: kept when none is kept yet, else released.
void give_back_context(SCARDCONTEXT context);

// Releases a context that failed (the service went away or no longer knows it).
void discard_context(SCARDCONTEXT context);

// True for results that say the context itself is no good any more.
constexpr bool context_lost(LONG rv) {
    return rv == SCARD_E_INVALID_HANDLE || platform::pcsc_service_lost(rv);
}

// Releases the kept context, if any (a cleared device list, tests).
void release_kept_context();

}  // namespace halvesta::device
