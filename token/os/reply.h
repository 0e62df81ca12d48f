// The card's one error type is the status word: every command handler returns a reply made of
// answer data and a status word, and failures carry no data.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/commands.h"

namespace halvesta::token {

namespace sw = protocol::sw;

struct reply {
    std::vector<uint8_t> data;
    uint16_t status = sw::ok;
};

inline reply fail(uint16_t status) {
    return reply{{}, status};
}
inline reply done() {
    return reply{};
}
inline reply answer(std::vector<uint8_t> data) {
    return reply{std::move(data), sw::ok};
}

// Status for an internal failure that no host request can cause.
inline constexpr uint16_t sw_internal = 0x6F00;

}  // namespace halvesta::token
