// Secret hygiene: wiping that the compiler cannot drop, a value wiped when it goes out of
// scope, and constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace halvesta::crypto {

// Overwrites the bytes with zeros (OPENSSL_cleanse).
void wipe(void* p, size_t n) noexcept;
inline void wipe(std::span<uint8_t> bytes) noexcept {
    wipe(bytes.data(), bytes.size());
}

// Wipes a whole object of plain bytes (keys, proofs, records).
template <class T>
requires std::is_trivially_copyable_v<T>
void wipe_object(T& v) noexcept {
    wipe(&v, sizeof v);
}

// A plain value (array of bytes, key struct, record) wiped when it goes out of scope.
template <class T>
requires std::is_trivially_copyable_v<T>
class wiped {
public:
    wiped() = default;
    explicit wiped(const T& v) : value(v) {}
    wiped(const wiped&) = delete;
    wiped& operator=(const wiped&) = delete;
    ~wiped() { wipe_object(value); }

    T value{};
};

// Equality of two byte strings in time that depends only on their length (false when the
// lengths differ).
bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

}  // namespace halvesta::crypto
