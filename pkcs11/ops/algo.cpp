/*
 * Describes a mechanism to the contexts through one constant table that is searched linearly.
 * pkcs11_algo::of copies the matching row and takes the key length from the key's CKA_VALUE_LEN
 * when it has one. check_mechanism_parameter uses the same lookup to measure a block-cipher
 * parameter before any context exists.
 */
#include "pkcs11/ops/algo.h"

#include "pkcs11/objects/object.h"
#include "protocol/algorithms.h"

#include <array>

namespace halvesta::pkcs11 {

namespace {

namespace alg = protocol::alg;
using cat = algo_category;

// hash_length is nonzero only on rows that hash, and block_size only on the DES, triple-DES and
// AES rows, which are also the only block_cipher rows.
struct algo_row {
    CK_MECHANISM_TYPE mechanism;
    uint32_t algorithm;
    uint32_t hash_length;
    uint32_t block_size;
    bool padding;
    algo_category category;
};

// A mechanism with no row keeps pkcs11_algo's defaults: identifier 0, every size 0, no padding,
// category other. Lookup stops at the first match, so a repeated mechanism would never reach its
// later row.
constexpr std::array<algo_row, 57> rows = {{
    {CKM_MD5_RSA_PKCS, alg::md5, 16, 0, false, cat::md5_or_pss},
    {CKM_MD5, alg::md5, 16, 0, false, cat::md5_or_pss},
    {CKM_MD5_HMAC, alg::md5, 16, 0, false, cat::md5_or_pss},
    {CKM_MD5_KEY_DERIVATION, alg::md5, 16, 0, false, cat::md5_or_pss},
    {CKM_SHA1_RSA_PKCS, alg::sha1, 20, 0, false, cat::digest},
    {CKM_SHA1_RSA_X9_31, alg::sha1, 20, 0, false, cat::digest},
    {CKM_SHA_1, alg::sha1, 20, 0, false, cat::digest},
    {CKM_SHA_1_HMAC, alg::sha1, 20, 0, false, cat::digest},
    {CKM_SHA1_KEY_DERIVATION, alg::sha1, 20, 0, false, cat::digest},
    {CKM_ECDSA_SHA1, alg::sha1, 20, 0, false, cat::digest},
    {CKM_RSA_PKCS_PSS, alg::sha1, 20, 0, false, cat::md5_or_pss},
    {CKM_SHA1_RSA_PKCS_PSS, alg::sha1, 20, 0, false, cat::md5_or_pss},
    {CKM_SHA224_RSA_PKCS, alg::sha224, 28, 0, false, cat::digest},
    {CKM_SHA224, alg::sha224, 28, 0, false, cat::digest},
    {CKM_SHA224_RSA_PKCS_PSS, alg::sha224, 28, 0, false, cat::md5_or_pss},
    {CKM_SHA256_RSA_PKCS, alg::sha256, 32, 0, false, cat::digest},
    {CKM_SHA256, alg::sha256, 32, 0, false, cat::digest},
    {CKM_SHA256_HMAC, alg::sha256, 32, 0, false, cat::digest},
    {CKM_SHA256_KEY_DERIVATION, alg::sha256, 32, 0, false, cat::digest},
    {CKM_ECDSA_SHA256, alg::sha256, 32, 0, false, cat::digest},
    {CKM_SHA256_RSA_PKCS_PSS, alg::sha256, 32, 0, false, cat::md5_or_pss},
    {CKM_SHA384_RSA_PKCS, alg::sha384, 48, 0, false, cat::digest},
    {CKM_SHA384, alg::sha384, 48, 0, false, cat::digest},
    {CKM_SHA384_KEY_DERIVATION, alg::sha384, 48, 0, false, cat::digest},
    {CKM_ECDSA_SHA384, alg::sha384, 48, 0, false, cat::digest},
    {CKM_SHA384_RSA_PKCS_PSS, alg::sha384, 48, 0, false, cat::md5_or_pss},
    {CKM_SHA512_RSA_PKCS, alg::sha512, 64, 0, false, cat::digest},
    {CKM_SHA512, alg::sha512, 64, 0, false, cat::digest},
    {CKM_SHA512_HMAC, alg::sha512, 64, 0, false, cat::digest},
    {CKM_SHA512_KEY_DERIVATION, alg::sha512, 64, 0, false, cat::digest},
    {CKM_ECDSA_SHA512, alg::sha512, 64, 0, false, cat::digest},
    {CKM_SHA512_RSA_PKCS_PSS, alg::sha512, 64, 0, false, cat::md5_or_pss},
    {CKM_SHA512_224, alg::sha512_224, 28, 0, false, cat::digest},
    {CKM_SHA512_256, alg::sha512_256, 32, 0, false, cat::digest},
    {CKM_DES_KEY_GEN, alg::des, 0, 8, false, cat::block_cipher},
    {CKM_DES_ECB, alg::des, 0, 8, false, cat::block_cipher},
    {CKM_DES_CBC, alg::des, 0, 8, false, cat::block_cipher},
    {CKM_DES_CBC_PAD, alg::des, 0, 8, true, cat::block_cipher},
    {CKM_DES3_KEY_GEN, alg::des3_ecb, 0, 8, false, cat::block_cipher},
    {CKM_DES3_ECB, alg::des3_ecb, 0, 8, false, cat::block_cipher},
    {CKM_DES3_CBC, alg::des3_cbc, 0, 8, false, cat::block_cipher},
    {CKM_DES3_CBC_PAD, alg::des3_cbc, 0, 8, true, cat::block_cipher},
    {CKM_AES_KEY_GEN, alg::aes128_ecb, 0, 16, false, cat::block_cipher},
    {CKM_AES_ECB, alg::aes128_ecb, 0, 16, false, cat::block_cipher},
    {CKM_AES_CBC, alg::aes128_cbc, 0, 16, false, cat::block_cipher},
    {CKM_AES_CBC_PAD, alg::aes128_cbc, 0, 16, true, cat::block_cipher},
    // The SHA-224 HMAC and SHA-384 HMAC rows let the digest families serve them alike.
    {CKM_SHA224_HMAC, alg::sha224, 28, 0, false, cat::digest},
    {CKM_SHA384_HMAC, alg::sha384, 48, 0, false, cat::digest},
    // Mechanisms without an identifier of their own.
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0, 0, false, cat::other},
    {CKM_RSA_PKCS, 0, 0, 0, false, cat::other},
    {CKM_RSA_X_509, 0, 0, 0, false, cat::other},
    {CKM_RSA_PKCS_OAEP, 0, 0, 0, false, cat::other},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, 0, 0, 0, false, cat::other},
    {CKM_RSA_X9_31, 0, 0, 0, false, cat::other},
    {CKM_EC_KEY_PAIR_GEN, 0, 0, 0, false, cat::other},
    {CKM_ECDSA, 0, 0, 0, false, cat::other},
    {CKM_GENERIC_SECRET_KEY_GEN, 0, 0, 0, false, cat::other},
}};

