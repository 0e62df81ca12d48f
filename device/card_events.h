#pragma once
// Card presence events for the PKCS#11 module's slot monitor thread.

#include <cstdint>

namespace halvesta::device {

inline constexpr int32_t card_event_inserted = 1;
inline constexpr int32_t card_event_removed = 2;
inline constexpr int32_t card_event_monitor_ended = 3;

// Blocks until a card is inserted into or removed from a reader whose name contains `filter`
// (text up to the first comma), or the monitor ends. Starts the monitor on first use.
// Stores 1, 2 or 3 in *event; returns 0, or 1 when the event queue cannot be set up.
uint32_t vexaapi_wait_card_event(const char* filter, int32_t* event);

// Starts watching without waiting: opens the event queue and starts the monitor (a running one
// is left alone), so that events from now on are kept for the next wait. 0, or 1 when the
// monitor cannot be started.
uint32_t vexaapi_watch_card_events(const char* filter);

// Stops and deletes the monitor if there is one; a pending wait ends with event 3. Returns 0.
uint32_t vexaapi_stop_card_events();

}  // namespace halvesta::device
