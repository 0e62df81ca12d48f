// The one classification of device and token results: what a result of the device layer or
// of a command (0, a local code, a PC/SC error, a token status word) means to the libraries
// above. The PKCS#11 module maps the classes to CK_RV in one place, the minidriver to its
// smart card codes in one place; neither looks at status words itself.
#pragma once

#include <cstdint>

namespace halvesta::vexaapi {

enum class result_class : uint8_t {
    success,        // 0 (the token said 9000)
    wrong_pin,      // 63Cx with x > 0: a wrong PIN, x tries left
    blocked,        // 6983, or 63C0: the PIN (or key) is blocked
    not_logged_in,  // 6982: the security state does not allow the command
    no_memory,      // 6A84: the token is full
    not_found,      // 6A82: no such file or object
    refused,        // 6A89 exists already, 6985 conditions not satisfied
    not_supported,  // 6D00: the token does not know the command
    wrong_data,     // 6A80: the command's data is not what it takes (a block not below the
                    // modulus, padding that does not open)
    wrong_length,   // 6700: the command's data has a length it does not take
    card_removed,   // the card or its reader went away, or the card was reset (PC/SC)
    other,          // every other status, local failure or transport failure
};

struct classified {
    result_class kind = result_class::other;
    uint8_t tries = 0;  // tries left: x of a wrong PIN (63Cx), 0 when blocked

    constexpr bool ok() const { return kind == result_class::success; }
};

// Only 0 is success: no status but 9000 (which the command layer returns as 0), and no local
// or transport failure, ever classifies as success.
classified classify(uint32_t rc) noexcept;

// Shorthands for the checks callers make most.
inline bool is_success(uint32_t rc) noexcept {
    return classify(rc).kind == result_class::success;
}
inline bool is_not_found(uint32_t rc) noexcept {
    return classify(rc).kind == result_class::not_found;
}
inline bool is_not_supported(uint32_t rc) noexcept {
    return classify(rc).kind == result_class::not_supported;
}

}  // namespace halvesta::vexaapi
