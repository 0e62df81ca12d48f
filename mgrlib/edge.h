#pragma once
// The frame of every exported function: takes the library lock, runs the body and turns every
// exception into the interface's code. A body returns nothing (success) or an error reason that
// is not a failure (a login with the default PIN).

#include "mgrlib/errors.h"
#include "mgrlib/halvesta_mgrlib.h"
#include "mgrlib/state.h"

#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

namespace halvesta::mgrlib {

template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        library_state& state = the_state();
        std::lock_guard lock(state.lock);
        if constexpr (std::is_void_v<decltype(body(state))>) {
            body(state);
            return HMGR_OK;
        } else {
            const std::optional<errc> outcome = body(state);
            return outcome ? code_of(*outcome) : HMGR_OK;
        }
    } catch (const error& e) {
        return code_of(e.reason());
    } catch (...) {
        return HMGR_E_FAILED;
    }
}

}  // namespace halvesta::mgrlib
