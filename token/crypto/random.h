// Random bytes from OpenSSL's CSPRNG (seeded by the OS).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "token/crypto/error.h"

namespace halvesta::token::crypto {

status random_bytes(std::span<uint8_t> out) noexcept;
result<std::vector<uint8_t>> random_bytes(size_t n);

}  // namespace halvesta::token::crypto
