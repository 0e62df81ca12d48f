/*
 * The device functions that callers use, built on the process's device manager. They check handles
 * against its list, open or adopt devices by reader name and list the token readers, and each
 * returns a small status code with 0 for success.
 */
#include "device/device_api.h"

#include "device/device_sc_manager.h"

#include <array>
#include <cstring>

namespace halvesta::device {

uint32_t vexaapi_check_device(const device_base* device) {
    if (device == nullptr) return 1;
    // Only membership in the list is checked, so a handle to a device that was removed gives 2.
    return device_manager().find(device) != nullptr ? 0 : 2;
}

uint32_t vexaapi_connect_device(const char* reader, device_base** device) {
    if (reader == nullptr || reader[0] == '\0') return 1;
    // open returns the listed device of that name or appends a new one, so repeated connects reuse
    // one device; a failed connect leaves it listed.
    device_base* d = device_manager().open(reader);
    uint32_t rc = d->connect();
    if (rc != 0) return rc;
    if (device != nullptr) *device = d;
    secure_messaging_scope::store(0);
    return 0;
}

uint32_t vexaapi_enum_devices(const char* filter, char* names, uint32_t* length) {
    if (length == nullptr) return 1;
    device_sc_manager& manager = device_manager();
    manager.refresh(filter != nullptr ? filter : "");
    manager.remove_gone();
    if (manager.matching_readers() == 0) {
        *length = 0;
        return 0;
    }
    std::array<char, max_enum_length> multi{};
    uint32_t used = 0;
    rq_node* cursor = nullptr;
    for (device_base* d = manager.first(cursor); d != nullptr; d = manager.next(cursor)) {
        const size_t n = std::strlen(d->reader_name()) + 1;
        // Each name takes its length plus its NUL, and one more byte is kept free for the closing
        // NUL, so used stays below the array size and the write after the loop stays in range.
        if (used + n + 1 > multi.size()) break;  // the final NUL must still fit
        std::memcpy(multi.data() + used, d->reader_name(), n);
        used += static_cast<uint32_t>(n);
    }
    multi[used++] = '\0';
    // A null buffer works as a size query: the needed length (the names plus the final NUL) is
    // stored and 2 returned.
    if (names == nullptr || *length < used) {
        *length = used;
        return 2;
    }
    std::memcpy(names, multi.data(), used);
    *length = used;
    return 0;
}

uint32_t vexaapi_disconnect_device(device_base* device) {
    if (uint32_t rc = vexaapi_check_device(device); rc != 0) return rc;
    device->disconnect();
    return device_manager().remove(device_manager().find(device)) == 0 ? 0 : 1;
}

uint32_t vexaapi_adopt_device(const char* reader, SCARDCONTEXT context, SCARDHANDLE card,
                              device_base** device) {
    if (reader == nullptr || device == nullptr) return 1;
    *device = device_manager().adopt(reader, context, card);
    return 0;
}

uint32_t vexaapi_rebind_device(device_base* device, SCARDCONTEXT context, SCARDHANDLE card) {
    if (vexaapi_check_device(device) != 0) return 1;
    device->adopt(context, card);
    return 0;
}

uint32_t vexaapi_release_device(device_base* device) {
    if (vexaapi_check_device(device) != 0) return 1;
    return device_manager().remove(device_manager().find(device)) == 0 ? 0 : 1;
}

}  // namespace halvesta::device
