// The card's command table, derived from the shared one (protocol/commands.h): for each class
// and INS, whether secure messaging is refused, optional or required, and its handler.
#pragma once

#include <cstdint>

#include "token/os/commands.h"

namespace halvesta::token {

enum class sm_rule : uint8_t { never, optional, always };

struct command_entry {
    uint8_t ins;
    uint8_t cla;  // class byte without the secure-messaging bit: 00, 80 or F0
    sm_rule sm;
    handler fn;
};

// The entry for a class (without the secure-messaging bit) and INS. Two classes share INS 82
// and 84, so an INS is known when any class has it.
const command_entry* find_command(uint8_t cla, uint8_t ins) noexcept;
bool ins_known(uint8_t ins) noexcept;
// A CLA some command is sent with, plain or protected.
bool class_known(uint8_t cla) noexcept;

}  // namespace halvesta::token
