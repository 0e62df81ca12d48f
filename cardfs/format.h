// Formatting: builds the token's file tree on a blank token (plain "FormatDevice") or on a
// formatted one (device authentication, secure channel, protected "FormatDevice", keeping the
// card identifier and maker text that "cardid" holds), installs the PINs and the key
// credentials, writes the minidriver files and switches the CD function.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "device/device_base.h"

namespace halvesta::cardfs {

inline constexpr uint32_t format_capacity = 0x20000;
inline constexpr size_t min_pin_length = 8;
inline constexpr size_t max_pin_length = 32;
inline constexpr uint8_t cd_option_enable = 0;   // "EnableDisableCD" P1 01
inline constexpr uint8_t cd_option_disable = 1;  // "EnableDisableCD" P1 00

struct format_params {
    std::array<std::string_view, 3> texts;  // manufacturer, product, label (32 bytes each)
    std::string_view card_id_source;        // 16 characters (token information bytes 96-111)
    uint8_t option = 0;                     // "FormatDevice" option byte
    std::string_view so_pin;
    uint8_t so_tries = 0;
    std::string_view user_pin;
    uint8_t user_tries = 0;
    uint8_t cd_option = 0xFF;  // 0 enable, 1 disable, other: leave as it is
};

// A caller's last step on the freshly formatted token (the module creates its object files).
using format_step = uint32_t (*)(device::device_base& device);

// The maker mark in "cardid" is written last, after `then`: a token holds it only when every
// step succeeded (a card formatted and then pulled before the end has the formatted flag and no
// mark). Leaves "mscp" current and the SO verified. PINs outside 8 to 32 characters give 1 before
// anything is sent. Every step that fails ends the formatting with its result; nothing is
// rolled back, and the next formatting starts again from "FormatDevice". The steps switch the
// secure-messaging flag as they go (on after the channel that follows "FormatDevice" opened);
// `then`, when given, runs after the last step with the flag as they left it. When this
// returns, on every path, the flag is back at the value it had before.
uint32_t format_token(device::device_base& device, const format_params& params,
                      format_step then = nullptr);

}  // namespace halvesta::cardfs
