/*
 * Wraps an OpenSSL public key built from RSA numbers, an EC point or SubjectPublicKeyInfo DER,
 * with its key type and, for EC, its curve. Each verify or encrypt call builds a fresh
 * EVP_PKEY_CTX from the held key, and rsa_context sets up the RSA ones. After an OpenSSL failure
 * the error queue is cleared and one of the layer's error codes is returned.
 */
#include "crypto/public_key.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace halvesta::crypto {
namespace {

// Skips zero bytes from the front: {00, 00, 01, 00} becomes {01, 00}, and an all-zero input
// becomes empty.
std::span<const uint8_t> without_leading_zeros(std::span<const uint8_t> v) noexcept {
    const auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
    return v.subspan(static_cast<size_t>(first - v.begin()));
}

// The last byte is the least significant in big-endian order; an empty number counts as even, so a
// zero modulus or exponent fails.
bool odd(std::span<const uint8_t> v) noexcept {
    return !v.empty() && (v.back() & 1) != 0;
}

int padding_of(rsa_padding p) noexcept {
    switch (p) {
        case rsa_padding::none: return RSA_NO_PADDING;
        case rsa_padding::pkcs1: return RSA_PKCS1_PADDING;
        case rsa_padding::pss: return RSA_PKCS1_PSS_PADDING;
        case rsa_padding::oaep: return RSA_PKCS1_OAEP_PADDING;
    }
    return RSA_NO_PADDING;
}

// r || s as the DER ECDSA-Sig-Value OpenSSL verifies.
std::vector<uint8_t> der_signature(std::span<const uint8_t> rs) {
    // r and s are each half the input, e.g. 64 bytes give two 32-byte halves. ECDSA_SIG_set0 takes
    // r and s only on success, so on failure they are freed here.
    const size_t half = rs.size() / 2;
    ossl::ecdsa_sig_ptr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    unsigned char* der = nullptr;
    // Passing a pointer to null makes i2d allocate the buffer, which is copied and then released
    // with OPENSSL_free.
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) return {};
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

}  // namespace

// The size checks count significant bytes after stripping: e = {00, 01, 00, 01} becomes {01, 00,
// 01}. The odd test lets e = 1 through, and the one-byte test below 3 then rejects it.
result<public_key> public_key::rsa(std::span<const uint8_t> n, std::span<const uint8_t> e) {
    n = without_leading_zeros(n);
    e = without_leading_zeros(e);
    // An odd modulus and an odd public exponent of at least 3, smaller than the modulus.
    if (!odd(n) || !odd(e) || (e.size() == 1 && e[0] < 3) || e.size() > n.size())
        return error::bad_key;
    ossl::bn_ptr n_bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    ossl::bn_ptr e_bn(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    ossl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
    // Failures while building the parameters are backend errors; only OpenSSL refusing the numbers
    // themselves at EVP_PKEY_fromdata is reported as bad_key.
    if (!n_bn || !e_bn || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n_bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e_bn.get()) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    ossl::params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ossl::clear_errors();
        return error::bad_key;
    }
    return public_key(key_type::rsa, std::nullopt, ossl::pkey_ptr(key));
}

result<public_key> public_key::ec(curve c, std::span<const uint8_t> point) {
    auto key = ec_public_key(c, point);
    if (!key) return key.err();
    return public_key(key_type::ec, c, std::move(*key));
}

result<public_key> public_key::from_spki(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    // d2i_PUBKEY advances p past what it parsed; p short of the end means trailing bytes, which
    // are rejected.
    ossl::pkey_ptr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key || p != der.data() + der.size()) {
        ossl::clear_errors();
        return error::bad_key;
    }
    if (EVP_PKEY_is_a(key.get(), "RSA"))
        return public_key(key_type::rsa, std::nullopt, std::move(key));
    if (EVP_PKEY_is_a(key.get(), "EC")) {
        // An EC key on a curve that curve_of_key does not name gives unsupported, as does any key
        // type other than RSA and EC.
        const auto c = curve_of_key(key.get());
        if (!c) return error::unsupported;
        return public_key(key_type::ec, c, std::move(key));
    }
    return error::unsupported;
}

size_t public_key::bits() const noexcept {
    // A non-positive result from OpenSSL on failure becomes 0.
    return static_cast<size_t>(std::max(0, EVP_PKEY_get_bits(key_.get())));
}

size_t public_key::signature_size() const noexcept {
    // EC signatures are r || s, twice the coordinate size, e.g. 2 × 32 = 64 bytes; RSA uses the
    // modulus size in bytes.
    if (curve_) return 2 * coordinate_size(*curve_);
    return static_cast<size_t>(std::max(0, EVP_PKEY_get_size(key_.get())));
}

