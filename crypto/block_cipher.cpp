/*
 * Maps an algorithm, chaining mode and key length to one of thirteen OpenSSL cipher names, fetches
 * them all once from a private library context, and builds keyed contexts with padding off.
 * block_cipher::start checks key, IV and RC2 effective bits, picks the form and hands a keyed
 * context to the object. process then feeds whole blocks through run, which splits huge inputs
 * into pieces OpenSSL's int lengths can take. rc4_cipher follows the same path with the stream
 * form and no block check.
 */
#include "crypto/block_cipher.h"

#include <openssl/core_names.h>
#include <openssl/provider.h>

#include <array>

namespace halvesta::crypto {
namespace {

// The module's own library context with the default and legacy providers; made once and kept
// for the life of the process (ciphers fetched from it hold references to it).
OSSL_LIB_CTX* module_context() noexcept {
    // A function-local static, so the context is built once even when first calls race; provider
    // load results are not checked and a failure shows up later as null fetches.
    static OSSL_LIB_CTX* const ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c != nullptr) {
            (void)OSSL_PROVIDER_load(c, "default");
            (void)OSSL_PROVIDER_load(c, "legacy");
        }
        ossl::clear_errors();
        return c;
    }();
    return ctx;
}

// Every cipher form by name, fetched once. Row order: the enum `form` below.
enum form : uint8_t {
    des_ecb,
    des_cbc,
    des3_ecb,
    des3_cbc,
    aes128_ecb,
    aes128_cbc,
    aes192_ecb,
    aes192_cbc,
    aes256_ecb,
    aes256_cbc,
    rc2_ecb,
    rc2_cbc,
    rc4,
    form_count
};

// Indexed by form, so this order must match the enum exactly; an edit to one needs the same edit
// to the other.
constexpr std::array<const char*, form_count> form_names{
    "DES-ECB",     "DES-CBC",     "DES-EDE3-ECB", "DES-EDE3-CBC", "AES-128-ECB",
    "AES-128-CBC", "AES-192-ECB", "AES-192-CBC",  "AES-256-ECB",  "AES-256-CBC",
    "RC2-ECB",     "RC2-CBC",     "RC4",
};

const EVP_CIPHER* fetched(form f) noexcept {
    // All forms are fetched on the first call; a name no loaded provider supplies stays nullptr,
    // which keyed reports as error::unsupported.
    static const auto all = [] {
        std::array<EVP_CIPHER*, form_count> c{};
        OSSL_LIB_CTX* lib = module_context();
        if (lib != nullptr)
            for (size_t i = 0; i < form_count; ++i)
                c[i] = EVP_CIPHER_fetch(lib, form_names[i], nullptr);
        ossl::clear_errors();
        return c;
    }();
    return all[f];
}

// The form for an algorithm, chaining and key length; form_count when the key length does not
// suit the algorithm.
form form_of(block_alg alg, chaining mode, size_t key_size) noexcept {
    // Each ECB form is followed by its CBC form in the enum, so adding 1 picks CBC: AES, CBC and a
    // 24-byte key give aes192_ecb + 1 = aes192_cbc.
    const int cbc = mode == chaining::cbc ? 1 : 0;
    switch (alg) {
        case block_alg::des: return key_size == 8 ? form(des_ecb + cbc) : form_count;
        case block_alg::des3: return key_size == 24 ? form(des3_ecb + cbc) : form_count;
        case block_alg::aes:
            switch (key_size) {
                case 16: return form(aes128_ecb + cbc);
                case 24: return form(aes192_ecb + cbc);
                case 32: return form(aes256_ecb + cbc);
                default: return form_count;
            }
        case block_alg::rc2:
            // RC2 takes any key from 1 to rc2_max_key bytes; keyed sets that length on the context
            // before loading the key.
            return key_size >= 1 && key_size <= rc2_max_key ? form(rc2_ecb + cbc) : form_count;
    }
    return form_count;
}

