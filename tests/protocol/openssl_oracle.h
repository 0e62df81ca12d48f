// OpenSSL called directly (not through crypto/) as the reference for our compositions.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvesta::protocol::test {

// For n of 0 this returns an empty vector without calling `RAND_bytes`.
inline std::vector<uint8_t> random_vector(size_t n) {
    std::vector<uint8_t> v(n);
    if (n) RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

// The key size picks the AES variant: 16 bytes chooses AES-128, 24 chooses AES-192, and any other
// size chooses AES-256. Returns the 16-byte tag, or an empty vector if init, update or final
// fails.
inline std::vector<uint8_t> ossl_cmac(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
    const char* cipher = key.size() == 16   ? "AES-128-CBC"
                         : key.size() == 24 ? "AES-192-CBC"
                                            : "AES-256-CBC";
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
        OSSL_PARAM_construct_end()};
    // A CMAC tag is one AES block, 16 bytes.
    std::vector<uint8_t> out(16);
    size_t len = 0;
    if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx, msg.data(), msg.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1)
        out.clear();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// Single-step KDF with SHA-512 over secret `z` and `info`, giving n bytes, or an empty vector on
// failure; only a digest is set, so the hash form of the KDF is used.
inline std::vector<uint8_t> ossl_sskdf_sha512(std::span<const uint8_t> z,
                                              std::span<const uint8_t> info, size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA512"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(z.data()),
                                          z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end()};
    std::vector<uint8_t> out(n);
    if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) out.clear();
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// enc: wrap or unwrap with id-aesNNN-wrap; empty on failure.
inline std::vector<uint8_t> ossl_key_wrap(std::span<const uint8_t> kek, std::span<const uint8_t> in,
                                          bool enc) {
    // Same key-size rule as the CMAC: 16 and 24 bytes choose 128 and 192, anything else chooses
    // 256.
    const char* name = kek.size() == 16   ? "id-aes128-wrap"
                       : kek.size() == 24 ? "id-aes192-wrap"
                                          : "id-aes256-wrap";
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Wrapping adds 8 bytes to the input, so 16 spare bytes are enough for either direction.
    std::vector<uint8_t> out(in.size() + 16);
    int len = 0, fin = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, cipher, nullptr, kek.data(), nullptr, enc ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
    // A zero length from update also counts as failure, so a rejected unwrap or empty input
    // returns an empty vector.
    out.resize(ok && len > 0 ? static_cast<size_t>(len + fin) : 0);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

// AES-256-CBC with a zero IV and no padding.
inline std::vector<uint8_t> ossl_aes256_cbc(std::span<const uint8_t> key,
                                            std::span<const uint8_t> in, bool enc) {
    // With padding off, the input must be a whole number of 16-byte blocks, or final fails and the
    // result is empty.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    std::vector<uint8_t> out(in.size() + 16);
    int len = 0, fin = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, enc ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
    out.resize(ok ? static_cast<size_t>(len + fin) : 0);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace halvesta::protocol::test
