// The maker of the RSA contexts: the mechanism picks the family (rsa_families.h) and, for the
// hashing mechanisms, the digest. What a class does not serve is refused
// (CKR_MECHANISM_INVALID).
#include "pkcs11/ops/rsa/rsa_ctx.h"

#include "pkcs11/ops/rsa/rsa_families.h"

#include <array>

namespace halvesta::pkcs11 {

namespace {

using crypto::digest_alg;

// Pairs a hashing RSA mechanism with the digest handed to its context.
struct hash_row {
    CK_MECHANISM_TYPE mechanism;
    digest_alg digest;
};

// Only mechanisms with a digest are listed. CKM_RSA_PKCS, CKM_RSA_PKCS_PSS and the other unhashed
// ones are absent and give std::nullopt.
constexpr std::array<hash_row, 12> hash_rows{{
    {CKM_MD5_RSA_PKCS, digest_alg::md5},
    {CKM_SHA1_RSA_PKCS, digest_alg::sha1},
    {CKM_SHA224_RSA_PKCS, digest_alg::sha224},
    {CKM_SHA256_RSA_PKCS, digest_alg::sha256},
    {CKM_SHA384_RSA_PKCS, digest_alg::sha384},
    {CKM_SHA512_RSA_PKCS, digest_alg::sha512},
    {CKM_SHA1_RSA_PKCS_PSS, digest_alg::sha1},
    {CKM_SHA224_RSA_PKCS_PSS, digest_alg::sha224},
    {CKM_SHA256_RSA_PKCS_PSS, digest_alg::sha256},
    {CKM_SHA384_RSA_PKCS_PSS, digest_alg::sha384},
    {CKM_SHA512_RSA_PKCS_PSS, digest_alg::sha512},
    {CKM_SHA1_RSA_X9_31, digest_alg::sha1},
}};

std::optional<digest_alg> hash_of(CK_MECHANISM_TYPE mechanism) {
    for (const auto& r : hash_rows)
        if (r.mechanism == mechanism) return r.digest;
    return std::nullopt;
}

}  // namespace

// The explicit cases come first. The six hashed *_RSA_PKCS mechanisms, such as
// CKM_SHA256_RSA_PKCS, are not among them; they reach the table lookup below, which gives
// make_hash_pkcs_ctx their digest (sha256 for that one).
std::unique_ptr<pkcs11_key_ctx> make_rsa_ctx(const ctx_args& args) {
    const CK_MECHANISM_TYPE m = args.mechanism.mechanism;
    switch (m) {
        // Key-pair generation shares the context of its family: CKM_RSA_PKCS_KEY_PAIR_GEN with
        // CKM_RSA_PKCS, and CKM_RSA_X9_31_KEY_PAIR_GEN with CKM_RSA_X9_31.
        case CKM_RSA_PKCS_KEY_PAIR_GEN:
        case CKM_RSA_PKCS: return rsa::make_pkcs_ctx(args);
        case CKM_RSA_X_509: return rsa::make_raw_ctx(args);
        case CKM_RSA_PKCS_OAEP: return rsa::make_oaep_ctx(args);
        case CKM_RSA_X9_31_KEY_PAIR_GEN:
        case CKM_RSA_X9_31: return rsa::make_x931_ctx(args);
        // The dereference needs the CKM_SHA1_RSA_X9_31 row in hash_rows; removing that row would
        // dereference an empty optional.
        case CKM_SHA1_RSA_X9_31: return rsa::make_sha_x931_ctx(args, *hash_of(m));
        case CKM_RSA_PKCS_PSS:
        case CKM_SHA1_RSA_PKCS_PSS:
        case CKM_SHA224_RSA_PKCS_PSS:
        case CKM_SHA256_RSA_PKCS_PSS:
        case CKM_SHA384_RSA_PKCS_PSS:
        // The optional is passed as is: CKM_RSA_PKCS_PSS gets std::nullopt, and each hashed PSS
        // mechanism gets its digest.
        case CKM_SHA512_RSA_PKCS_PSS: return rsa::make_pss_ctx(args, hash_of(m));
        default: break;
    }
    if (const auto d = hash_of(m)) return rsa::make_hash_pkcs_ctx(args, *d);
    // Any mechanism neither in the switch nor in hash_rows gives nullptr.
    return nullptr;
}

}  // namespace halvesta::pkcs11
