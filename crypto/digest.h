// Message digests, one-shot and incremental: SHA-1 and the SHA-2 family (SHA-512/224 and
// SHA-512/256 included), and MD5 for the old mechanisms that still name it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/ossl.h"

namespace halvesta::crypto {

enum class digest_alg : uint8_t {
    sha1,
    sha224,
    sha256,
    sha384,
    sha512,
    md5,
    sha512_224,
    sha512_256
};

inline constexpr size_t max_digest_size = 64;

// Output size in bytes (20, 28, 32, 48, 64; 16 for MD5; 28 and 32 for SHA-512/224 and /256).
size_t digest_size(digest_alg alg) noexcept;

// The algorithm as OpenSSL knows it, fetched once per process; null if it cannot be fetched.
const EVP_MD* fetched_md(digest_alg alg) noexcept;

result<std::vector<uint8_t>> digest(digest_alg alg, std::span<const uint8_t> data);

// An incremental digest: start, update any number of times, finish once.
class hasher {
public:
    static result<hasher> start(digest_alg alg);

    status update(std::span<const uint8_t> data);
    // Writes the digest into the first digest_size() bytes of `out` (error::bad_length when
    // it is shorter); the hasher is then spent until started again.
    status finish(std::span<uint8_t> out);
    result<std::vector<uint8_t>> finish();

    digest_alg algorithm() const noexcept { return alg_; }
    size_t size() const noexcept { return digest_size(alg_); }

private:
    hasher(digest_alg alg, ossl::md_ctx_ptr ctx) noexcept : alg_(alg), ctx_(std::move(ctx)) {}
    digest_alg alg_;
    ossl::md_ctx_ptr ctx_;
    bool finished_ = false;
};

}  // namespace halvesta::crypto
