#pragma once
// The token's own symmetric cipher. A secret key is either generated inside the token and
// saved there (CKM_GENERIC_SECRET_KEY_GEN: the key's value never leaves the token) or, when
// its value is known, imported into the token wrapped under a key-encryption key; data then
// streams through the token in pieces of at most 1024 bytes.
//
// Which keys use it: every generic secret key given to an AES or triple-DES mechanism (ECB,
// CBC, CBC with PKCS padding). The token's key type follows the mechanism and the key length
// (AES-128/192/256 by CKA_VALUE_LEN or the value's length, triple DES of three keys, or of
// two when the value has 16 bytes).

#include "pkcs11/ops/key_ctx.h"
#include "pkcs11/ops/token_cryption_handler.h"

#include <cstdint>
#include <span>

namespace halvesta::device {
class device_base;
}

namespace halvesta::pkcs11 {

// True when a key goes to the token's cipher instead of a software one.
bool token_cipher_key(const pkcs11_object* key);

class pkcs11_corvane_symetric_ctx final : public pkcs11_key_ctx {
public:
    explicit pkcs11_corvane_symetric_ctx(const ctx_args& args);

    CK_RV encrypt_init() override { return init(false); }
    CK_RV encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) override;
    CK_RV encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV decrypt_init() override { return init(true); }
    CK_RV decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) override;
    CK_RV decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV decrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;

    CK_RV generate_key(pkcs11_object& key) override;
    CK_RV wrap_key(pkcs11_object& key, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV unwrap_key(std::span<const uint8_t> wrapped, pkcs11_object& key) override;

private:
    CK_RV init(bool decrypting);
    CK_RV load(device::device_base& device, std::span<const uint8_t> iv) const;
    CK_RV step(bool decrypting, std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV ending(bool decrypting, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV whole(bool decrypting, std::span<const uint8_t> in, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len);

    pkcs11_token_cryption_handler handler_;
    bool decrypting_ = false;
    uint32_t token_type_ = 0;  // the token's key type of the running operation
    bool in_token_ = false;    // its key was generated inside the token
    bool padding_ = false;
};

}  // namespace halvesta::pkcs11
