// The card's key pairs: RSA 1024/2048 and EC P-256/P-521, generated on the card or imported
// from the key blobs, kept as serialisable bytes (DER) with the loaded OpenSSL key alongside.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "protocol/key_blob.h"
#include "token/crypto/error.h"
#include "token/crypto/secret.h"

namespace halvesta::token::crypto {

enum class key_kind : uint8_t { rsa, ec };

struct asym_algorithm {
    uint32_t id;
    key_kind kind;
    uint32_t bits;      // key size field of the blobs
    size_t size_bytes;  // modulus bytes (RSA) or coordinate/scalar bytes (EC)
    const char* curve;  // OpenSSL group name; nullptr for RSA
};

// The four key algorithms; nullptr for any other identifier.
const asym_algorithm* find_asym_algorithm(uint32_t id) noexcept;

// Scheme value of "AsymSign": a hash identifier (the input is that hash) or sign_scheme_raw.
inline constexpr uint32_t sign_scheme_raw = 0;

struct hash_algorithm {
    uint32_t id;
    size_t digest_size;
    const char* name;  // OpenSSL digest name
};

// SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 by identifier; nullptr for any other.
const hash_algorithm* find_hash_algorithm(uint32_t id) noexcept;

// Shared, reference-counted hold on an OpenSSL key (copying takes another reference).
class pkey_ref {
public:
    pkey_ref() noexcept = default;
    explicit pkey_ref(EVP_PKEY* owned) noexcept : p_(owned) {}
    pkey_ref(const pkey_ref& o) noexcept;
    pkey_ref(pkey_ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    pkey_ref& operator=(pkey_ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~pkey_ref();
    EVP_PKEY* get() const noexcept { return p_; }

private:
    EVP_PKEY* p_ = nullptr;
};

class public_key {
public:
    // Decodes one public blob of the algorithm's layout and validates the key: RSA modulus of
    // exactly the algorithm's size, odd exponent of at least 3; EC key size field matching and
    // the point on the curve.
    static result<public_key> from_blob(uint32_t algorithm, std::span<const uint8_t> blob,
                                        protocol::key_size_order order);
    static result<public_key> from_rsa_blob(uint32_t algorithm, const protocol::rsa_public_blob& b);
    static result<public_key> from_ec_blob(uint32_t algorithm, const protocol::ec_public_blob& b);

    // Stored form: DER SubjectPublicKeyInfo.
    static result<public_key> load(std::span<const uint8_t> stored);
    result<std::vector<uint8_t>> serialize() const;

    uint32_t algorithm() const noexcept { return alg_->id; }
    const asym_algorithm& info() const noexcept { return *alg_; }
    // The public blob (264 bytes RSA, 144 bytes EC) with the key size in `order`.
    result<std::vector<uint8_t>> export_blob(protocol::key_size_order order) const;
    // The "AsymExportPub" answer: algorithm, bytes 4 and 5, blob with the key size big-endian.
    result<std::vector<uint8_t>> export_answer(uint8_t byte4, uint8_t byte5) const;

    // Borrowed; valid while this object lives.
    EVP_PKEY* evp() const noexcept { return key_.get(); }

private:
    public_key(const asym_algorithm* alg, pkey_ref key) noexcept
        : alg_(alg), key_(std::move(key)) {}
    friend class private_key;

    const asym_algorithm* alg_;
    pkey_ref key_;
};

class private_key {
public:
    // New key pair from the CSPRNG: RSA with e = 65537, or EC on the algorithm's curve.
    static result<private_key> generate(uint32_t algorithm);

    // RSA private blob as the unwrapped import carries it, with the pair's public key (the blob
    // has no modulus or public exponent). The five CRT fields are either all present or all
    // zero; in the latter case the primes are recovered from n, e and d. The key must be
    // consistent (checked by OpenSSL) before it is accepted.
    static result<private_key> import_rsa(uint32_t algorithm, const protocol::rsa_private_blob& b,
                                          const public_key& pub);
    // EC private scalar (1 <= value < order); the public point is computed from it. When the
    // pair's public key is given it must be that point.
    static result<private_key> import_ec(uint32_t algorithm, const protocol::ec_private_blob& b,
                                         const public_key* pub);
    // Decodes the algorithm's private blob layout and imports it as above; `pub` is required for
    // RSA and optional for EC.
    static result<private_key> from_blob(uint32_t algorithm, std::span<const uint8_t> blob,
                                         protocol::key_size_order order, const public_key* pub);

    // Stored form: DER PKCS #8 PrivateKeyInfo (unencrypted; the card image holds it).
    static result<private_key> load(std::span<const uint8_t> stored);
    result<secret_bytes> serialize() const;

    uint32_t algorithm() const noexcept { return alg_->id; }
    const asym_algorithm& info() const noexcept { return *alg_; }
    result<public_key> public_part() const;
    // Length of every signature: the modulus size (RSA) or twice the coordinate size (EC).
    size_t signature_size() const noexcept;

    // "AsymSign". RSA: PKCS #1 v1.5 with the DigestInfo of the hash identifier (input = digest
    // of exactly that length), or for sign_scheme_raw type-1 padding of the raw input (at most
    // modulus - 11 bytes); a raw input of exactly the modulus size is taken as an already
    // encoded block and gets the raw private operation. EC: ECDSA over the input (the digest of
    // the hash identifier, or 1 to 256 bytes for sign_scheme_raw), returned as r || s.
    result<std::vector<uint8_t>> sign(uint32_t scheme, std::span<const uint8_t> input) const;
    // "AsymEnDecrypt": RSA PKCS #1 v1.5 decryption of a modulus-sized input. Any padding
    // failure is error::decrypt_failed and nothing else.
    result<std::vector<uint8_t>> decrypt(std::span<const uint8_t> input) const;
    // "AsymKeyOperation": raw RSA private operation; input of exactly the modulus size and
    // below the modulus; the result is modulus-sized.
    result<std::vector<uint8_t>> raw_private(std::span<const uint8_t> input) const;

    EVP_PKEY* evp() const noexcept { return key_.get(); }

private:
    private_key(const asym_algorithm* alg, pkey_ref key) noexcept
        : alg_(alg), key_(std::move(key)) {}
    // RSA private operation with OpenSSL padding mode `padding` on a modulus-sized input below
    // the modulus; a failed operation gives `on_failure`.
    result<std::vector<uint8_t>> rsa_private(std::span<const uint8_t> input, int padding,
                                             error on_failure) const;

    const asym_algorithm* alg_;
    pkey_ref key_;
};

}  // namespace halvesta::token::crypto
