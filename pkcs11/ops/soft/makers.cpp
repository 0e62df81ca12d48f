/*
 * Builds a new context object from a context's arguments. The makers cover hashes and their HMACs
 * and derivations, the four block-cipher families (one class, told apart by the family passed in),
 * RC4 and the token's symmetric cipher. Each maker hands back sole ownership of the context it
 * creates.
 */
#include "pkcs11/ops/soft/makers.h"

#include "pkcs11/ops/soft/soft_block.h"
#include "pkcs11/ops/soft/soft_hash.h"
#include "pkcs11/ops/token_cipher.h"

namespace halvesta::pkcs11 {

std::unique_ptr<pkcs11_key_ctx> make_soft_hash_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_soft_hash_ctx>(args);
}
std::unique_ptr<pkcs11_key_ctx> make_soft_sha2_hash_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_soft_sha2_hash_ctx>(args);
}
std::unique_ptr<pkcs11_key_ctx> make_soft_des_ctx(const ctx_args& args) {
    // The context keeps the family by reference, so only the long-lived family objects are passed
    // here.
    return std::make_unique<pkcs11_soft_block_ctx>(args, des_family);
}
std::unique_ptr<pkcs11_key_ctx> make_soft_des3_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_soft_block_ctx>(args, des3_family);
}
std::unique_ptr<pkcs11_key_ctx> make_soft_aes_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_soft_block_ctx>(args, aes_family);
}
std::unique_ptr<pkcs11_key_ctx> make_soft_rc2_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_soft_block_ctx>(args, rc2_family);
}
std::unique_ptr<pkcs11_key_ctx> make_soft_rc4_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_soft_rc4_ctx>(args);
}
std::unique_ptr<pkcs11_key_ctx> make_token_cipher_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_corvane_symetric_ctx>(args);
}

}  // namespace halvesta::pkcs11
