// Message authentication codes, one-shot and incremental: HMAC over the digests of digest.h and
// AES-CMAC (SP 800-38B) with a 16-, 24- or 32-byte key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/digest.h"
#include "crypto/error.h"
#include "crypto/ossl.h"

namespace halvesta::crypto {

inline constexpr size_t cmac_size = 16;
using cmac_tag = std::array<uint8_t, cmac_size>;

class mac {
public:
    // HMAC with any key length (an empty key included).
    static result<mac> hmac(digest_alg alg, std::span<const uint8_t> key);
    // AES-CMAC; error::invalid_argument for a key of another length.
    static result<mac> aes_cmac(std::span<const uint8_t> key);

    status update(std::span<const uint8_t> data);
    // Writes the tag into the first size() bytes of `out` (error::bad_length when shorter);
    // the context is then spent.
    status finish(std::span<uint8_t> out);
    result<std::vector<uint8_t>> finish();

    size_t size() const noexcept { return size_; }

private:
    mac(ossl::mac_ctx_ptr ctx, size_t size) noexcept : ctx_(std::move(ctx)), size_(size) {}
    ossl::mac_ctx_ptr ctx_;
    size_t size_;
    bool finished_ = false;
};

result<std::vector<uint8_t>> hmac(digest_alg alg, std::span<const uint8_t> key,
                                  std::span<const uint8_t> data);
result<cmac_tag> aes_cmac(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace halvesta::crypto
