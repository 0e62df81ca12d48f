#pragma once
// Secret-key ciphers computed on the host: DES, triple-DES, AES and RC2 in ECB, CBC and CBC
// with PKCS padding (one block-cipher context with a family each), and RC4.

#include "crypto/block_cipher.h"
#include "pkcs11/ops/key_ctx.h"

#include <array>
#include <optional>

namespace halvesta::pkcs11 {

// What differs between the block-cipher families.
struct block_family {
    crypto::block_alg alg;
    CK_MECHANISM_TYPE ecb, cbc, cbc_pad, key_gen;
    std::size_t default_key_length;  // of a new key without CKA_VALUE_LEN; 0: required
    bool wraps;                      // serves C_WrapKey and C_UnwrapKey
};

class pkcs11_soft_block_ctx : public pkcs11_key_ctx {
public:
    pkcs11_soft_block_ctx(const ctx_args& args, const block_family& family);
    ~pkcs11_soft_block_ctx() override;

    CK_RV encrypt_init() override;
    CK_RV encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) override;
    CK_RV encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV decrypt_init() override;
    CK_RV decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) override;
    CK_RV decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV decrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;

    CK_RV generate_key(pkcs11_object& key) override;
    CK_RV wrap_key(pkcs11_object& key, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV unwrap_key(std::span<const uint8_t> wrapped, pkcs11_object& key) override;

private:
    CK_RV setup(crypto::direction dir);
    CK_RV update(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV final(CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV single(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    // Output of an update over `n` more bytes.
    std::size_t update_output(std::size_t n) const;
    bool decrypting() const { return dir_ == crypto::direction::decrypt; }

    const block_family& family_;
    std::size_t block_;
    bool padding_ = false;
    crypto::direction dir_ = crypto::direction::encrypt;
    std::optional<crypto::block_cipher> cipher_;
    // Input not yet processed: less than a block, or up to two blocks less one byte when
    // padded decryption holds its last block back.
    std::array<uint8_t, 32> pending_{};
    std::size_t pending_len_ = 0;
};

class pkcs11_soft_rc4_ctx final : public pkcs11_key_ctx {
public:
    using pkcs11_key_ctx::pkcs11_key_ctx;

    CK_RV encrypt_init() override { return setup(); }
    CK_RV encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) override;
    CK_RV encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV decrypt_init() override { return setup(); }
    CK_RV decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) override {
        return encrypt_update(in, out, out_len);
    }
    CK_RV decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return encrypt_final(out, out_len);
    }
    CK_RV decrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return encrypt(in, out, out_len);
    }
    CK_RV generate_key(pkcs11_object& key) override;

private:
    CK_RV setup();
    CK_RV stream(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    std::optional<crypto::rc4_cipher> cipher_;
};

// The four families, for the factory's makers.
extern const block_family des_family;
extern const block_family des3_family;
extern const block_family aes_family;
extern const block_family rc2_family;

}  // namespace halvesta::pkcs11
