// The frame of every exported Card* function: nothing throws across the interface (one guard
// maps an escaping exception once), and the entry points that need a card context get it
// checked and their device re-bound to the handles the host holds now.
#pragma once

#include <new>

#include "minidriver/card_types.h"
#include "minidriver/vendor_context.h"

namespace halvesta::minidriver {

// body() with every exception turned into a result: out of memory gives e_no_memory, anything
// else f_internal_error.
template <class Body>
DWORD guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return sc::e_no_memory;
    } catch (...) {
        return sc::f_internal_error;
    }
}

// The vendor context of a card, or null.
inline CardVendorContext* vendor_of(CARD_DATA* card) noexcept {
    return card ? static_cast<CardVendorContext*>(card->pvVendorSpecific) : nullptr;
}

// Re-binds the context's device to card.hSCardCtx / card.hScard (every call may come on another
// connection of the host) and returns the call's view.
card_call bind_call(CARD_DATA& card, CardVendorContext& vendor) noexcept;

// body(card_call&) for a card with a context; a null CARD_DATA or a missing context gives
// e_invalid_parameter before anything else.
template <class Body>
DWORD with_card(CARD_DATA* card, Body&& body) noexcept {
    return guarded([&]() -> DWORD {
        CardVendorContext* vendor = vendor_of(card);
        if (!vendor) return sc::e_invalid_parameter;
        card_call call = bind_call(*card, *vendor);
        return body(call);
    });
}

}  // namespace halvesta::minidriver
