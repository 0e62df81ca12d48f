#pragma once
// ECDSA with keys on the token (P-256, P-521): signing by the token on a digest made on the
// host (or on the caller's data for CKM_ECDSA), verification on the host from the public key's
// point, key-pair generation into a container. Signatures are r || s, each as long as a
// coordinate of the curve.

#include "pkcs11/ops/algo.h"
#include "pkcs11/ops/data_buffer.h"
#include "pkcs11/ops/digest_holder.h"
#include "pkcs11/ops/key_ctx.h"

#include <memory>

namespace halvesta::pkcs11 {

class pkcs11_hardware_ecdsa_ctx final : public pkcs11_key_ctx {
public:
    // Raw CKM_ECDSA input collected across updates, at most this many bytes.
    static constexpr std::size_t raw_input_max = 256;

    explicit pkcs11_hardware_ecdsa_ctx(const ctx_args& args);

    CK_RV encrypt_init() override;
    CK_RV encrypt_update(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override;
    CK_RV encrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) override;
    CK_RV encrypt(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override;
    CK_RV decrypt_init() override;
    CK_RV decrypt_update(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override;
    CK_RV decrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) override;
    CK_RV decrypt(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) override;

    CK_RV sign_init() override;
    CK_RV sign_update(std::span<const uint8_t> data) override;
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override;
    CK_RV sign(std::span<const uint8_t> data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override;
    CK_RV verify_init() override;
    CK_RV verify_update(std::span<const uint8_t> data) override;
    CK_RV verify_final(std::span<const uint8_t> sig) override;
    CK_RV verify(std::span<const uint8_t> data, std::span<const uint8_t> sig) override;

    CK_RV generate_key_pair(pkcs11_object& public_key, pkcs11_object& private_key) override;
    CK_RV wrap_key(pkcs11_object&, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV unwrap_key(std::span<const uint8_t>, pkcs11_object&) override { return refused; }

private:
    // The init of signing or verifying: the key's class, then the input path of the mechanism.
    CK_RV start(CK_OBJECT_CLASS key_class);
    CK_RV take(std::span<const uint8_t> data);
    // The signed input: the finished digest or the collected data.
    CK_RV input(std::vector<uint8_t>& out);

    data_buffer buffer_;
    pkcs11_algo algo_;
    digest_holder digest_;
};

std::unique_ptr<pkcs11_key_ctx> make_ecdsa_ctx(const ctx_args& args);

}  // namespace halvesta::pkcs11
