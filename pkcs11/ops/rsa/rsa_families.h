#pragma once
// The RSA context classes by family, each family in its own file; make_rsa_ctx picks one by
// mechanism.

#include "crypto/digest.h"
#include "pkcs11/ops/key_ctx.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace halvesta::pkcs11::rsa {

// What a CKM_RSA_PKCS or CKM_RSA_X_509 signature collects before its final.
inline constexpr std::size_t raw_input_max = 256;

// rsa_pkcs_ctx.cpp: PKCS #1 v1.5 on raw data (with key-pair generation and wrapping), with a
// digest on the host, and OAEP.
std::unique_ptr<pkcs11_key_ctx> make_pkcs_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_hash_pkcs_ctx(const ctx_args& args, crypto::digest_alg d);
std::unique_ptr<pkcs11_key_ctx> make_oaep_ctx(const ctx_args& args);
// rsa_raw_ctx.cpp: the raw operation both ways.
std::unique_ptr<pkcs11_key_ctx> make_raw_ctx(const ctx_args& args);
// rsa_pss_ctx.cpp: PSS, on the caller's hash (nullopt) or with digest `hashed` on the host.
std::unique_ptr<pkcs11_key_ctx> make_pss_ctx(const ctx_args& args,
                                             std::optional<crypto::digest_alg> hashed);
// rsa_x931_ctx.cpp: ANSI X9.31 on the caller's data, or with a SHA-1 digest on the host.
std::unique_ptr<pkcs11_key_ctx> make_x931_ctx(const ctx_args& args);
std::unique_ptr<pkcs11_key_ctx> make_sha_x931_ctx(const ctx_args& args, crypto::digest_alg d);

}  // namespace halvesta::pkcs11::rsa
