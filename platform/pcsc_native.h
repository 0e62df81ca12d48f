// The OS's own PC/SC layer, under pcsc() when no test override is installed: pcsc-lite
// (pcsc_lite.cpp) or WinSCard (pcsc_winscard.cpp). Never destroyed.
#pragma once

#include "platform/pcsc_api.h"

namespace halvesta::platform {

pcsc_api& native_pcsc();

}  // namespace halvesta::platform
