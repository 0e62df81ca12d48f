#pragma once
// The device functions of the flat device API. Every other device API function starts with
// vexaapi_check_device and returns its result when that is not 0.

#include "device/device_base.h"
#include "device/secure_messaging.h"
#include "platform/pcsc_api.h"

#include <cstdint>

namespace halvesta::device {

// A reader belongs to a token when its PC/SC name contains this text (case-sensitive).
inline constexpr const char* reader_filter = "PylcorTessivar";
inline constexpr uint32_t max_enum_length = 1024;

// Connects to the card in `reader` (found by exact name, or added to the list) and clears the
// secure-messaging flag. 0, 1 for a null or empty name, or the PC/SC error.
uint32_t vexaapi_connect_device(const char* reader, device_base** device);

// Rescans the readers that contain `filter`, drops the devices of readers that went away and
// writes the names of the listed devices as a multi-string. 0; 2 when *length is too small
// (the needed length is stored); 1 for a null length.
uint32_t vexaapi_enum_devices(const char* filter, char* names, uint32_t* length);

// Disconnects the device, removes it from the list and deletes it.
uint32_t vexaapi_disconnect_device(device_base* device);

// 0 for a device of the list, 1 for a null handle, 2 for anything else. Compares addresses only.
uint32_t vexaapi_check_device(const device_base* device);

// For a host that opens the card itself: a device over the caller's handles, never closed by us.
uint32_t vexaapi_adopt_device(const char* reader, SCARDCONTEXT context, SCARDHANDLE card,
                              device_base** device);
// Binds a device to the handles of the current call. 1 for an unknown device.
uint32_t vexaapi_rebind_device(device_base* device, SCARDCONTEXT context, SCARDHANDLE card);
// Removes and deletes the device without closing the caller's handles. 1 for an unknown device.
uint32_t vexaapi_release_device(device_base* device);

}  // namespace halvesta::device
