// The secure channel: key agreement with "SecureMessageKAS" and the channel keys it installs
// on the device, and a guard that switches the process-wide secure-messaging flag on around
// protected commands.
#pragma once

#include <cstdint>

#include "device/device_base.h"
#include "device/secure_messaging.h"

namespace halvesta::vexaapi {

// Runs both steps and installs the channel keys (encryption key = K[32..63], MAC key =
// K[0..31]). 0 or the first failing result; the device's keys change only on success. Never
// changes the secure-messaging flag.
uint32_t open_secure_channel(device::device_base& device);

// Switches the secure-messaging flag on for its lifetime and back after, whatever the result
// of the commands in between.
using secure_messaging_on = device::secure_messaging_scope;

}  // namespace halvesta::vexaapi
