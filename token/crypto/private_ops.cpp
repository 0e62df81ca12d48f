// Private-key operations: sign, PKCS #1 v1.5 decryption, raw RSA.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <limits>

#include "token/crypto/asym_key.h"
#include "token/crypto/pkey_build.h"

namespace halvesta::token::crypto {
namespace {

// Largest raw ECDSA input: what the hosts buffer for a raw ECDSA signature.
constexpr size_t max_raw_ecdsa_input = 256;
// PKCS #1 v1.5 type-1 padding takes at least 11 bytes of the block.
constexpr size_t pkcs1_overhead = 11;

ossl::pkey_ctx_ptr op_ctx(EVP_PKEY* key) {
    ossl::clear_errors();
    return ossl::pkey_ctx_ptr(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

// One EVP_PKEY_sign into a buffer of the key's maximum size.
result<std::vector<uint8_t>> run_sign(EVP_PKEY_CTX* ctx, EVP_PKEY* key,
                                      std::span<const uint8_t> in) {
    std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t len = out.size();
    if (EVP_PKEY_sign(ctx, out.data(), &len, in.data(), in.size()) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    out.resize(len);
    return out;
}

// The input, as a big-endian number of the modulus size, is below the modulus.
result<bool> below_modulus(EVP_PKEY* key, std::span<const uint8_t> in, size_t k) {
    auto n = detail::get_bn(key, OSSL_PKEY_PARAM_RSA_N);
    if (!n) return error::backend;
    const auto nb = detail::bn_bytes(n.get(), k);
    if (nb.size() != k) return error::backend;
    return std::lexicographical_compare(in.begin(), in.end(), nb.begin(), nb.end());
}

}  // namespace

result<std::vector<uint8_t>> private_key::sign(uint32_t scheme,
                                               std::span<const uint8_t> input) const {
    const hash_algorithm* hash = nullptr;
    if (scheme != sign_scheme_raw) {
        hash = find_hash_algorithm(scheme);
        if (!hash) return error::unsupported_algorithm;
        if (input.size() != hash->digest_size) return error::bad_input_length;
    }
    if (alg_->kind == key_kind::rsa) {
        const size_t k = alg_->size_bytes;
        if (!hash && input.size() == k) return raw_private(input);  // an already encoded block
        if (!hash && (input.empty() || input.size() > k - pkcs1_overhead))
            return error::bad_input_length;
        auto ctx = op_ctx(key_.get());
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            return error::backend;
        if (hash) {
            ossl::md_ptr md(EVP_MD_fetch(nullptr, hash->name, nullptr));
            if (!md || EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1)
                return error::backend;
        }
        return run_sign(ctx.get(), key_.get(), input);
    }

    if (!hash && (input.empty() || input.size() > max_raw_ecdsa_input))
        return error::bad_input_length;
    auto ctx = op_ctx(key_.get());
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return error::backend;
    auto der = run_sign(ctx.get(), key_.get(), input);
    if (!der) return der;
    // DER SEQUENCE { r, s } to r || s, each half the coordinate size.
    const unsigned char* p = der->data();
    ossl::ecdsa_sig_ptr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
    if (!sig) return error::backend;
    const size_t w = alg_->size_bytes;
    std::vector<uint8_t> out(2 * w);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), static_cast<int>(w)) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + w, static_cast<int>(w)) < 0)
        return error::backend;
    return out;
}

result<std::vector<uint8_t>> private_key::rsa_private(std::span<const uint8_t> input, int padding,
                                                      error on_failure) const {
    if (alg_->kind != key_kind::rsa) return error::wrong_key_type;
    const size_t k = alg_->size_bytes;
    if (input.size() != k) return error::bad_input_length;
    auto below = below_modulus(key_.get(), input, k);
    if (!below) return below.err();
    if (!*below) return error::input_out_of_range;
    auto ctx = op_ctx(key_.get());
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        return error::backend;
    std::vector<uint8_t> out(k);
    size_t len = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, input.data(), input.size()) != 1) {
        ossl::clear_errors();
        return on_failure;
    }
    out.resize(len);
    return out;
}

result<std::vector<uint8_t>> private_key::decrypt(std::span<const uint8_t> input) const {
    // OpenSSL checks the type-2 block in constant time; every failure here is the same error.
    return rsa_private(input, RSA_PKCS1_PADDING, error::decrypt_failed);
}

result<std::vector<uint8_t>> private_key::raw_private(std::span<const uint8_t> input) const {
    auto out = rsa_private(input, RSA_NO_PADDING, error::backend);
    if (!out) return out;
    // Right-align a shorter result in the modulus size.
    const size_t k = alg_->size_bytes;
    const size_t len = out->size();
    if (len < k) {
        out->resize(k);
        std::copy_backward(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(len),
                           out->end());
        std::fill_n(out->begin(), k - len, uint8_t{0});
    }
    return out;
}

}  // namespace halvesta::token::crypto
