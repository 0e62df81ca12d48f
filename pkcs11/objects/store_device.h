#pragma once
// The device the stored-object managers work on: the token's own, connected by its reader name
// when the token has none yet, and checked like every device API call.

#include "device/device_api.h"
#include "pkcs11/slots/token.h"

#include <cstdint>

namespace halvesta::pkcs11 {

// 0 with `out` set, or the device layer's failure.
inline uint32_t store_device(pkcs11_token& token, device::device_base*& out) {
    if (const uint32_t rc = token.connect(); rc != 0) return rc;
    if (const uint32_t rc = device::vexaapi_check_device(token.device()); rc != 0) return rc;
    out = token.device();
    return 0;
}

}  // namespace halvesta::pkcs11
