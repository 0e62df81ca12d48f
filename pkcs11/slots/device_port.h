#pragma once
// What the module core needs from the device layer for its token list and slot monitor:
// the names of the token readers, and card presence events. Tests put a fake behind it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvesta::pkcs11 {

class device_port {
public:
    virtual ~device_port() = default;

    // Replaces `names` with the token readers that hold a card, in device-list order.
    // 0 on success, else the device layer's failure (and `names` is left as it was).
    virtual uint32_t enum_readers(std::vector<std::string>& names) = 0;

    // Starts watching for card events without waiting: events from now on are kept for the
    // next wait_card_event. 0, or non-zero when no event can be watched for.
    virtual uint32_t watch_card_events() = 0;

    // Blocks until a card event on a token reader: stores 1 (inserted), 2 (removed) or
    // 3 (the notifier ended). Returns 0, or non-zero when no event can be waited for.
    virtual uint32_t wait_card_event(int32_t* event) = 0;

    // Ends a pending wait_card_event with event 3 and stops the notifier.
    virtual void stop_card_events() = 0;

    // Gives back what the device layer keeps between calls (its idle PC/SC context), so a
    // finalized module holds no connection to the PC/SC service.
    virtual void release_idle() {}
    // In a child process made by fork, with a single thread: forgets what the device layer
    // holds for the parent (devices, PC/SC contexts, the card notifier) without closing any of
    // it, so the child opens its own.
    virtual void forget_inherited() {}
};

// The real device layer, filtered by the token reader filter.
device_port& system_device_port();

// Splits a multi-string (NUL-terminated names ended by an empty name) of at most `size` bytes.
std::vector<std::string> split_multi_string(const char* data, std::size_t size);

}  // namespace halvesta::pkcs11
