/*
 * Maps PKCS #11 hash mechanisms and MGF1 generator codes to digest algorithms through one shared
 * table, and reads caller-supplied PSS and OAEP parameter structures into the encoding parameter
 * types. Both readers first require the parameter bytes to be exactly the size of the Cryptoki
 * structure, copy them, then translate hash and generator through the table; an unmatched value
 * gives CKR_MECHANISM_PARAM_INVALID. Without a parameter, the PSS reader falls back to the hashing
 * mechanism's own digest, while the OAEP reader leaves its output value-initialised.
 */
#include "pkcs11/ops/rsa/rsa_params.h"

#include <array>
#include <cstring>

namespace halvesta::pkcs11::rsa {
namespace {

struct hash_row {
    CK_MECHANISM_TYPE mechanism;
    CK_RSA_PKCS_MGF_TYPE mgf;
    digest_alg digest;
};

// Each row ties one hash mechanism to its MGF1 code and digest; both lookups scan the rows in
// order and return the first match.
constexpr std::array<hash_row, 5> hash_rows{{
    {CKM_SHA_1, CKG_MGF1_SHA1, digest_alg::sha1},
    {CKM_SHA224, CKG_MGF1_SHA224, digest_alg::sha224},
    {CKM_SHA256, CKG_MGF1_SHA256, digest_alg::sha256},
    {CKM_SHA384, CKG_MGF1_SHA384, digest_alg::sha384},
    {CKM_SHA512, CKG_MGF1_SHA512, digest_alg::sha512},
}};

template <class T>
bool read_struct(std::span<const uint8_t> parameter, T& out) {
    // An exact size match is required: a shorter buffer would leave fields unread. memcpy copies
    // without assuming the caller's buffer is aligned for T.
    if (parameter.size() != sizeof(T)) return false;
    std::memcpy(&out, parameter.data(), sizeof(T));
    return true;
}

}  // namespace

std::optional<digest_alg> digest_of_mechanism(CK_MECHANISM_TYPE hash) {
    for (const auto& r : hash_rows)
        if (r.mechanism == hash) return r.digest;
    return std::nullopt;
}

std::optional<digest_alg> digest_of_mgf(CK_RSA_PKCS_MGF_TYPE mgf) {
    for (const auto& r : hash_rows)
        if (r.mgf == mgf) return r.digest;
    return std::nullopt;
}

CK_RV read_pss_params(std::span<const uint8_t> parameter, bool given,
                      std::optional<digest_alg> hashed, pss_params& out) {
    if (!given) {
        if (!hashed) return CKR_MECHANISM_PARAM_INVALID;
        // With no parameter, hash and MGF1 both use the mechanism's digest and the salt equals the
        // digest length; for example, SHA-256 gives a 32-byte salt.
        out = {*hashed, *hashed, crypto::digest_size(*hashed)};
        return CKR_OK;
    }
    CK_RSA_PKCS_PSS_PARAMS p{};
    if (!read_struct(parameter, p)) return CKR_MECHANISM_PARAM_INVALID;
    const auto hash = digest_of_mechanism(p.hashAlg);
    const auto mgf = digest_of_mgf(p.mgf);
    // When the mechanism digests the data itself, the parameter's hash must agree with it; a
    // SHA-256 hashing mechanism given hashAlg CKM_SHA_1 is refused. The MGF1 digest may still
    // differ from the hash.
    if (!hash || !mgf || (hashed && *hashed != *hash)) return CKR_MECHANISM_PARAM_INVALID;
    // No key the module holds has room for a salt this long; the key's own fit is tested
    // when the key is known.
    if (p.sLen > 512) return CKR_MECHANISM_PARAM_INVALID;
    out = {*hash, *mgf, static_cast<size_t>(p.sLen)};
    return CKR_OK;
}

CK_RV read_oaep_params(std::span<const uint8_t> parameter, bool given, oaep_params& out) {
    // Every failure below returns before any field is set, so a refused parameter leaves out
    // value-initialised.
    out = {};
    if (!given) return CKR_OK;
    CK_RSA_PKCS_OAEP_PARAMS p{};
    if (!read_struct(parameter, p)) return CKR_MECHANISM_PARAM_INVALID;
    const auto hash = digest_of_mechanism(p.hashAlg);
    const auto mgf = digest_of_mgf(p.mgf);
    if (!hash || !mgf) return CKR_MECHANISM_PARAM_INVALID;
    const bool has_label = p.ulSourceDataLen != 0;
    if (has_label && p.pSourceData == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    // The source must be CKZ_DATA_SPECIFIED, or 0 with no label. Source 0 with ulSourceDataLen 0
    // passes, but source 0 with a 4-byte label is refused.
    if (p.source != CKZ_DATA_SPECIFIED && (p.source != 0 || has_label))
        return CKR_MECHANISM_PARAM_INVALID;
    out.hash = *hash;
    out.mgf1 = *mgf;
    if (has_label) {
        const auto* label = static_cast<const uint8_t*>(p.pSourceData);
        // The label is copied into out, so the caller's buffer need not outlive this call.
        out.label.assign(label, label + p.ulSourceDataLen);
    }
    return CKR_OK;
}

}  // namespace halvesta::pkcs11::rsa
