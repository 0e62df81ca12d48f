#include "protocol/crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
// This header lacks C++ linkage guards in mbed TLS 2.28.
extern "C" {
#include <mbedtls/constant_time.h>
}
#include <mbedtls/platform_util.h>
#include <mbedtls/sha512.h>

#include <algorithm>
#include <cstring>

#include "protocol/bytes.h"

namespace halvesta::protocol {

namespace {

constexpr size_t block = 16;

// RAII for an mbed TLS AES context.
class aes_ctx {
public:
    aes_ctx() { mbedtls_aes_init(&ctx_); }
    ~aes_ctx() { mbedtls_aes_free(&ctx_); }
    aes_ctx(const aes_ctx&) = delete;
    aes_ctx& operator=(const aes_ctx&) = delete;
    bool set_enc(std::span<const uint8_t> key) {
        return mbedtls_aes_setkey_enc(&ctx_, key.data(), static_cast<unsigned>(key.size() * 8)) == 0;
    }
    bool set_dec(std::span<const uint8_t> key) {
        return mbedtls_aes_setkey_dec(&ctx_, key.data(), static_cast<unsigned>(key.size() * 8)) == 0;
    }
    mbedtls_aes_context* get() { return &ctx_; }

private:
    mbedtls_aes_context ctx_;
};

bool aes_key_size_ok(size_t n) { return n == 16 || n == 24 || n == 32; }

result<std::vector<uint8_t>> cbc(std::span<const uint8_t, 32> key, std::span<const uint8_t> in, int mode) {
    if (in.size() % block != 0) return error::bad_length;
    std::vector<uint8_t> out(in.size());
    if (in.empty()) return out;
    aes_ctx aes;
    const bool keyed = mode == MBEDTLS_AES_ENCRYPT ? aes.set_enc(key) : aes.set_dec(key);
    if (!keyed) return error::crypto_failure;
    unsigned char iv[block] = {};
    if (mbedtls_aes_crypt_cbc(aes.get(), mode, in.size(), iv, in.data(), out.data()) != 0)
        return error::crypto_failure;
    return out;
}

void put_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

constexpr uint8_t wrap_iv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

}  // namespace

result<mac16> aes_cmac(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
    mbedtls_cipher_type_t type;
    switch (key.size()) {
        case 16: type = MBEDTLS_CIPHER_AES_128_ECB; break;
        case 24: type = MBEDTLS_CIPHER_AES_192_ECB; break;
        case 32: type = MBEDTLS_CIPHER_AES_256_ECB; break;
        default: return error::invalid_argument;
    }
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(type);
    if (!info) return error::crypto_failure;
    static const unsigned char empty = 0;
    mac16 tag{};
    if (mbedtls_cipher_cmac(info, key.data(), key.size() * 8, msg.empty() ? &empty : msg.data(), msg.size(),
                            tag.data()) != 0)
        return error::crypto_failure;
    return tag;
}

bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return mbedtls_ct_memcmp(a.data(), b.data(), a.size()) == 0;
}

result<std::vector<uint8_t>> aes256_cbc_encrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t> in) {
    return cbc(key, in, MBEDTLS_AES_ENCRYPT);
}

result<std::vector<uint8_t>> aes256_cbc_decrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t> in) {
    return cbc(key, in, MBEDTLS_AES_DECRYPT);
}

std::vector<uint8_t> pad16(std::span<const uint8_t> in) {
    const size_t n = block - in.size() % block;  // 1..16
    std::vector<uint8_t> out(in.begin(), in.end());
    out.insert(out.end(), n, static_cast<uint8_t>(n));
    return out;
}

result<std::vector<uint8_t>> unpad16(std::span<const uint8_t> in, unpad_rule rule) {
    if (in.empty()) {
        if (rule == unpad_rule::answer) return std::vector<uint8_t>{};
        return error::bad_padding;
    }
    if (in.size() % block != 0) return error::bad_length;
    const uint8_t p = in.back();
    if (p > block || (p == 0 && rule == unpad_rule::strict)) return error::bad_padding;
    const auto pad = in.last(p);
    if (!std::all_of(pad.begin(), pad.end(), [p](uint8_t b) { return b == p; })) return error::bad_padding;
    return std::vector<uint8_t>(in.begin(), in.end() - p);
}

