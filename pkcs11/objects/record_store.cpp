/*
 * Gets the token's device for the record managers.
 */
#include "pkcs11/objects/record_store.h"

#include "pkcs11/objects/store_device.h"

namespace halvesta::pkcs11 {

uint32_t pkcs11_record_store::device_of(device::device_base*& device) {
    return store_device(token_, device);
}

CK_RV pkcs11_record_store::open_key_dir(device::device_base*& device) {
    if (const uint32_t rc = store_device(token_, device); rc != 0) return device_rv(rc);
    // The key directory is selected only once the device is obtained.
    if (const uint32_t rc = cardfs::select_key_dir(*device); rc != 0) return device_rv(rc);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
