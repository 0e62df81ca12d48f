#pragma once
// The one translation of device and token results (0, the device layer's local codes, PC/SC
// errors, token status words) into PKCS#11 results. Callers that give a result a meaning of
// their own (a wrong PIN, a missing file) test for it before calling this.

#include "pkcs11/cryptoki.h"

#include <cstdint>

namespace halvesta::pkcs11 {

// Token statuses the module looks at.
inline constexpr uint32_t status_file_not_found = 0x6A82;
inline constexpr uint32_t status_ins_not_supported = 0x6D00;
inline constexpr uint32_t status_blocked = 0x6983;

// A wrong PIN: 63Cx, x tries left.
constexpr bool is_wrong_pin(uint32_t rc) {
    return (rc & 0xFFF0u) == 0x63C0u && rc <= 0xFFFFu;
}
constexpr uint32_t tries_in(uint32_t rc) {
    return rc & 0x0Fu;
}

CK_RV device_rv(uint32_t rc);

}  // namespace halvesta::pkcs11
