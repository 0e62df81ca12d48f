#pragma once
// A PIN copied out of the caller's buffer into a zeroed fixed buffer, used up to its first
// zero byte and wiped when it goes out of scope.

#include "crypto/secure.h"
#include "pkcs11/cryptoki.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace halvesta::pkcs11 {

template <std::size_t N>
class pin_buffer {
public:
    // Copies at most N - 1 bytes, so the text always ends inside the buffer.
    pin_buffer(const CK_UTF8CHAR* pin, CK_ULONG length) {
        if (pin != nullptr) std::memcpy(bytes_.data(), pin, std::min<std::size_t>(length, N - 1));
    }
    pin_buffer(const pin_buffer&) = delete;
    pin_buffer& operator=(const pin_buffer&) = delete;
    ~pin_buffer() { crypto::wipe(bytes_); }

    // The PIN's characters, up to the first zero byte.
    std::span<const uint8_t> text() const {
        const void* nul = std::memchr(bytes_.data(), 0, N);
        return std::span(bytes_).first(
            static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - bytes_.data()));
    }
    uint32_t length() const { return static_cast<uint32_t>(text().size()); }

private:
    std::array<uint8_t, N> bytes_{};
};

}  // namespace halvesta::pkcs11
