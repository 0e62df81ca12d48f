/*
 * Looks up an ATR in a table of byte patterns, each compared under a mask, and returns the names
 * of the first entry that matches.
 */
#include "device/atr_table.h"

#include <array>

namespace halvesta::device {
namespace {

struct atr_entry {
    std::array<uint8_t, 23> pattern;
    std::array<uint8_t, 23> mask;
    // A multi-string whose explicit length takes in both the written NUL and the literal's
    // terminator, giving the two closing NULs.
    std::string_view names;
};

// Bytes 17, 18 and 22 (two version bytes and the check byte) may differ between tokens.
constexpr atr_entry known_cards[] = {
    {{0x3B, 0x9F, 0x11, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x6A, 'P',  'y', 'l',
      'c',  'o',  'r',  '-',  'E',  0x00, 0x00, 0x81, 0x90, 0x00, 0x00},
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00},
     std::string_view("Quorvex PylcorTessivar\0", 24)},
};

}  // namespace

std::string_view card_names_for_atr(std::span<const uint8_t> atr) {
    for (const atr_entry& e : known_cards) {
        if (atr.size() != e.pattern.size()) continue;
        bool match = true;
        for (size_t i = 0; i < atr.size(); ++i) {
            // Each masked byte must equal the pattern byte; a zero mask byte accepts any value.
            match = match && (atr[i] & e.mask[i]) == e.pattern[i];
        }
        if (match) return e.names;
    }
    // Two NULs: the empty multi-string.
    return std::string_view("\0", 2);
}

}  // namespace halvesta::device
