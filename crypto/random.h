// Random bytes for keys, challenges, padding and identifiers: OpenSSL's DRBG, seeded and
// reseeded from the operating system (getrandom).
#pragma once

#include <cstdint>
#include <span>

namespace halvesta::crypto {

// Fills `out`; false only if the generator cannot be seeded.
bool random_bytes(std::span<uint8_t> out) noexcept;

}  // namespace halvesta::crypto
