/*
 * Wraps the crypto helpers with the protocol's own argument checks and error mapping. Each public
 * function checks key and data sizes first, then calls a helper. A helper failure is turned into
 * this layer's error through from_crypto, so callers see only protocol errors. Both CBC directions
 * run through one shared routine with a fixed zero IV. Padding and the SHA-512 KDF are built here
 * from byte operations and the hasher.
 */
#include "protocol/crypto.h"

#include <algorithm>
#include <array>

#include "crypto/cipher.h"
#include "crypto/digest.h"
#include "crypto/mac.h"
#include "crypto/secure.h"

namespace halvesta::protocol {

namespace {

// The AES block size. CBC inputs and padded data are multiples of it.
constexpr size_t block = 16;

// The one place where the crypto helpers' errors become this layer's.
error from_crypto(crypto::error e) noexcept {
    // Both argument errors collapse into invalid_argument, and any helper error not listed becomes
    // crypto_failure.
    switch (e) {
        case crypto::error::invalid_argument:
        case crypto::error::bad_length: return error::invalid_argument;
        case crypto::error::bad_padding: return error::bad_padding;
        case crypto::error::integrity: return error::integrity;
        default: return error::crypto_failure;
    }
}

// The AES-128, -192 and -256 key lengths. CMAC and key wrap check this before calling a helper.
bool aes_key_size_ok(size_t n) {
    return n == 16 || n == 24 || n == 32;
}

result<std::vector<uint8_t>> cbc(std::span<const uint8_t, 32> key, std::span<const uint8_t> in,
                                 crypto::direction dir) {
    // The length check comes before the empty case. Empty input passes it (0 % 16 == 0) and
    // returns an empty vector without calling the helper.
    if (in.size() % block != 0) return error::bad_length;
    if (in.empty()) return std::vector<uint8_t>{};
    static constexpr std::array<uint8_t, block> zero_iv{};
    auto out = crypto::aes_crypt(crypto::aes_mode::cbc, dir, key, zero_iv, in);
    if (!out) return from_crypto(out.err());
    return std::move(out.value());
}

}  // namespace

result<mac16> aes_cmac(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
    if (!aes_key_size_ok(key.size())) return error::invalid_argument;
    auto tag = crypto::aes_cmac(key, msg);
    if (!tag) return from_crypto(tag.err());
    return *tag;
}

result<std::vector<uint8_t>> aes256_cbc_encrypt(std::span<const uint8_t, 32> key,
                                                std::span<const uint8_t> in) {
    return cbc(key, in, crypto::direction::encrypt);
}

result<std::vector<uint8_t>> aes256_cbc_decrypt(std::span<const uint8_t, 32> key,
                                                std::span<const uint8_t> in) {
    return cbc(key, in, crypto::direction::decrypt);
}

std::vector<uint8_t> pad16(std::span<const uint8_t> in) {
    // Example: 20 bytes get 16 - 4 = 12 pad bytes of 0x0C. 32 bytes get 16 - 0 = 16 bytes, a full
    // extra block, so the last byte is always a pad length.
    const size_t n = block - in.size() % block;  // 1..16
    std::vector<uint8_t> out(in.begin(), in.end());
    out.insert(out.end(), n, static_cast<uint8_t>(n));
    return out;
}

result<std::vector<uint8_t>> unpad16(std::span<const uint8_t> in, unpad_rule rule) {
    // Empty input has no last byte to read, so it is handled first: the answer rule returns
    // nothing and the strict rule rejects it.
    if (in.empty()) {
        if (rule == unpad_rule::answer) return std::vector<uint8_t>{};
        return error::bad_padding;
    }
    if (in.size() % block != 0) return error::bad_length;
    const uint8_t p = in.back();
    // A value above 16 cannot be a pad length. Under the answer rule p == 0 passes: last(0) is
    // empty, all_of holds on nothing, and the whole input comes back unchanged.
    if (p > block || (p == 0 && rule == unpad_rule::strict)) return error::bad_padding;
    // p is at most 16 and the input is a non-zero multiple of 16, so last(p) stays inside the
    // input.
    const auto pad = in.last(p);
    if (!std::all_of(pad.begin(), pad.end(), [p](uint8_t b) { return b == p; }))
        return error::bad_padding;
    return std::vector<uint8_t>(in.begin(), in.end() - p);
}

result<std::vector<uint8_t>> sskdf_sha512(std::span<const uint8_t> z,
                                          std::span<const uint8_t> other_info, size_t length) {
    constexpr size_t hlen = 64;
    // The counter is 32 bits; SP 800-56A also bounds the output to (2^32 - 1) blocks.
    if (length / hlen >= 0xFFFFFFFFu) return error::invalid_argument;
    // The buffer is rounded up to whole 64-byte digests so finish always writes a full block. For
    // example, length 100 allocates 128 bytes.
    std::vector<uint8_t> out((length + hlen - 1) / hlen * hlen);
    // Using counter - 1 stops the loop after the last block that starts before length. Length 100
    // runs counters 1 and 2; length 0 runs none and returns an empty vector.
    for (uint32_t counter = 1; size_t{counter - 1} * hlen < length; ++counter) {
        const uint8_t ctr[4] = {static_cast<uint8_t>(counter >> 24),
                                static_cast<uint8_t>(counter >> 16),
                                static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        auto sha = crypto::hasher::start(crypto::digest_alg::sha512);
        // A fresh hasher is started for each counter, and the && chain stops at the first step
        // that fails.
        const bool ok = sha && sha->update(ctr) && sha->update(z) && sha->update(other_info) &&
                        sha->finish(std::span(out).subspan(size_t{counter - 1} * hlen, hlen));
        if (!ok) {
            // On failure the partly filled buffer is wiped before the error is returned.
            crypto::wipe(out);
            return error::crypto_failure;
        }
    }
    // The digest bytes past length are wiped before resize drops them; for length 100 these are
    // bytes 100 to 127.
    crypto::wipe(std::span(out).subspan(length));
    out.resize(length);
    return out;
}

result<std::vector<uint8_t>> aes_key_wrap(std::span<const uint8_t> kek,
                                          std::span<const uint8_t> key) {
    if (!aes_key_size_ok(kek.size())) return error::invalid_argument;
    // RFC 3394 needs at least two 64-bit blocks of key data. Checking here means a bad size always
    // yields invalid_argument.
    if (key.size() % 8 != 0 || key.size() < 16) return error::invalid_argument;
    auto out = crypto::aes_key_wrap(kek, key);
    if (!out) return from_crypto(out.err());
    return std::move(out.value());
}

result<std::vector<uint8_t>> aes_key_unwrap(std::span<const uint8_t> kek,
                                            std::span<const uint8_t> wrapped) {
    if (!aes_key_size_ok(kek.size())) return error::invalid_argument;
    // 24 bytes is the shortest wrapped form: a 16-byte key plus the 8-byte integrity block.
    if (wrapped.size() % 8 != 0 || wrapped.size() < 24) return error::invalid_argument;
    auto out = crypto::aes_key_unwrap(kek, wrapped);
    if (!out) return from_crypto(out.err());
    return std::move(out.value());
}

}  // namespace halvesta::protocol
