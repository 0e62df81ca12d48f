/*
 * Seals and opens the session PIN with 3DES-CBC. seal_session_pin pads the PIN to whole 8-byte
 * blocks and enciphers it; open_session_pin deciphers, then checks and strips that padding. Both
 * go through des3_cbc, which refuses empty, misaligned or over-1-MiB input and wipes its output on
 * failure. The padded copy, and a plaintext with bad padding, are wiped before returning.
 */
#include "minidriver/session_pin.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/secure.h"

namespace halvesta::minidriver {
namespace {

constexpr size_t block = 8;

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

// 3DES-CBC with a zero IV over whole blocks, no padding of OpenSSL's own.
std::optional<std::vector<uint8_t>> des3_cbc(std::span<const uint8_t, session_key_size> key,
                                             std::span<const uint8_t> in, bool encrypt) {
    // Input must be whole blocks and at most 1 MiB, so the int length cast below cannot overflow.
    if (in.empty() || in.size() % block != 0 || in.size() > (1u << 20)) return std::nullopt;
    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    const uint8_t iv[block] = {};
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv,
                                  encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return std::nullopt;
    // One spare block of room for the final call, which writes nothing for aligned input with
    // padding off.
    std::vector<uint8_t> out(in.size() + block);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        crypto::wipe(out);
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> seal_session_pin(std::span<const uint8_t, session_key_size> key,
                                                     std::span<const uint8_t> pin) {
    // Padding is always added: a 5-byte PIN gets three bytes of 0x03, and an 8-byte PIN a whole
    // block of 0x08.
    const size_t pad = block - pin.size() % block;
    std::vector<uint8_t> padded(pin.begin(), pin.end());
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    auto sealed = des3_cbc(key, padded, true);
    crypto::wipe(padded);
    return sealed;
}

std::optional<std::vector<uint8_t>> open_session_pin(std::span<const uint8_t, session_key_size> key,
                                                     std::span<const uint8_t> sealed) {
    auto plain = des3_cbc(key, sealed, false);
    if (!plain) return std::nullopt;
    // plain is never empty here, since des3_cbc refuses empty input.
    const uint8_t pad = plain->back();
    bool ok = pad >= 1 && pad <= block;
    // Every pad byte must equal pad: a last byte of 0x03 needs the last three bytes all 0x03. pad
    // is at most 8 and plain is at least 8 long, so the index stays in range.
    for (size_t i = 0; ok && i < pad; ++i) ok = (*plain)[plain->size() - 1 - i] == pad;
    if (!ok) {
        crypto::wipe(*plain);
        return std::nullopt;
    }
    plain->resize(plain->size() - pad);
    return plain;
}

}  // namespace halvesta::minidriver
