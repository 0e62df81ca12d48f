#pragma once
// The abstract reader device: connection, raw exchanges, the per-reader lock and the two
// channel keys that secure messaging installs. Results are 0 on success.

#include "device/device_locker.h"
#include "platform/pcsc_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvesta::device {

inline constexpr uint32_t not_implemented = 0xFFFFFFFFu;
inline constexpr size_t channel_key_size = 32;

// Presence state of a device in the reader list.
inline constexpr int32_t presence_present = 0;
inline constexpr int32_t presence_new = 1;
inline constexpr int32_t presence_gone = 2;

// Kind reported by a PC/SC device.
inline constexpr uint32_t device_kind_pcsc = 2;

// Results of the per-reader lock.
inline constexpr uint32_t lock_not_created = 1;
inline constexpr uint32_t lock_timed_out = 2;

class device_base {
public:
    device_base() = default;
    virtual ~device_base();
    device_base(const device_base&) = delete;
    device_base& operator=(const device_base&) = delete;

    virtual uint32_t connect() { return not_implemented; }
    virtual uint32_t disconnect() { return not_implemented; }
    virtual uint32_t transmit(std::span<const uint8_t>) { return not_implemented; }
    // Copies the last answer into `buffer`; *length is its capacity in and the answer's length
    // out. 3 when the answer is shorter than 2 bytes, 4 when it does not fit.
    virtual uint32_t get_response(uint8_t*, size_t*) { return not_implemented; }
    // transmit, then get_response: 0, the transmit failure (a PC/SC code, so that a card or
    // reader that went away can be told; 1 where there is none) or 2 (no usable answer).
    virtual uint32_t exchange(std::span<const uint8_t>, uint8_t*, size_t*) {
        return not_implemented;
    }
    virtual uint32_t set_option(int32_t) { return not_implemented; }
    virtual const char* reader_name() const { return nullptr; }
    virtual uint32_t set_presence(int32_t) { return 0; }
    virtual void adopt(SCARDCONTEXT, SCARDHANDLE) {}
    virtual int32_t presence() const { return 3; }
    virtual uint32_t device_kind() const { return 0; }

    // Per-reader machine-wide lock "Global\" + reader name. 0 once held; 1 when the mutex
    // cannot be made; 2 when the wait timed out or failed (the lock is then not held).
    virtual uint32_t lock(uint32_t ms);
    // Releases one hold, then closes the mutex; the next lock makes it anew.
    virtual uint32_t unlock();
    virtual uint32_t begin_transaction() { return 0; }
    virtual uint32_t end_transaction() { return 0; }

    virtual void set_channel_keys(std::span<const uint8_t, channel_key_size> encryption,
                                  std::span<const uint8_t, channel_key_size> mac);
    virtual const uint8_t* encryption_key() const { return encryption_key_.data(); }
    virtual const uint8_t* mac_key() const { return mac_key_.data(); }

private:
    device_mutex_locker locker_;
    std::array<uint8_t, channel_key_size> encryption_key_{};
    std::array<uint8_t, channel_key_size> mac_key_{};
};

}  // namespace halvesta::device
