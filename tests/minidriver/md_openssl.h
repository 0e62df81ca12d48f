// OpenSSL called directly as the reference for the minidriver's key blobs, signatures and
// decryption: RSA keys and their CryptoAPI PRIVATEKEYBLOB, keys rebuilt from a PUBLICKEYBLOB,
// PKCS #1 v1.5 and PSS verification, raw private operations and PKCS #1 v1.5 encryption.
#pragma once

#include "tests/ossl_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvesta::minidriver::test {

using halvesta::test::pkey;

inline pkey rsa_key(unsigned bits) {
    return pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// A BIGNUM parameter of the key, little-endian, padded to n bytes.
inline std::vector<uint8_t> le_param(const EVP_PKEY* k, const char* name, size_t n) {
    BIGNUM* bn = nullptr;
    std::vector<uint8_t> out(n);
    if (EVP_PKEY_get_bn_param(k, name, &bn) != 1 ||
        BN_bn2lebinpad(bn, out.data(), static_cast<int>(n)) < 0)
        out.clear();
    BN_clear_free(bn);
    return out;
}

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// CryptoAPI PRIVATEKEYBLOB of an RSA key ("RSA2", CALG_RSA_KEYX).
inline std::vector<uint8_t> private_key_blob(const EVP_PKEY* k) {
    const auto bits = static_cast<uint32_t>(EVP_PKEY_get_bits(k));
    const size_t n = bits / 8, half = bits / 16;
    std::vector<uint8_t> out{0x07, 0x02, 0x00, 0x00};
    put_u32(out, 0xA400);
    put_u32(out, 0x32415352);
    put_u32(out, bits);
    const auto e = le_param(k, OSSL_PKEY_PARAM_RSA_E, 4);
    out.insert(out.end(), e.begin(), e.end());
    for (const auto& [name, size] :
         {std::pair{OSSL_PKEY_PARAM_RSA_N, n}, std::pair{OSSL_PKEY_PARAM_RSA_FACTOR1, half},
          std::pair{OSSL_PKEY_PARAM_RSA_FACTOR2, half},
          std::pair{OSSL_PKEY_PARAM_RSA_EXPONENT1, half},
          std::pair{OSSL_PKEY_PARAM_RSA_EXPONENT2, half},
          std::pair{OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half}, std::pair{OSSL_PKEY_PARAM_RSA_D, n}}) {
        const auto v = le_param(k, name, size);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// The RSA public key of a PUBLICKEYBLOB (header, "RSA1", bitlen, exponent, modulus LE).
inline pkey key_of_public_blob(std::span<const uint8_t> blob) {
    if (blob.size() < 20) return nullptr;
    const auto u32 = [&](size_t at) {
        return uint32_t{blob[at]} | uint32_t{blob[at + 1]} << 8 | uint32_t{blob[at + 2]} << 16 |
               uint32_t{blob[at + 3]} << 24;
    };
    const uint32_t bits = u32(12), e = u32(16);
    if (blob.size() != 20 + bits / 8) return nullptr;
    BIGNUM* bn_e = BN_new();
    BN_set_word(bn_e, e);
    return halvesta::test::rsa_public(
        BN_lebin2bn(blob.data() + 20, static_cast<int>(bits / 8), nullptr), bn_e);
}

// Verifies a big-endian signature over a digest: PKCS #1 v1.5 (salt < 0) or PSS with that salt.
inline bool verify(EVP_PKEY* k, const char* md, std::span<const uint8_t> digest,
                   std::span<const uint8_t> sig, int pss_salt = -1) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md)) == 1;
    if (ok && pss_salt >= 0)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, pss_salt) == 1;
    ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The raw private-key operation on a k-byte big-endian block.
inline std::vector<uint8_t> raw_private(EVP_PKEY* k, std::span<const uint8_t> block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(k)));
    size_t len = out.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, out.data(), &len, block.data(), block.size()) != 1)
        out.clear();
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// PKCS #1 v1.5 encryption, big-endian ciphertext.
inline std::vector<uint8_t> encrypt_pkcs1(EVP_PKEY* k, std::span<const uint8_t> plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(k)));
    size_t len = out.size();
    if (EVP_PKEY_encrypt_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) != 1)
        out.clear();
    EVP_PKEY_CTX_free(ctx);
    return out;
}

inline std::vector<uint8_t> digest(const char* md, std::span<const uint8_t> data) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(md), nullptr) !=
        1)
        return {};
    out.resize(n);
    return out;
}

// The P-256 key of a BCRYPT_ECCKEY_BLOB ("ECK1", 32, X, Y).
inline pkey ec_key_of_blob(std::span<const uint8_t> blob) {
    if (blob.size() != 72) return nullptr;
    std::vector<uint8_t> point(1 + 64, 0x04);
    std::copy(blob.begin() + 8, blob.end(), point.begin() + 1);
    return halvesta::test::ec_public("prime256v1", point);
}

// ECDSA verification of a digest against r || s.
inline bool verify_ecdsa(EVP_PKEY* k, std::span<const uint8_t> digest,
                         std::span<const uint8_t> rs) {
    const std::vector<uint8_t> der = halvesta::test::ecdsa_der(rs);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    const bool ok = !der.empty() && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Bytes standing in for a certificate's DER (the files do not parse them).
inline std::vector<uint8_t> pattern_certificate(size_t n = 700) {
    std::vector<uint8_t> v(n);
    v[0] = 0x30;
    for (size_t i = 1; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
    return v;
}

inline std::vector<uint8_t> reversed(std::span<const uint8_t> in) {
    return {in.rbegin(), in.rend()};
}

}  // namespace halvesta::minidriver::test
