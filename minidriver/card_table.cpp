/*
 * Matches a card's ATR against the accepted patterns under their masks, and settles the interface
 * version to speak with the host.
 */
#include "minidriver/card_table.h"

#include <algorithm>

namespace halvesta::minidriver {

// Each byte is masked before the comparison, so masked-out positions match any value. An ATR of a
// listed length that matches no entry is unknown_card; any other length is wrong_length.
atr_match match_atr(std::span<const uint8_t> atr) noexcept {
    bool length_seen = false;
    for (const atr_entry& e : accepted_cards) {
        if (atr.size() != e.length) continue;
        length_seen = true;
        bool same = true;
        for (size_t i = 0; i < atr.size(); ++i) {
            if ((atr[i] & e.mask[i]) != e.pattern[i]) {
                same = false;
                break;
            }
        }
        if (same) return atr_match::accepted;
    }
    return length_seen ? atr_match::unknown_card : atr_match::wrong_length;
}

// Example: a request of 7 on OS 6 gives 6, a request of 5 on OS 5 gives 4, and a request of 3
// gives 0 whatever the OS.
DWORD negotiate_version(DWORD requested, DWORD os_major) noexcept {
    if (requested < min_version) return 0;
    const DWORD ceiling = os_major >= 6 ? max_version : max_version_old_os;
    return std::min(requested, ceiling);
}

}  // namespace halvesta::minidriver
