#pragma once
// What every exported entry point does around its work: catch everything (no exception leaves
// the library), take the module lock, resolve the session and its token. Every export passes
// through guarded(), which writes the call's trace line when the trace is on; the function
// name comes from the export itself (the default argument is evaluated at the call site).

#include "pkcs11/core.h"
#include "pkcs11/cryptoki.h"
#include "pkcs11/module.h"
#include "pkcs11/sessions/resolve.h"
#include "pkcs11/trace.h"

#include <new>

#define HALVESTA_EXPORT extern "C" __attribute__((visibility("default")))

namespace halvesta::pkcs11 {

// Maps an escaping exception to a PKCS#11 result.
template <class Body>
CK_RV caught(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// body() with exceptions mapped, traced as `function` when the trace is on.
template <class Body>
CK_RV guarded(Body&& body, const char* function = __builtin_FUNCTION()) noexcept {
    if (trace::enabled()) return trace::timed(function, [&] { return caught(body); });
    return caught(body);
}

// body(core) under the module lock.
template <class Body>
CK_RV with_core(Body&& body, const char* function = __builtin_FUNCTION()) noexcept {
    return guarded([&] { return module::instance().locked(body); }, function);
}

// Resolves the session and its token inside an entry that holds the lock; body(resolved&).
template <class Body>
CK_RV on_session(Pkcs11Core& core, CK_SESSION_HANDLE hSession, Body&& body) {
    resolved r;
    if (CK_RV rv = resolve_session(core.lists(), hSession, r); rv != CKR_OK) return rv;
    return body(r);
}

// body(resolved&) under the module lock, for entries with no argument check of their own
// before the session lookup.
template <class Body>
CK_RV with_session(CK_SESSION_HANDLE hSession, Body&& body,
                   const char* function = __builtin_FUNCTION()) noexcept {
    trace::detail([&](trace::line& l) { l.session(hSession); });
    return with_core([&](Pkcs11Core& core) { return on_session(core, hSession, body); }, function);
}

// The frame of the slot functions inside an entry that holds the lock: a slot monitor that
// ended on its own is started again first (its thread has left, so this never waits for the
// lock held here), then body(core).
template <class Body>
CK_RV on_slots(Pkcs11Core& core, Body&& body) {
    core.ensure_slot_monitor();
    return body(core);
}

// body(core) under the module lock, in the slot functions' frame.
template <class Body>
CK_RV with_slots(Body&& body, const char* function = __builtin_FUNCTION()) noexcept {
    return with_core([&](Pkcs11Core& core) { return on_slots(core, body); }, function);
}

// The answer of entries whose work is not built yet, after the frame's own checks.
inline CK_RV not_built(const resolved&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
inline CK_RV not_built_core(Pkcs11Core&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace halvesta::pkcs11
