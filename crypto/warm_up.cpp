/*
 * Puts OpenSSL to use once: a SHA-256 fetch, one AES-128-ECB encryption of a zero block under a
 * zero key, and 16 random bytes, with every output wiped; any exception is swallowed, so the
 * function stays noexcept.
 */
#include "crypto/warm_up.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "crypto/cipher.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "crypto/secure.h"

namespace halvesta::crypto {

void warm_up() noexcept {
    try {
        (void)fetched_md(digest_alg::sha256);
        // One block through AES-128-ECB fetches the whole AES table.
        std::array<uint8_t, 16> key{};
        std::array<uint8_t, 16> block{};
        if (auto out = aes_crypt(aes_mode::ecb, direction::encrypt, key, {}, block)) wipe(*out);
        std::array<uint8_t, 16> bytes{};
        (void)random_bytes(bytes);
        wipe(bytes);
    } catch (...) {}
}

}  // namespace halvesta::crypto
