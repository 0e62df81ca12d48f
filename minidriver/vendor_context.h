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

inline constexpr size_t cached_containers = 8;

// A container's key sizes and type as this context last read them from "cmapfile".
struct cached_container_keys {
    uint16_t signature_bits;
    uint16_t exchange_bits;
    uint32_t key_type;
};

struct CardVendorContext {
    char reader_name[reader_name_capacity + 1];  // NUL-terminated, at most 256 bytes
    device::device_base* device;                 // adopted for the host's handles; not owned
    HWND parent_window;                          // the "Parent Window" property
    uint8_t session_secret[session_secret_capacity];
    DWORD session_secret_length;  // 0, 24 (user: the 3DES key) or the challenge size (admin)
    uint8_t challenge_size;       // the registry's "ChallengeSize", 16 when it is not set
    // Key sizes and types of the containers private-key operations used (bit n: container n),
    // so a signature is the key directory's selection and one "AsymSign". Dropped by this
    // context's own container and file changes; an operation that fails with them reads the
    // container again and runs once more when the keys changed (another program's change).
    uint8_t keys_known;
    cached_container_keys keys[cached_containers];
};
static_assert(std::is_trivially_copyable_v<CardVendorContext> &&
              std::is_standard_layout_v<CardVendorContext>);

// The challenge size wherever it is used: 0 or a value that is not a multiple of 8 counts as 16.
constexpr uint8_t effective_challenge_size(uint8_t stored) noexcept {
    return (stored == 0 || stored % 8 != 0) ? default_challenge_size : stored;
}

// Forgets the cached container keys: this context changed a container or a file.
inline void forget_container_keys(CardVendorContext& v) noexcept {
    v.keys_known = 0;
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
