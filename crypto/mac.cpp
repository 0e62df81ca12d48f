/*
 * Builds HMAC and AES-CMAC on OpenSSL's EVP_MAC. Each MAC algorithm is fetched once into a
 * function-local static. keyed creates and initialises a context with the key and the algorithm
 * parameter: a digest name for HMAC, a CBC cipher name for CMAC. mac wraps that context together
 * with its tag size. Its update and finish follow the same spend-once rule as hasher, and the free
 * functions chain construction, one update and finish.
 */
#include "crypto/mac.h"

#include <openssl/core_names.h>

namespace halvesta::crypto {
namespace {

// The two MAC algorithms, fetched once per process.
EVP_MAC* fetched_mac(const char* name) noexcept {
    // A failed fetch gives null with the error queue cleared; that null is cached for the process,
    // so keyed reports unsupported.
    EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
    ossl::clear_errors();
    return m;
}

EVP_MAC* hmac_alg() noexcept {
    static EVP_MAC* const m = fetched_mac("HMAC");
    return m;
}

EVP_MAC* cmac_alg() noexcept {
    static EVP_MAC* const m = fetched_mac("CMAC");
    return m;
}

// The key length picks the AES variant, e.g. 24 bytes gives "AES-192-CBC". Any other length gives
// null, which aes_cmac maps to invalid_argument.
const char* cbc_cipher_name(size_t key_size) noexcept {
    switch (key_size) {
        case 16: return "AES-128-CBC";
        case 24: return "AES-192-CBC";
        case 32: return "AES-256-CBC";
        default: return nullptr;
    }
}

// A MAC context keyed with `params`; empty key spans are passed as a valid pointer.
result<ossl::mac_ctx_ptr> keyed(EVP_MAC* alg, std::span<const uint8_t> key,
                                const OSSL_PARAM* params) {
    if (alg == nullptr) return error::unsupported;
    ossl::mac_ctx_ptr ctx(EVP_MAC_CTX_new(alg));
    // An empty key is still passed with a non-null pointer, so an empty HMAC key is accepted.
    static const uint8_t no_key = 0;
    if (!ctx ||
        EVP_MAC_init(ctx.get(), key.empty() ? &no_key : key.data(), key.size(), params) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    return ctx;
}

}  // namespace

result<mac> mac::hmac(digest_alg alg, std::span<const uint8_t> key) {
    const EVP_MD* md = fetched_md(alg);
    if (md == nullptr) return error::unsupported;
    // The digest is named by the fetched algorithm's own name, so HMAC uses exactly what
    // fetched_md returned.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    auto ctx = keyed(hmac_alg(), key, params);
    if (!ctx) return ctx.err();
    // The tag size is the digest size, e.g. 32 bytes for sha256.
    return mac(std::move(*ctx), digest_size(alg));
}

result<mac> mac::aes_cmac(std::span<const uint8_t> key) {
    const char* cipher = cbc_cipher_name(key.size());
    if (cipher == nullptr) return error::invalid_argument;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
        OSSL_PARAM_construct_end()};
    auto ctx = keyed(cmac_alg(), key, params);
    if (!ctx) return ctx.err();
    // The CMAC tag is 16 bytes whatever the key length.
    return mac(std::move(*ctx), cmac_size);
}

status mac::update(std::span<const uint8_t> data) {
    if (finished_) return error::invalid_argument;
    if (data.empty()) return {};
    if (EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    return {};
}

status mac::finish(std::span<uint8_t> out) {
    if (finished_) return error::invalid_argument;
    // Checked before finished_ is set, so a short buffer leaves the context usable.
    if (out.size() < size_) return error::bad_length;
    finished_ = true;
    size_t n = 0;
    // size_ is passed as the buffer capacity, and the written length must equal it.
    if (EVP_MAC_final(ctx_.get(), out.data(), &n, size_) != 1 || n != size_) {
        ossl::clear_errors();
        return error::backend;
    }
    return {};
}

result<std::vector<uint8_t>> mac::finish() {
    std::vector<uint8_t> out(size_);
    if (auto s = finish(out); !s) return s.err();
    return out;
}

result<std::vector<uint8_t>> hmac(digest_alg alg, std::span<const uint8_t> key,
                                  std::span<const uint8_t> data) {
    auto m = mac::hmac(alg, key);
    if (!m) return m.err();
    if (auto s = m->update(data); !s) return s.err();
    return m->finish();
}

result<cmac_tag> aes_cmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    auto m = mac::aes_cmac(key);
    if (!m) return m.err();
    if (auto s = m->update(data); !s) return s.err();
    // A tag of exactly cmac_size bytes, so the length check in finish always passes.
    cmac_tag tag{};
    if (auto s = m->finish(tag); !s) return s.err();
    return tag;
}

}  // namespace halvesta::crypto
