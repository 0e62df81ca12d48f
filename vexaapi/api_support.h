// Helpers of the flat device API: the device check that opens every function and the
// conversion of (pointer, length) arguments.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "device/device_api.h"
#include "vexaapi/results.h"

namespace halvesta::vexaapi::api {

// Runs `f` on the device once vexaapi_check_device accepts it; otherwise its result.
template <class F>
uint32_t with_device(device::device_base* device, F&& f) {
    if (const uint32_t rc = device::vexaapi_check_device(device); rc != 0) return rc;
    return f(*device);
}

// A buffer argument is usable when it is given or empty.
inline bool present(const void* p, uint32_t n) noexcept {
    return p != nullptr || n == 0;
}

inline std::span<const uint8_t> in(const uint8_t* p, uint32_t n) noexcept {
    return p != nullptr ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>{};
}

inline std::span<uint8_t> out(uint8_t* p, uint32_t n) noexcept {
    return p != nullptr ? std::span<uint8_t>(p, n) : std::span<uint8_t>{};
}

// A NUL-terminated name, looked at no further than a name could reach on the token plus one
// (so that an over-long name is still seen as too long).
inline std::optional<std::string_view> name_of(const char* s) noexcept {
    if (s == nullptr) return std::nullopt;
    return std::string_view(s, strnlen(s, 256));
}

inline std::string_view text_of(const char* s) noexcept {
    return s != nullptr ? std::string_view(s) : std::string_view{};
}

// Calls `op(buffer, length)` on an in/out-length output and stores the length on success.
template <class Op>
uint32_t with_output(uint8_t* p, uint32_t* length, Op&& op) {
    if (length == nullptr || !present(p, *length)) return result_failed;
    size_t n = 0;
    const uint32_t rc = op(out(p, *length), n);
    if (rc == result_ok) *length = static_cast<uint32_t>(n);
    return rc;
}

}  // namespace halvesta::vexaapi::api
