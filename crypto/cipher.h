// AES: ECB and CBC (streaming and one-shot, with or without PKCS#7 padding) and the RFC 3394
// key wrap. Keys of 16, 24 or 32 bytes choose AES-128, -192 or -256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/ossl.h"

namespace halvesta::crypto {

inline constexpr size_t aes_block = 16;

enum class aes_mode : uint8_t { ecb, cbc };
enum class direction : uint8_t { encrypt, decrypt };

// A running AES operation. Without padding the total input must be a whole number of blocks
// (error::bad_length at finish otherwise); with padding, decryption checks it strictly
// (error::bad_padding).
class aes_cipher {
public:
    // The IV: 16 bytes for CBC, none for ECB (error::invalid_argument otherwise).
    static result<aes_cipher> start(aes_mode mode, direction dir, std::span<const uint8_t> key,
                                    std::span<const uint8_t> iv, bool padding);

    // Output so far; `out` needs room for in.size() + 16 bytes. Returns the bytes written.
    result<size_t> update(std::span<const uint8_t> in, std::span<uint8_t> out);
    // The last bytes; `out` needs room for 16. Returns the bytes written; the cipher is spent.
    result<size_t> finish(std::span<uint8_t> out);

private:
    aes_cipher(ossl::cipher_ctx_ptr ctx, direction dir, bool padding) noexcept
        : ctx_(std::move(ctx)), dir_(dir), padding_(padding) {}
    ossl::cipher_ctx_ptr ctx_;
    direction dir_;
    bool padding_;
    bool finished_ = false;
};

// One-shot forms of the above.
result<std::vector<uint8_t>> aes_crypt(aes_mode mode, direction dir, std::span<const uint8_t> key,
                                       std::span<const uint8_t> iv, std::span<const uint8_t> in,
                                       bool padding = false);

// RFC 3394 with the default IV: the key must be a multiple of 8 bytes and at least 16; the
// output is 8 bytes longer. Unwrapping fails with error::integrity, returning nothing, when the
// IV does not check.
result<std::vector<uint8_t>> aes_key_wrap(std::span<const uint8_t> kek,
                                          std::span<const uint8_t> key);
result<std::vector<uint8_t>> aes_key_unwrap(std::span<const uint8_t> kek,
                                            std::span<const uint8_t> wrapped);

}  // namespace halvesta::crypto
