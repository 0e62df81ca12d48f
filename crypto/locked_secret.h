// A secret held for a while (the PIN of a login that must be proven again later): kept in a
// page of its own that is locked into RAM (never written to swap), left out of core dumps and
// zeroed in a child made by fork, and wiped when it is replaced, cleared or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvesta::crypto {

class locked_secret {
public:
    static constexpr std::size_t capacity = 64;

    locked_secret() = default;
    locked_secret(const locked_secret&) = delete;
    locked_secret& operator=(const locked_secret&) = delete;
    ~locked_secret() { clear(); }

    // Keeps a copy of `secret` (at most `capacity` bytes). False, with nothing kept, when the
    // secret is too long or no page could be locked into RAM.
    bool set(std::span<const uint8_t> secret) noexcept;
    // Wipes the secret and gives its page back.
    void clear() noexcept;
    bool empty() const noexcept { return length_ == 0; }
    std::span<const uint8_t> bytes() const noexcept { return {page_, length_}; }

private:
    uint8_t* page_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace halvesta::crypto
