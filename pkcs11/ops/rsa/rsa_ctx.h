#pragma once
// The RSA contexts for keys on the token. One maker picks the class by mechanism:
//   pkcs11_hardware_rsa_pkcs_ctx       CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN
//   pkcs11_hardware_rsa_raw_ctx        CKM_RSA_X_509
//   pkcs11_hardware_rsa_pkcs_oaep_ctx  CKM_RSA_PKCS_OAEP
//   pkcs11_hardware_shaxrsa_pkcs_ctx   CKM_{MD5,SHA1,SHA224,SHA256,SHA384,SHA512}_RSA_PKCS
//   pkcs11_hardware_rsa_pkcs_pss_ctx   CKM_RSA_PKCS_PSS and the hashing PSS mechanisms
//   pkcs11_hardware_rsa_x931_ctx       CKM_RSA_X9_31, CKM_RSA_X9_31_KEY_PAIR_GEN
//   pkcs11_hardware_rsa_sha_x931_ctx   CKM_SHA1_RSA_X9_31

#include "pkcs11/ops/key_ctx.h"

#include <memory>

namespace halvesta::pkcs11 {

// nullptr for a mechanism that is none of the above.
std::unique_ptr<pkcs11_key_ctx> make_rsa_ctx(const ctx_args& args);

}  // namespace halvesta::pkcs11
