// Results of the command managers and of every vexaapi_ function: 0 success, a few local
// failure codes, or the token's status word.
#pragma once

#include <cstdint>

namespace halvesta::vexaapi {

inline constexpr uint32_t result_ok = 0;
// Device handle null; the device did not transmit; wrapping failed; a symmetric answer too
// large for the caller; a bad argument of a host-side procedure.
inline constexpr uint32_t result_failed = 1;
// Device not in the reader list; the command cannot be built or encoded; no usable answer.
inline constexpr uint32_t result_unusable = 2;
// The answer has the wrong length for its parser or does not fit the caller's buffer.
inline constexpr uint32_t result_bad_length = 3;
// "SelectFile" answer in a form that has no parser.
inline constexpr uint32_t result_unknown_form = 4;
// The protected answer failed its check, or carried no (valid) status word.
inline constexpr uint32_t result_bad_answer = 0x8005;

inline constexpr uint32_t status_ok = 0x9000;

// A transport failure passed on from the device layer: a PC/SC code (facility 0x8010), above
// every status word and local code (the result classification tells a card or reader that
// went away).
constexpr bool is_transport_code(uint32_t rc) noexcept {
    return (rc & 0xFFFF0000u) == 0x80100000u;
}

}  // namespace halvesta::vexaapi
