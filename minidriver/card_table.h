// The cards this library accepts (ATR pattern and mask) and the interface versions it speaks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "minidriver/card_types.h"

namespace halvesta::minidriver {

// The card name the host registers the library under (and the registry key it is read from).
inline constexpr const char* card_name = "Quorvex PylcorTessivar";
inline constexpr const char16_t* card_name_w = u"Quorvex PylcorTessivar";

inline constexpr DWORD min_version = 4;
inline constexpr DWORD max_version = 6;
inline constexpr DWORD max_version_old_os = 4;  // hosts whose OS major version is below 6

struct atr_entry {
    std::array<uint8_t, 32> pattern;
    std::array<uint8_t, 32> mask;
    uint32_t length;
};

// Bytes 17-18 (the card's variant) and 22 (the check byte) are masked out.
inline constexpr std::array<atr_entry, 1> accepted_cards{{
    {{0x3B, 0x9F, 0x11, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x6A, 'P', 'y', 'l', 'c', 'o', 'r', '-', 'E',
      0x00, 0x00, 0x81, 0x90, 0x00, 0x00},
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00},
     23},
}};

enum class atr_match : uint8_t {
    accepted,
    unknown_card,   // an entry had this length but none matched
    wrong_length,   // no entry has this length
};

atr_match match_atr(std::span<const uint8_t> atr) noexcept;

// The version to speak for the host's dwVersion, or 0 when it is below min_version.
// `os_major` is the host OS's major version (6 and above allow version 6).
DWORD negotiate_version(DWORD requested, DWORD os_major) noexcept;

}  // namespace halvesta::minidriver
