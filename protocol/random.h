// Randomness from the operating system's CSPRNG (getrandom), the only source used for keys,
// challenges and padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvesta::protocol {

// Fills out; false only if the kernel source fails.
bool random_bytes(std::span<uint8_t> out) noexcept;

// mbed TLS f_rng callback over random_bytes (ctx unused); 0 on success.
int mbedtls_random(void* ctx, unsigned char* out, size_t len) noexcept;

}  // namespace halvesta::protocol
