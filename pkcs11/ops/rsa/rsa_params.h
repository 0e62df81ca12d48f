#pragma once
// The PSS and OAEP mechanism parameters a caller passes, read into the encodings' own
// parameters. What the caller asks for is used or refused (CKR_MECHANISM_PARAM_INVALID),
// never replaced by something else.

#include "pkcs11/cryptoki.h"
#include "pkcs11/ops/rsa/rsa_encoding.h"

#include <cstdint>
#include <optional>
#include <span>

namespace halvesta::pkcs11::rsa {

// The digest of a hash mechanism (CKM_SHA_1, CKM_SHA224 ... CKM_SHA512); nullopt otherwise.
std::optional<digest_alg> digest_of_mechanism(CK_MECHANISM_TYPE hash);
// The digest of an MGF1 generator (CKG_MGF1_SHA1 ... CKG_MGF1_SHA512); nullopt otherwise.
std::optional<digest_alg> digest_of_mgf(CK_RSA_PKCS_MGF_TYPE mgf);

// CK_RSA_PKCS_PSS_PARAMS. `hashed` is the hash of a mechanism that digests the data itself
// (nullopt for CKM_RSA_PKCS_PSS, which signs a hash the caller made). Without a parameter a
// hashing mechanism uses its hash, MGF1 with the same hash and a salt of the hash's length;
// CKM_RSA_PKCS_PSS needs one. A parameter of the wrong size, a hash other than the
// mechanism's, an unknown hash or generator: CKR_MECHANISM_PARAM_INVALID.
CK_RV read_pss_params(std::span<const uint8_t> parameter, bool given,
                      std::optional<digest_alg> hashed, pss_params& out);

// CK_RSA_PKCS_OAEP_PARAMS; the label is copied. Without a parameter: SHA-256, MGF1 with
// SHA-256, an empty label. A label source other than CKZ_DATA_SPECIFIED (0 is taken for an
// empty label, as many callers pass it) or a label length without a label:
// CKR_MECHANISM_PARAM_INVALID.
CK_RV read_oaep_params(std::span<const uint8_t> parameter, bool given, oaep_params& out);

}  // namespace halvesta::pkcs11::rsa
