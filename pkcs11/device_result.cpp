#include "pkcs11/device_result.h"

#include "platform/pcsc_api.h"

#include <array>
#include <utility>

namespace halvesta::pkcs11 {

namespace {

// Token statuses with a PKCS#11 meaning of their own; every other status is a device error.
constexpr std::array<std::pair<uint32_t, CK_RV>, 5> status_table = {{
    {0x6982, CKR_USER_NOT_LOGGED_IN},  // security status not satisfied
    {0x6983, CKR_PIN_LOCKED},
    {0x6A84, CKR_DEVICE_MEMORY},
    {0x6A89, CKR_FUNCTION_FAILED},  // exists already
    {0x6985, CKR_FUNCTION_FAILED},  // conditions not satisfied
}};

// PC/SC results that mean the card or its reader went away.
constexpr std::array<uint32_t, 6> removal_codes = {
    platform::pcsc_code(SCARD_W_REMOVED_CARD), platform::pcsc_code(SCARD_E_NO_SMARTCARD),
    platform::pcsc_code(SCARD_E_READER_UNAVAILABLE), platform::pcsc_code(SCARD_E_UNKNOWN_READER),
    platform::pcsc_code(SCARD_W_UNPOWERED_CARD), platform::pcsc_code(SCARD_E_NO_READERS_AVAILABLE),
};

}  // namespace

CK_RV device_rv(uint32_t rc) {
    if (rc == 0) return CKR_OK;
    if (is_wrong_pin(rc)) return CKR_PIN_INCORRECT;
    for (const auto& [status, rv] : status_table) {
        if (rc == status) return rv;
    }
    for (uint32_t code : removal_codes) {
        if (rc == code) return CKR_DEVICE_REMOVED;
    }
    return CKR_DEVICE_ERROR;
}

}  // namespace halvesta::pkcs11
