#pragma once
// The running digest of a context, chosen by the token's algorithm identifier: MD5, SHA-1,
// SHA-224, SHA-256, SHA-384, SHA-512, SHA-512/224 and SHA-512/256, computed on the host.

#include "crypto/ossl.h"
#include "pkcs11/cryptoki.h"

#include <cstdint>
#include <span>

namespace halvesta::pkcs11 {

class digest_holder {
public:
    digest_holder() = default;
    digest_holder(const digest_holder&) = delete;
    digest_holder& operator=(const digest_holder&) = delete;

    // True for the identifiers a digest can be selected for.
    static bool known(uint32_t algorithm);
    // Output length of the identifier's digest; 0 for an unknown identifier.
    static std::size_t length_of(uint32_t algorithm);

    // Drops the running digest and starts a fresh one of `algorithm`.
    // CKR_MECHANISM_INVALID for an identifier without a digest, CKR_HOST_MEMORY or
    // CKR_FUNCTION_FAILED when the host cannot start it.
    CK_RV select(uint32_t algorithm);
    // CKR_OPERATION_NOT_INITIALIZED when none is running.
    CK_RV update(std::span<const uint8_t> data);
    // Writes the digest into the first size() bytes of `out` (CKR_BUFFER_TOO_SMALL when
    // shorter); the digest is then spent.
    CK_RV finish(std::span<uint8_t> out);
    void reset() { ctx_.reset(); }

    bool running() const { return ctx_ != nullptr; }
    uint32_t algorithm() const { return algorithm_; }
    std::size_t size() const { return length_of(algorithm_); }

private:
    ossl::md_ctx_ptr ctx_;
    uint32_t algorithm_ = 0;
};

}  // namespace halvesta::pkcs11
