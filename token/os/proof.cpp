/*
 * Derives PIN proof keys with SHA-256, and makes or checks proofs by AES-ECB encryption of the
 * challenge through OpenSSL's EVP interface. ecb_for picks the AES variant from the key length.
 * proof_over encrypts the challenge without padding. proof_matches recomputes the proof and
 * compares it in constant time.
 */
#include "token/os/proof.h"

#include <openssl/evp.h>

#include <memory>

namespace halvesta::token {
namespace {

// Deleter for unique_ptr, so the cipher context is freed on every return path.
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* ecb_for(size_t key_size) noexcept {
    switch (key_size) {
        case 16: return EVP_aes_128_ecb();
        case 24: return EVP_aes_192_ecb();
        case 32: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

}  // namespace

std::optional<crypto::secret_bytes> pin_proof_key(std::span<const uint8_t> pin) {
    // The buffer is sized for the largest digest. The len check makes sure a full 32-byte SHA-256
    // output exists before its first 16 bytes are kept.
    crypto::secret_bytes digest(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(pin.data(), pin.size(), digest.data().data(), &len, EVP_sha256(), nullptr) !=
            1 ||
        len < 32)
        return std::nullopt;
    return crypto::secret_bytes(digest.view().first(pin_proof_key_size));
}

std::optional<crypto::secret_bytes> proof_over(std::span<const uint8_t> key,
                                               std::span<const uint8_t> challenge) {
    const EVP_CIPHER* cipher = ecb_for(key.size());
    // Unsupported key lengths, such as 20, get no cipher and therefore nullopt. With padding off
    // and whole blocks only, the output is exactly as long as the challenge: a 32-byte challenge
    // gives 32 bytes, two encrypted blocks.
    if (!cipher || challenge.empty() || challenge.size() % 16 != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return std::nullopt;
    crypto::secret_bytes out(challenge.size());
    int n = 0;
    // The final call is not needed: whole blocks without padding come out entirely from the
    // update, and n confirms that.
    if (EVP_EncryptUpdate(ctx.get(), out.data().data(), &n, challenge.data(),
                          static_cast<int>(challenge.size())) != 1 ||
        static_cast<size_t>(n) != challenge.size())
        return std::nullopt;
    return out;
}

bool proof_matches(std::span<const uint8_t> key, std::span<const uint8_t> challenge,
                   std::span<const uint8_t> proof) {
    const auto expected = proof_over(key, challenge);
    // When no proof can be computed (bad key length or bad challenge), every received proof is
    // rejected.
    return expected && crypto::equal_ct(expected->view(), proof);
}

}  // namespace halvesta::token
