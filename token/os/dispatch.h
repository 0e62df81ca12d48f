// The command table of the card: for each INS, the class it belongs to, whether secure
// messaging is refused, optional or required, and its handler.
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

// Instructions of the card's own: the CD area of the token, in 2048-byte sectors.
inline constexpr uint8_t ins_write_cd = 0x48;
inline constexpr uint8_t ins_read_cd = 0x49;

// The entry for a class (without the secure-messaging bit) and INS. Two classes share INS 82
// and 84, so an INS is known when any class has it.
const command_entry* find_command(uint8_t cla, uint8_t ins) noexcept;
bool ins_known(uint8_t ins) noexcept;

}  // namespace halvesta::token
