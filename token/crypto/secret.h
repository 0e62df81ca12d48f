// Byte buffers for secrets: wiped when destroyed or overwritten.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/secure.h"

namespace halvesta::token::crypto {

class secret_bytes {
public:
    secret_bytes() = default;
    explicit secret_bytes(size_t n) : b_(n) {}
    explicit secret_bytes(std::span<const uint8_t> v) : b_(v.begin(), v.end()) {}
    secret_bytes(const secret_bytes& o) : b_(o.b_) {}
    secret_bytes(secret_bytes&& o) noexcept : b_(std::move(o.b_)) {}
    secret_bytes& operator=(const secret_bytes& o);
    secret_bytes& operator=(secret_bytes&& o) noexcept;
    ~secret_bytes();

    std::span<const uint8_t> view() const noexcept { return b_; }
    std::span<uint8_t> data() noexcept { return b_; }
    size_t size() const noexcept { return b_.size(); }
    bool empty() const noexcept { return b_.empty(); }

private:
    void wipe() noexcept;
    std::vector<uint8_t> b_;
};

// Constant-time equality of two byte strings (false when lengths differ).
using halvesta::crypto::equal_ct;

}  // namespace halvesta::token::crypto
