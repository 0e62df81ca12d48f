#pragma once
// Digests, HMACs and digest key derivation computed on the host. pkcs11_soft_hash_ctx serves
// MD5, SHA-1 and SHA-256/384/512 with their HMACs and key derivations; the SHA-224 and
// truncated SHA-512 digests (pkcs11_soft_sha2_hash_ctx) digest and derive but do not sign.

#include "crypto/digest.h"
#include "crypto/mac.h"
#include "pkcs11/ops/key_ctx.h"

#include <optional>

namespace halvesta::pkcs11 {

class pkcs11_soft_hash_ctx : public pkcs11_key_ctx {
public:
    explicit pkcs11_soft_hash_ctx(const ctx_args& args);

    CK_RV digest_init() override;
    CK_RV digest_update(std::span<const uint8_t> data) override;
    CK_RV digest_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV digest(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;

    CK_RV sign_init() override;
    CK_RV sign_update(std::span<const uint8_t> data) override;
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override;
    CK_RV sign(std::span<const uint8_t> data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override;
    CK_RV verify_init() override;
    CK_RV verify(std::span<const uint8_t> data, std::span<const uint8_t> sig) override;
    CK_RV verify_update(std::span<const uint8_t> data) override;
    CK_RV verify_final(std::span<const uint8_t> sig) override;

    CK_RV derive_key(pkcs11_object& key) override;

protected:
    // The digest of the mechanism; nullopt for one this family does not know.
    std::optional<crypto::digest_alg> alg_;

private:
    CK_RV hmac_start();
    CK_RV hmac_update(std::span<const uint8_t> data);
    std::size_t length() const { return alg_ ? crypto::digest_size(*alg_) : 0; }

    std::optional<crypto::hasher> hasher_;
    std::optional<crypto::mac> mac_;
    // The MAC was started and has been given nothing yet: a single-part call may use it as
    // it stands instead of starting it again.
    bool mac_fresh_ = false;
};

// Digests and derives; signing and verifying are the base's.
class pkcs11_soft_sha2_hash_ctx final : public pkcs11_soft_hash_ctx {
public:
    using pkcs11_soft_hash_ctx::pkcs11_soft_hash_ctx;

    CK_RV sign_init() override { return pkcs11_key_ctx::sign_init(); }
    CK_RV sign_update(std::span<const uint8_t> d) override {
        return pkcs11_key_ctx::sign_update(d);
    }
    CK_RV sign_final(CK_BYTE_PTR s, CK_ULONG_PTR l) override {
        return pkcs11_key_ctx::sign_final(s, l);
    }
    CK_RV sign(std::span<const uint8_t> d, CK_BYTE_PTR s, CK_ULONG_PTR l) override {
        return pkcs11_key_ctx::sign(d, s, l);
    }
    CK_RV verify_init() override { return pkcs11_key_ctx::verify_init(); }
    CK_RV verify(std::span<const uint8_t> d, std::span<const uint8_t> s) override {
        return pkcs11_key_ctx::verify(d, s);
    }
    CK_RV verify_update(std::span<const uint8_t> d) override {
        return pkcs11_key_ctx::verify_update(d);
    }
    CK_RV verify_final(std::span<const uint8_t> s) override {
        return pkcs11_key_ctx::verify_final(s);
    }
};

}  // namespace halvesta::pkcs11
