#pragma once
// Byte vectors for plaintext, key bytes and the results of private-key operations: every block
// such a vector lets go of (when it grows, when it is given back, when it is destroyed) is
// wiped before it is freed, so no copy of a secret is left in freed memory whatever path the
// code takes.

#include "crypto/secure.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace halvesta::pkcs11 {

// An allocator over `Base` that wipes each block before it gives it back.
template <class T, class Base = std::allocator<T>>
class wiping_allocator : public Base {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other =
            wiping_allocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    wiping_allocator() = default;
    explicit wiping_allocator(const Base& base) noexcept : Base(base) {}
    template <class U, class B>
    wiping_allocator(const wiping_allocator<U, B>& other) noexcept : Base(other) {}  // NOLINT

    void deallocate(T* p, std::size_t n) noexcept {
        crypto::wipe(p, n * sizeof(T));
        Base::deallocate(p, n);
    }
};

using secret_vector = std::vector<uint8_t, wiping_allocator<uint8_t>>;

}  // namespace halvesta::pkcs11
