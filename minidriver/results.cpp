/*
 * Maps command results to minidriver codes by the command layer's classification. At each call
 * site, failure_codes chooses the answer for not-found, exists, not-empty, key-parameter and other
 * failures. pin_result handles PIN counter statuses itself first and falls back to scard_result
 * with default codes. is_status, is_not_found and is_exists let callers test a single outcome.
 */
#include "minidriver/results.h"

#include "protocol/commands.h"
#include "vexaapi/result_class.h"

namespace halvesta::minidriver {

using vexaapi::classify;
using vexaapi::result_class;
namespace sw = protocol::sw;

namespace {
// A key size or parameter the token does not take (container creation names it on its own).
constexpr uint16_t status_key_parameter = 0x6A99;
}  // namespace

DWORD scard_result(uint32_t rc, const failure_codes& codes) noexcept {
    switch (classify(rc).kind) {
        case result_class::success: return sc::success;
        case result_class::wrong_pin: return sc::w_wrong_chv;
        case result_class::blocked: return sc::w_chv_blocked;
        case result_class::not_logged_in: return sc::w_security_violation;
        case result_class::not_found: return codes.not_found;
        // Of the refused results, only file_exists maps to codes.exists.
        case result_class::refused: return rc == sw::file_exists ? codes.exists : codes.other;
        case result_class::no_memory:
        case result_class::not_supported:
        case result_class::wrong_data:
        case result_class::wrong_length:
        case result_class::card_removed:
        case result_class::other: break;
    }
    // Classes without their own answer end up here: 0x6A99 maps to key_parameter,
    // sw::not_supported to not_empty, and everything else to other.
    if (rc == status_key_parameter) return codes.key_parameter;
    return rc == sw::not_supported ? codes.not_empty : codes.other;
}

DWORD pin_result(uint32_t rc, DWORD* tries) noexcept {
    const auto c = classify(rc);
    if (tries) *tries = 0;
    // Counter statuses are tested before classification so they give their tries directly. A value
    // above 0xFFFF cannot be a status word.
    if (rc <= 0xFFFF && sw::is_pin_counter(static_cast<uint16_t>(rc))) {
        const auto left = sw::tries_left(static_cast<uint16_t>(rc));
        // Zero tries left means blocked, and *tries stays 0.
        if (left == 0) return sc::w_chv_blocked;
        if (tries) *tries = left;
        return sc::w_wrong_chv;
    }
    switch (c.kind) {
        case result_class::success: return sc::success;
        case result_class::wrong_pin:
            if (tries) *tries = c.tries;
            return sc::w_wrong_chv;
        case result_class::blocked: return sc::w_chv_blocked;
        // Falls back to the default failure codes, with *tries left at 0.
        default: return scard_result(rc);
    }
}

bool is_status(uint32_t rc, uint16_t status) noexcept {
    return rc == status;
}

bool is_not_found(uint32_t rc) noexcept {
    return classify(rc).kind == result_class::not_found;
}

bool is_exists(uint32_t rc) noexcept {
    return rc == sw::file_exists;
}

}  // namespace halvesta::minidriver
