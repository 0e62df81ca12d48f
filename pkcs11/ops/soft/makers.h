#pragma once
// Makers of the software contexts and of the token's symmetric cipher, for the factory's rows.

#include "pkcs11/ops/key_ctx.h"

#include <memory>

namespace halvesta::pkcs11 {

std::unique_ptr<pkcs11_key_ctx> make_soft_hash_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_soft_sha2_hash_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_soft_des_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_soft_des3_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_soft_aes_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_soft_rc2_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_soft_rc4_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_token_cipher_ctx(const ctx_args& args);

}  // namespace halvesta::pkcs11
