// Fixed channel keys shared by the secure-messaging fuzz targets and their seed corpora.
#pragma once

#include "protocol/channel_keys.h"

namespace halvesta::protocol::fuzz {

inline channel_keys fixed_keys() {
    channel_keys k;
    for (size_t i = 0; i < 32; ++i) {
        k.enc[i] = static_cast<uint8_t>(0x40 + i);
        k.mac[i] = static_cast<uint8_t>(0x80 + i);
    }
    return k;
}

}  // namespace halvesta::protocol::fuzz
