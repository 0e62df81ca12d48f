// Raw block and stream ciphers for the software secret-key mechanisms: DES, three-key
// triple-DES (EDE), AES-128/192/256 and RC2 with an effective key length, in ECB or CBC over
// whole blocks (the caller buffers and pads), and RC4. DES, RC2 and RC4 come from OpenSSL's
// legacy provider, loaded into a library context of this module's own, so the default context
// of the application that loaded us is never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/cipher.h"
#include "crypto/error.h"
#include "crypto/ossl.h"

namespace halvesta::crypto {

enum class block_alg : uint8_t { des, des3, aes, rc2 };
enum class chaining : uint8_t { ecb, cbc };

// 8 for DES, triple-DES and RC2; 16 for AES.
size_t block_size(block_alg alg) noexcept;

inline constexpr size_t rc2_max_key = 128;
inline constexpr size_t rc2_max_effective_bits = 1024;
inline constexpr size_t rc4_max_key = 256;

// A running block cipher. The chaining value is kept between calls, so a message may be fed in
// any number of whole-block pieces.
class block_cipher {
public:
    // Key: 8 bytes (DES), 24 (triple-DES: K1 K2 K3), 16/24/32 (AES), 1..128 (RC2); IV: one
    // block for CBC, none for ECB. RC2's effective key length is 1..1024 bits.
    // error::invalid_argument for anything else.
    static result<block_cipher> start(block_alg alg, chaining mode, direction dir,
                                      std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                      size_t rc2_effective_bits = rc2_max_effective_bits);

    // Transforms whole blocks: `in` a multiple of the block size (error::bad_length otherwise)
    // and `out` at least as long. `in` and `out` may be the same bytes.
    status process(std::span<const uint8_t> in, std::span<uint8_t> out);

    size_t block_size() const noexcept { return block_; }

private:
    block_cipher(ossl::cipher_ctx_ptr ctx, size_t block) noexcept
        : ctx_(std::move(ctx)), block_(block) {}
    ossl::cipher_ctx_ptr ctx_;
    size_t block_;
};

// RC4: one keystream; encryption and decryption are the same transformation.
class rc4_cipher {
public:
    // Key: 1..256 bytes (error::invalid_argument otherwise).
    static result<rc4_cipher> start(std::span<const uint8_t> key);

    // `out` at least as long as `in`; they may be the same bytes.
    status process(std::span<const uint8_t> in, std::span<uint8_t> out);

private:
    explicit rc4_cipher(ossl::cipher_ctx_ptr ctx) noexcept : ctx_(std::move(ctx)) {}
    ossl::cipher_ctx_ptr ctx_;
};

}  // namespace halvesta::crypto
