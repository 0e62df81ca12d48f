/*
 * Keeps one table of the operations each supported mechanism serves, as a bit mask per mechanism,
 * and answers lookups on it. mechanism_serves scans the rows for the mechanism and tests the
 * single bit that bit_of gives for the operation kind. mechanism_kinds_table hands out the same
 * rows read-only.
 */
#include "pkcs11/ops/mechanism_kinds.h"

#include <array>

namespace halvesta::pkcs11 {

namespace {

// The masks combine kind_bits: a cipher row serves encryption and decryption, and a signature row
// serves signing and verification.
constexpr uint8_t cipher = serves_encrypt | serves_decrypt;
constexpr uint8_t signature = serves_sign | serves_verify;
// A plain digest also signs: the HMAC of that digest.
constexpr uint8_t digest = serves_digest | signature;

// The array length must equal the number of rows listed, 48 here, whenever rows are added or
// removed. Each mechanism appears once, and a lookup stops at its first row.
constexpr std::array<mechanism_kinds_row, 48> rows = {{
    // RSA: PKCS #1 v1.5 and raw blocks serve all four key operations; OAEP only ciphers; the
    // others only sign and verify.
    {CKM_RSA_PKCS, cipher | signature},
    {CKM_RSA_X_509, cipher | signature},
    {CKM_RSA_PKCS_OAEP, cipher},
    {CKM_MD5_RSA_PKCS, signature},
    {CKM_SHA1_RSA_PKCS, signature},
    {CKM_SHA224_RSA_PKCS, signature},
    {CKM_SHA256_RSA_PKCS, signature},
    {CKM_SHA384_RSA_PKCS, signature},
    {CKM_SHA512_RSA_PKCS, signature},
    {CKM_RSA_PKCS_PSS, signature},
    {CKM_SHA1_RSA_PKCS_PSS, signature},
    {CKM_SHA224_RSA_PKCS_PSS, signature},
    {CKM_SHA256_RSA_PKCS_PSS, signature},
    {CKM_SHA384_RSA_PKCS_PSS, signature},
    {CKM_SHA512_RSA_PKCS_PSS, signature},
    {CKM_RSA_X9_31, signature},
    {CKM_SHA1_RSA_X9_31, signature},
    // ECDSA.
    {CKM_ECDSA, signature},
    {CKM_ECDSA_SHA1, signature},
    {CKM_ECDSA_SHA256, signature},
    {CKM_ECDSA_SHA384, signature},
    {CKM_ECDSA_SHA512, signature},
    // Digests and HMACs.
    {CKM_MD5, digest},
    {CKM_SHA_1, digest},
    {CKM_SHA224, digest},
    {CKM_SHA256, digest},
    {CKM_SHA384, digest},
    {CKM_SHA512, digest},
    {CKM_SHA512_224, digest},
    {CKM_SHA512_256, digest},
    {CKM_MD5_HMAC, signature},
    {CKM_SHA_1_HMAC, signature},
    {CKM_SHA256_HMAC, signature},
    {CKM_SHA384_HMAC, signature},
    {CKM_SHA512_HMAC, signature},
    // Secret-key ciphers, on the host or the token.
    {CKM_DES_ECB, cipher},
    {CKM_DES_CBC, cipher},
    {CKM_DES_CBC_PAD, cipher},
    {CKM_DES3_ECB, cipher},
    {CKM_DES3_CBC, cipher},
    {CKM_DES3_CBC_PAD, cipher},
    {CKM_AES_ECB, cipher},
    {CKM_AES_CBC, cipher},
    {CKM_AES_CBC_PAD, cipher},
    {CKM_RC2_ECB, cipher},
    {CKM_RC2_CBC, cipher},
    {CKM_RC2_CBC_PAD, cipher},
    {CKM_RC4, cipher},
}};

// op_kind::none maps to 0, so mechanism_serves is false for it whatever the row holds.
uint8_t bit_of(op_kind kind) {
    switch (kind) {
        case op_kind::encrypt: return serves_encrypt;
        case op_kind::decrypt: return serves_decrypt;
        case op_kind::digest: return serves_digest;
        case op_kind::sign: return serves_sign;
        case op_kind::verify: return serves_verify;
        case op_kind::none: break;
    }
    return 0;
}

}  // namespace

std::span<const mechanism_kinds_row> mechanism_kinds_table() {
    return rows;
}

// A linear scan. A mechanism missing from the table, such as a key-pair generation one, gives
// false. So does a row whose mask lacks the kind's bit: CKM_RSA_PKCS_OAEP with op_kind::sign is
// false.
bool mechanism_serves(CK_MECHANISM_TYPE mechanism, op_kind kind) {
    for (const mechanism_kinds_row& r : rows) {
        if (r.mechanism == mechanism) return (r.kinds & bit_of(kind)) != 0;
    }
    return false;
}

}  // namespace halvesta::pkcs11