// Runs EVP_CipherUpdate over any length (OpenSSL takes int lengths).
bool run(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, std::span<uint8_t> out) noexcept {
    constexpr size_t step = size_t{1} << 30;  // a multiple of every block size
    for (size_t at = 0; at < in.size(); at += step) {
        const size_t n = std::min(step, in.size() - at);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out.data() + at, &written, in.data() + at, static_cast<int>(n)) !=
                1 ||
            static_cast<size_t>(written) != n) {
            ossl::clear_errors();
            return false;
        }
    }
    return true;
}

// A cipher context keyed with `key` (its length set first for the variable-length ciphers).
result<ossl::cipher_ctx_ptr> keyed(const EVP_CIPHER* c, direction dir, std::span<const uint8_t> key,
                                   std::span<const uint8_t> iv, size_t rc2_bits,
                                   bool variable_key) {
    if (c == nullptr) return error::unsupported;
    const int enc = dir == direction::encrypt ? 1 : 0;
    ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    // The first init sets only cipher and direction, so key length and RC2 effective bits can be
    // set before the second init loads key and IV.
    bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), c, nullptr, nullptr, enc, nullptr) == 1;
    if (ok && variable_key)
        ok = EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) == 1;
    if (ok && rc2_bits != 0) {
        size_t bits = rc2_bits;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
            OSSL_PARAM_construct_end()};
        ok = EVP_CIPHER_CTX_set_params(ctx.get(), params) == 1;
    }
    // Padding is off because callers pass whole blocks and pad themselves.
    ok = ok &&
         EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc,
                            nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    if (!ok) {
        ossl::clear_errors();
        return error::backend;
    }
    return ctx;
}

}  // namespace

size_t block_size(block_alg alg) noexcept {
    return alg == block_alg::aes ? 16 : 8;
}

result<block_cipher> block_cipher::start(block_alg alg, chaining mode, direction dir,
                                         std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                         size_t rc2_effective_bits) {
    const form f = form_of(alg, mode, key.size());
    if (f == form_count) return error::invalid_argument;
    const size_t b = crypto::block_size(alg);
    // CBC needs exactly one block of IV and ECB none: 16 bytes for AES-CBC, 8 for DES-CBC.
    if (iv.size() != (mode == chaining::cbc ? b : 0)) return error::invalid_argument;
    const bool rc2 = alg == block_alg::rc2;
    if (rc2 && (rc2_effective_bits == 0 || rc2_effective_bits > rc2_max_effective_bits))
        return error::invalid_argument;
    // Only RC2 is keyed as variable-length here, and only RC2 passes its effective bits; the other
    // algorithms pass 0, so no RC2 parameter is set.
    auto ctx = keyed(fetched(f), dir, key, iv, rc2 ? rc2_effective_bits : 0, rc2);
    if (!ctx) return ctx.err();
    return block_cipher(std::move(*ctx), b);
}

status block_cipher::process(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // A partial block is refused before OpenSSL sees it, which keeps run's written-equals-read
    // check valid.
    if (in.size() % block_ != 0 || out.size() < in.size()) return error::bad_length;
    if (in.empty()) return {};
    if (!run(ctx_.get(), in, out)) return error::backend;
    return {};
}

result<rc4_cipher> rc4_cipher::start(std::span<const uint8_t> key) {
    if (key.empty() || key.size() > rc4_max_key) return error::invalid_argument;
    // The direction is always encrypt; the key length is set on the context because RC4 keys vary
    // in length.
    auto ctx = keyed(fetched(rc4), direction::encrypt, key, {}, 0, true);
    if (!ctx) return ctx.err();
    return rc4_cipher(std::move(*ctx));
}

status rc4_cipher::process(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // No block check: any length is valid, and the keystream position carries over between calls.
    if (out.size() < in.size()) return error::bad_length;
    if (in.empty()) return {};
    if (!run(ctx_.get(), in, out)) return error::backend;
    return {};
}

}  // namespace halvesta::crypto
