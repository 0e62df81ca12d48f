#include "device/device_base.h"

#include <algorithm>
#include <string>

namespace halvesta::device {

device_base::~device_base() {
    locker_.close();
}

uint32_t device_base::lock(uint32_t ms) {
    const char* name = reader_name();
    if (name == nullptr) return lock_not_created;
    if (!locker_.is_open() && locker_.open(std::string("Global\\") + name) != 0) {
        return lock_not_created;
    }
    // A time-out is reported: a caller must not go on as if it held the reader.
    return locker_.wait(ms) < 0 ? lock_timed_out : 0;
}

uint32_t device_base::unlock() {
    locker_.release();
    locker_.close();
    return 0;
}

void device_base::set_channel_keys(std::span<const uint8_t, channel_key_size> encryption,
                                   std::span<const uint8_t, channel_key_size> mac) {
    std::copy(encryption.begin(), encryption.end(), encryption_key_.begin());
    std::copy(mac.begin(), mac.end(), mac_key_.begin());
}

}  // namespace halvesta::device
