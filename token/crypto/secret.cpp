#include "token/crypto/secret.h"

#include <openssl/crypto.h>

namespace halvesta::token::crypto {

secret_bytes& secret_bytes::operator=(const secret_bytes& o) {
    if (this != &o) {
        wipe();
        b_ = o.b_;
    }
    return *this;
}

secret_bytes& secret_bytes::operator=(secret_bytes&& o) noexcept {
    if (this != &o) {
        wipe();
        b_ = std::move(o.b_);
    }
    return *this;
}

secret_bytes::~secret_bytes() {
    wipe();
}

void secret_bytes::wipe() noexcept {
    if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
}

bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace halvesta::token::crypto
