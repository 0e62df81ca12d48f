// Public-key operations on keys given by their numbers: RSA (n, e) or EC (curve, point), or
// by a DER SubjectPublicKeyInfo. Signature verification over a digest the caller made, and RSA
// encryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/digest.h"
#include "crypto/ec.h"
#include "crypto/error.h"
#include "crypto/ossl.h"

namespace halvesta::crypto {

enum class key_type : uint8_t { rsa, ec };

// How an RSA block is padded.
enum class rsa_padding : uint8_t {
    none,   // the raw public operation: input of exactly the modulus size, below the modulus
    pkcs1,  // PKCS#1 v1.5 (block type 1 for signatures, 2 for encryption)
    pss,    // signatures only
    oaep,   // encryption only
};

struct rsa_params {
    rsa_padding padding = rsa_padding::pkcs1;
    // The signed digest's algorithm (PKCS#1 v1.5 wraps the digest in its DigestInfo; without
    // one the input is verified as it is), PSS hash and OAEP hash.
    std::optional<digest_alg> hash;
    digest_alg mgf1 = digest_alg::sha256;  // PSS and OAEP
    size_t salt_length = 0;                // PSS
    std::span<const uint8_t> label;        // OAEP

    static rsa_params raw() { return with(rsa_padding::none, std::nullopt); }
    static rsa_params pkcs1(std::optional<digest_alg> hash = std::nullopt) {
        return with(rsa_padding::pkcs1, hash);
    }
    static rsa_params pss(digest_alg hash, digest_alg mgf1, size_t salt_length) {
        auto p = with(rsa_padding::pss, hash);
        p.mgf1 = mgf1;
        p.salt_length = salt_length;
        return p;
    }
    static rsa_params oaep(digest_alg hash, digest_alg mgf1, std::span<const uint8_t> label = {}) {
        auto p = with(rsa_padding::oaep, hash);
        p.mgf1 = mgf1;
        p.label = label;
        return p;
    }
    static rsa_params with(rsa_padding padding, std::optional<digest_alg> hash) {
        rsa_params p;
        p.padding = padding;
        p.hash = hash;
        return p;
    }
};

class public_key {
public:
    // RSA from big-endian modulus and exponent (leading zeros allowed).
    static result<public_key> rsa(std::span<const uint8_t> n, std::span<const uint8_t> e);
    // EC from a curve and its point (see ec_public_key).
    static result<public_key> ec(curve c, std::span<const uint8_t> point);
    // DER SubjectPublicKeyInfo of an RSA key or an EC key on one of our curves; exactly those
    // bytes.
    static result<public_key> from_spki(std::span<const uint8_t> der);

    key_type type() const noexcept { return type_; }
    // Modulus size in bits, or the curve's order size in bits.
    size_t bits() const noexcept;
    // Signature or modulus size in bytes: the modulus for RSA, r || s for EC.
    size_t signature_size() const noexcept;
    std::optional<curve> ec_curve() const noexcept { return curve_; }

    // True when the signature is valid; false when it is not. error::bad_length for a
    // signature of the wrong size (RSA: the modulus size; EC: r || s of the curve's size),
    // error::invalid_argument for parameters that do not fit the key.
    result<bool> verify(const rsa_params& p, std::span<const uint8_t> digest,
                        std::span<const uint8_t> signature) const;
    // ECDSA over a digest; the signature is r || s.
    result<bool> verify_ecdsa(std::span<const uint8_t> digest,
                              std::span<const uint8_t> signature) const;

    // RSA encryption with PKCS#1 v1.5, OAEP or none; error::bad_length when the input does not
    // fit the padding.
    result<std::vector<uint8_t>> encrypt(const rsa_params& p, std::span<const uint8_t> in) const;

    EVP_PKEY* get() const noexcept { return key_.get(); }

private:
    public_key(key_type t, std::optional<curve> c, ossl::pkey_ptr key) noexcept
        : type_(t), curve_(c), key_(std::move(key)) {}
    result<ossl::pkey_ctx_ptr> rsa_context(const rsa_params& p, bool verify) const;

    key_type type_;
    std::optional<curve> curve_;
    ossl::pkey_ptr key_;
};

}  // namespace halvesta::crypto