// Mechanisms whose parameter is not looked at before the context is made: the RSA and RC2
// ones, RC4.
bool parameter_unchecked(CK_MECHANISM_TYPE m) {
    // Relies on the numeric order of the CKM_ constants: every value up to CKM_RC2_CBC passes,
    // which takes in the low-numbered RSA mechanisms along with the RC2 ones, while
    // CKM_RC2_CBC_PAD, CKM_RC4_KEY_GEN and CKM_RC4 lie above it and are named one by one.
    return m <= CKM_RC2_CBC || m == CKM_RC2_CBC_PAD || m == CKM_RC4_KEY_GEN || m == CKM_RC4;
}

}  // namespace

// First matching row wins; without a match the loop ends with every field still at its default.
pkcs11_algo pkcs11_algo::of(CK_MECHANISM_TYPE mechanism, const pkcs11_object* key) {
    pkcs11_algo a;
    for (const algo_row& r : rows) {
        if (r.mechanism != mechanism) continue;
        a.algorithm = r.algorithm;
        a.hash_length = r.hash_length;
        a.block_size = r.block_size;
        a.padding = r.padding;
        a.category = r.category;
        break;
    }
    // Key length starts as the block size. For example, CKM_AES_CBC with no key gives 16, and a
    // key whose CKA_VALUE_LEN is 32 replaces it with 32. A mechanism with no block size and a key
    // without CKA_VALUE_LEN gives 0.
    a.key_length = a.block_size;
    if (key != nullptr) {
        if (std::optional<CK_ULONG> len = key->attributes().ulong_value(CKA_VALUE_LEN))
            a.key_length = static_cast<uint32_t>(*len);
    }
    return a;
}

CK_RV check_mechanism_parameter(const CK_MECHANISM& mechanism) {
    // These mechanisms pass without a table lookup, whatever parameter they carry.
    if (parameter_unchecked(mechanism.mechanism)) return CKR_OK;
    const pkcs11_algo a = pkcs11_algo::of(mechanism.mechanism);
    // A null parameter passes whatever ulParameterLen says, and so does any mechanism outside
    // block_cipher; only a non-null block-cipher parameter is measured.
    if (a.category != algo_category::block_cipher || mechanism.pParameter == nullptr)
        return CKR_OK;
    // Example: CKM_DES3_CBC with an 8-byte parameter passes, but with 16 bytes it returns
    // CKR_MECHANISM_PARAM_INVALID. The ECB and KEY_GEN rows carry a block size too, so a non-null
    // parameter given to them must also be exactly 8 or 16 bytes.
    return mechanism.ulParameterLen == a.block_size ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

}  // namespace halvesta::pkcs11
