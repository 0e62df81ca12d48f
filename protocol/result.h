// The protocol layer's one error type and a small value-or-error holder (no exceptions cross
// this layer's interface).
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

namespace halvesta::protocol {

enum class error : uint8_t {
    invalid_argument,     // a size or value the operation does not accept
    too_short,            // input shorter than its fixed part
    bad_mac,              // MAC check failed
    bad_length,           // length not a multiple of the block size or otherwise inconsistent
    bad_padding,          // cipher padding malformed
    bad_format,           // bytes do not form a valid message
    integrity,            // key unwrap integrity check failed
    crypto_failure,       // the crypto backend reported a failure
    curve_setup,          // loading the P-521 group failed
    key_generation,       // ephemeral key generation failed
    point_multiplication, // shared secret computation failed
    coordinate_export,    // writing a coordinate failed
    invalid_point,        // the peer's point is not on the curve
};

const char* to_string(error e) noexcept;

// Either a value or an error.
template <class T>
class result {
public:
    result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    result(error e) : v_(e) {}                // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    error err() const noexcept { return ok() ? error::invalid_argument : std::get<1>(v_); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, error> v_;
};

}  // namespace halvesta::protocol
