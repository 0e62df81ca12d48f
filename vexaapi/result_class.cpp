#include "vexaapi/result_class.h"

#include <array>
#include <utility>

#include "platform/pcsc_api.h"
#include "protocol/commands.h"

namespace halvesta::vexaapi {
namespace {

namespace sw = protocol::sw;

// Token statuses with a class of their own; every other status is `other`.
constexpr std::array<std::pair<uint16_t, result_class>, 8> status_table = {{
    {sw::security_status, result_class::not_logged_in},
    {sw::blocked, result_class::blocked},
    {sw::no_memory, result_class::no_memory},
    {sw::file_not_found, result_class::not_found},
    {sw::file_exists, result_class::refused},
    {sw::conditions, result_class::refused},
    {sw::wrong_data, result_class::wrong_data},
    {sw::wrong_length, result_class::wrong_length},
}};

// PC/SC results that mean the card or its reader went away (a card reset under us lost every
// verified PIN and channel with it, as a pulled one does).
constexpr std::array<uint32_t, 7> removal_codes = {
    platform::pcsc_code(SCARD_W_REMOVED_CARD),
    platform::pcsc_code(SCARD_E_NO_SMARTCARD),
    platform::pcsc_code(SCARD_E_READER_UNAVAILABLE),
    platform::pcsc_code(SCARD_E_UNKNOWN_READER),
    platform::pcsc_code(SCARD_W_UNPOWERED_CARD),
    platform::pcsc_code(SCARD_E_NO_READERS_AVAILABLE),
    platform::pcsc_code(SCARD_W_RESET_CARD),
};

}  // namespace

classified classify(uint32_t rc) noexcept {
    if (rc == 0) return {result_class::success, 0};
    for (uint32_t code : removal_codes) {
        if (rc == code) return {result_class::card_removed, 0};
    }
    // Status words are 16 bits; local codes (1-4, 8005) are not in the status table.
    if (rc > 0xFFFF) return {result_class::other, 0};
    const auto status = static_cast<uint16_t>(rc);
    if (sw::is_wrong_pin(status)) {
        const auto tries = static_cast<uint8_t>(sw::tries_left(status));
        return {tries == 0 ? result_class::blocked : result_class::wrong_pin, tries};
    }
    if (status == sw::ins_not_supported) return {result_class::not_supported, 0};
    for (const auto& [code, kind] : status_table) {
        if (status == code) return {kind, 0};
    }
    return {result_class::other, 0};
}

}  // namespace halvesta::vexaapi
