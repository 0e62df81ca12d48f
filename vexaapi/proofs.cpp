#include "vexaapi/proofs.h"

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

namespace halvesta::vexaapi {
namespace {

constexpr size_t block = 16;

// AES-ECB over whole blocks under a 16- or 32-byte key.
bool ecb_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> in, std::span<uint8_t> out) {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    bool ok = mbedtls_aes_setkey_enc(&ctx, key.data(), static_cast<unsigned>(key.size() * 8)) == 0;
    for (size_t i = 0; ok && i + block <= in.size(); i += block)
        ok = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in.data() + i, out.data() + i) == 0;
    mbedtls_aes_free(&ctx);
    return ok;
}

}  // namespace

std::array<uint8_t, 32> default_device_key_bytes() noexcept {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(default_device_key[i]);
    return key;
}

std::optional<pin_proof> prove_pin(std::span<const uint8_t> pin,
                                   std::span<const uint8_t, pin_challenge_size> challenge) {
    std::array<uint8_t, 32> digest{};
    pin_proof proof{};
    const bool ok = mbedtls_sha256_ret(pin.data(), pin.size(), digest.data(), 0) == 0 &&
                    ecb_encrypt(std::span(digest).first(16), challenge, proof);
    mbedtls_platform_zeroize(digest.data(), digest.size());
    if (!ok) return std::nullopt;
    return proof;
}

std::optional<device_cryptogram> prove_device_key(std::span<const uint8_t, device_challenge_size> challenge) {
    auto key = default_device_key_bytes();
    device_cryptogram out{};
    const bool ok = ecb_encrypt(key, challenge, out);
    mbedtls_platform_zeroize(key.data(), key.size());
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace halvesta::vexaapi
