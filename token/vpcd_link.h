#pragma once
// The link between a card and pcscd's vpcd reader driver: vpcd's framing (2-byte big-endian
// length, then the message), its control bytes, and reconnecting when pcscd goes away.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "token/card.h"

namespace halvesta::token {

// Largest message either way: the 2-byte length field bounds it.
inline constexpr size_t vpcd_max_message = 0xFFFF;

// One-byte messages from vpcd; only get_atr is answered. Any other message, a 1-byte one with
// another value included, is an APDU and gets the card's answer.
enum class vpcd_control : uint8_t { power_off = 0, power_on = 1, reset = 2, get_atr = 4 };

// Why serving one connection ended.
enum class link_end {
    stopped,      // the stop descriptor turned readable
    peer_closed,  // vpcd closed the connection between frames
    bad_frame,    // zero length, truncated or stalled frame
    io_error,     // the socket failed
};

std::string_view to_string(link_end);

struct link_options {
    uint16_t port = 0x8C7B;                         // vpcd's port on 127.0.0.1
    std::chrono::milliseconds retry{50};            // pause between connection attempts
    std::chrono::milliseconds frame_timeout{5000};  // longest wait for the rest of a started frame
    std::function<void(std::string_view)> log;  // one line per event worth telling; may be empty
};

// Serves vpcd on the connected stream socket `fd` (not closed here) until the connection ends
// or `stop_fd` turns readable.
link_end serve_vpcd(int fd, card& c, int stop_fd, const link_options& options = {});

// Connects to vpcd, serves it, and connects again after every drop (the card is powered off
// in between), until `stop_fd` turns readable.
void run_vpcd_link(card& c, int stop_fd, const link_options& options);

}  // namespace halvesta::token
