/*
 * Byte container for secrets that wipes its old contents before every assignment and when it is
 * destroyed.
 */
#include "token/crypto/secret.h"

namespace halvesta::token::crypto {

secret_bytes& secret_bytes::operator=(const secret_bytes& o) {
    if (this != &o) {
        // Wiping first clears the old secret before its storage is overwritten or released.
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
    halvesta::crypto::wipe(b_);
}

}  // namespace halvesta::token::crypto