result<std::vector<uint8_t>> sskdf_sha512(std::span<const uint8_t> z, std::span<const uint8_t> other_info,
                                          size_t length) {
    constexpr size_t hlen = 64;
    // The counter is 32 bits; SP 800-56A also bounds the output to (2^32 - 1) blocks.
    if (length / hlen >= 0xFFFFFFFFu) return error::invalid_argument;
    std::vector<uint8_t> out;
    out.reserve(length + hlen);
    mbedtls_sha512_context sha;
    mbedtls_sha512_init(&sha);
    bool ok = true;
    for (uint32_t counter = 1; ok && out.size() < length; ++counter) {
        uint8_t ctr[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                          static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        uint8_t digest[hlen];
        ok = mbedtls_sha512_starts_ret(&sha, 0) == 0 && mbedtls_sha512_update_ret(&sha, ctr, 4) == 0 &&
             mbedtls_sha512_update_ret(&sha, z.data(), z.size()) == 0 &&
             mbedtls_sha512_update_ret(&sha, other_info.data(), other_info.size()) == 0 &&
             mbedtls_sha512_finish_ret(&sha, digest) == 0;
        out.insert(out.end(), digest, digest + hlen);
        mbedtls_platform_zeroize(digest, sizeof digest);
    }
    mbedtls_sha512_free(&sha);
    if (!ok) {
        mbedtls_platform_zeroize(out.data(), out.size());
        return error::crypto_failure;
    }
    mbedtls_platform_zeroize(out.data() + length, out.size() - length);
    out.resize(length);
    return out;
}

result<std::vector<uint8_t>> aes_key_wrap(std::span<const uint8_t> kek, std::span<const uint8_t> key) {
    if (!aes_key_size_ok(kek.size())) return error::invalid_argument;
    if (key.size() % 8 != 0 || key.size() < 16) return error::invalid_argument;
    aes_ctx aes;
    if (!aes.set_enc(kek)) return error::crypto_failure;
    const size_t n = key.size() / 8;
    std::vector<uint8_t> out(key.size() + 8);
    std::memcpy(out.data(), wrap_iv, 8);
    std::memcpy(out.data() + 8, key.data(), key.size());
    uint8_t b[16];
    for (uint64_t j = 0; j < 6; ++j) {
        for (size_t i = 1; i <= n; ++i) {
            std::memcpy(b, out.data(), 8);
            std::memcpy(b + 8, out.data() + 8 * i, 8);
            if (mbedtls_aes_crypt_ecb(aes.get(), MBEDTLS_AES_ENCRYPT, b, b) != 0) {
                mbedtls_platform_zeroize(out.data(), out.size());
                return error::crypto_failure;
            }
            uint8_t t[8];
            put_be64(t, n * j + i);
            for (size_t k = 0; k < 8; ++k) out[k] = b[k] ^ t[k];
            std::memcpy(out.data() + 8 * i, b + 8, 8);
        }
    }
    mbedtls_platform_zeroize(b, sizeof b);
    return out;
}

result<std::vector<uint8_t>> aes_key_unwrap(std::span<const uint8_t> kek, std::span<const uint8_t> wrapped) {
    if (!aes_key_size_ok(kek.size())) return error::invalid_argument;
    if (wrapped.size() % 8 != 0 || wrapped.size() < 24) return error::invalid_argument;
    aes_ctx aes;
    if (!aes.set_dec(kek)) return error::crypto_failure;
    const size_t n = wrapped.size() / 8 - 1;
    uint8_t a[8];
    std::memcpy(a, wrapped.data(), 8);
    std::vector<uint8_t> r(wrapped.begin() + 8, wrapped.end());
    uint8_t b[16];
    bool ok = true;
    for (uint64_t j = 6; ok && j-- > 0;) {
        for (size_t i = n; ok && i >= 1; --i) {
            uint8_t t[8];
            put_be64(t, n * j + i);
            for (size_t k = 0; k < 8; ++k) b[k] = a[k] ^ t[k];
            std::memcpy(b + 8, r.data() + 8 * (i - 1), 8);
            ok = mbedtls_aes_crypt_ecb(aes.get(), MBEDTLS_AES_DECRYPT, b, b) == 0;
            std::memcpy(a, b, 8);
            std::memcpy(r.data() + 8 * (i - 1), b + 8, 8);
        }
    }
    mbedtls_platform_zeroize(b, sizeof b);
    if (!ok) {
        mbedtls_platform_zeroize(r.data(), r.size());
        return error::crypto_failure;
    }
    if (mbedtls_ct_memcmp(a, wrap_iv, 8) != 0) {
        mbedtls_platform_zeroize(r.data(), r.size());
        return error::integrity;
    }
    return r;
}

}  // namespace halvesta::protocol