// Verification rejects OAEP and encryption rejects PSS, and PSS and OAEP need a hash. mgf1 is
// fetched for every padding, so one that cannot be fetched gives unsupported even for PKCS#1 or
// none.
result<ossl::pkey_ctx_ptr> public_key::rsa_context(const rsa_params& p, bool verify) const {
    if (type_ != key_type::rsa) return error::invalid_argument;
    if (p.padding == (verify ? rsa_padding::oaep : rsa_padding::pss))
        return error::invalid_argument;
    const bool hashed = p.padding == rsa_padding::pss || p.padding == rsa_padding::oaep;
    if (hashed && !p.hash) return error::invalid_argument;
    const EVP_MD* md = p.hash ? fetched_md(*p.hash) : nullptr;
    const EVP_MD* mgf1 = fetched_md(p.mgf1);
    if ((p.hash && md == nullptr) || mgf1 == nullptr) return error::unsupported;

    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    bool ok = ctx &&
              (verify ? EVP_PKEY_verify_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding_of(p.padding)) == 1;
    // With a hash, PKCS#1 verification has OpenSSL wrap the digest in its DigestInfo; without one
    // the input is compared as given.
    if (ok && p.padding == rsa_padding::pkcs1 && verify && md)
        ok = EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1;
    if (ok && p.padding == rsa_padding::pss)
        ok = EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf1) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(p.salt_length)) == 1;
    if (ok && p.padding == rsa_padding::oaep) {
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf1) == 1;
        if (ok && !p.label.empty()) {
            // OpenSSL takes ownership of its own copy of the label.
            void* label = OPENSSL_memdup(p.label.data(), p.label.size());
            // set0 takes over the copy only on success; on failure it is freed here, and freeing
            // null does nothing.
            ok = label != nullptr && EVP_PKEY_CTX_set0_rsa_oaep_label(
                                         ctx.get(), label, static_cast<int>(p.label.size())) == 1;
            if (!ok) OPENSSL_free(label);
        }
    }
    if (!ok) {
        ossl::clear_errors();
        return error::invalid_argument;
    }
    return ctx;
}

result<bool> public_key::verify(const rsa_params& p, std::span<const uint8_t> digest,
                                std::span<const uint8_t> signature) const {
    // With a hash the digest must match that hash's size, e.g. 32 bytes for SHA-256; without one a
    // digest of any length reaches OpenSSL.
    if (p.hash && digest.size() != digest_size(*p.hash)) return error::invalid_argument;
    if (p.salt_length > signature.size()) return error::invalid_argument;
    auto ctx = rsa_context(p, true);
    if (!ctx) return ctx.err();
    if (signature.size() != signature_size()) return error::bad_length;
    const int rc = EVP_PKEY_verify(ctx->get(), signature.data(), signature.size(), digest.data(),
                                   digest.size());
    ossl::clear_errors();
    // Any result but 1, including a negative OpenSSL code, is a plain false rather than an error.
    return rc == 1;
}

result<bool> public_key::verify_ecdsa(std::span<const uint8_t> digest,
                                      std::span<const uint8_t> signature) const {
    if (type_ != key_type::ec) return error::invalid_argument;
    if (signature.size() != signature_size()) return error::bad_length;
    if (digest.empty()) return error::invalid_argument;
    // An empty DER encoding means the split or the encoding failed, and it is reported together
    // with context failures as backend.
    const auto der = der_signature(signature);
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (der.empty() || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    const int rc = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size());
    ossl::clear_errors();
    return rc == 1;
}

result<std::vector<uint8_t>> public_key::encrypt(const rsa_params& p,
                                                 std::span<const uint8_t> in) const {
    auto ctx = rsa_context(p, false);
    if (!ctx) return ctx.err();
    const size_t k = signature_size();
    size_t room = 0;
    // rsa_context has already required a hash for OAEP. For a 256-byte modulus: 256 bytes with no
    // padding, 256 − 11 = 245 for PKCS#1, 256 − 2·32 − 2 = 190 for OAEP with a 32-byte hash.
    switch (p.padding) {
        case rsa_padding::none: room = k; break;
        case rsa_padding::pkcs1: room = k >= 11 ? k - 11 : 0; break;
        case rsa_padding::oaep: {
            const size_t h = digest_size(*p.hash);
            room = k >= 2 * h + 2 ? k - 2 * h - 2 : 0;
            break;
        }
        case rsa_padding::pss: return error::invalid_argument;
    }
    if (in.size() > room || (p.padding == rsa_padding::none && in.size() != k))
        return error::bad_length;
    // The output starts at the modulus size and shrinks to the length OpenSSL writes back into n.
    std::vector<uint8_t> out(k);
    size_t n = out.size();
    if (EVP_PKEY_encrypt(ctx->get(), out.data(), &n, in.data(), in.size()) != 1) {
        ossl::clear_errors();
        // Sizes were checked: what remains is raw input not below the modulus.
        return p.padding == rsa_padding::none ? error::bad_length : error::backend;
    }
    out.resize(n);
    return out;
}

}  // namespace halvesta::crypto
