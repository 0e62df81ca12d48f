// The per-card state every entry point works on: CardVendorContext, allocated with the host's
// pfnCspAlloc in CardAcquireContext, kept in CARD_DATA::pvVendorSpecific and freed in
// CardDeleteContext. A plain record (the host's allocator hands out raw zeroed memory).
#pragma once

#include <cstdint>
#include <type_traits>

#include "device/device_base.h"
#include "minidriver/card_types.h"

namespace halvesta::minidriver {

inline constexpr size_t reader_name_capacity = 256;
inline constexpr size_t session_secret_capacity = 32;
inline constexpr uint8_t default_challenge_size = 16;

struct CardVendorContext {
    char reader_name[reader_name_capacity + 1];  // NUL-terminated, at most 256 bytes
    device::device_base* device;                 // adopted for the host's handles; not owned
    HWND parent_window;                          // the "Parent Window" property
    uint8_t session_secret[session_secret_capacity];
    DWORD session_secret_length;  // 0, 24 (user: the 3DES key) or the challenge size (admin)
    uint8_t challenge_size;       // the registry's "ChallengeSize", 16 when it is not set
};
static_assert(std::is_trivially_copyable_v<CardVendorContext> &&
              std::is_standard_layout_v<CardVendorContext>);

// The challenge size wherever it is used: 0 or a value that is not a multiple of 8 counts as 16.
constexpr uint8_t effective_challenge_size(uint8_t stored) noexcept {
    return (stored == 0 || stored % 8 != 0) ? default_challenge_size : stored;
}

// What an entry point holds once the frame has checked the context and re-bound the device to
// the caller's handles.
struct card_call {
    CARD_DATA& data;
    CardVendorContext& vendor;
    device::device_base* device;  // may be null in the no-card mode; vexaapi_ answers 1 then

    // Memory for the caller, from the host's allocator; null when it fails.
    BYTE* alloc(size_t size) const noexcept {
        return data.pfnCspAlloc ? static_cast<BYTE*>(data.pfnCspAlloc(size)) : nullptr;
    }
};

}  // namespace halvesta::minidriver
