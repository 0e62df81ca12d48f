/*
 * Holds the fixed mechanism rows every token advertises and builds each token's mechanism list
 * from them. The 48-row table comes first and the 13 further rows follow it, and the constructor
 * appends them in that order, so list order is advertising order. get_list and get_info answer
 * from that list. find returns the first record of a type, so a type placed in both arrays would
 * report only its table row.
 */
#include "pkcs11/slots/mechanism.h"

#include <memory>

namespace halvesta::pkcs11 {

namespace {

// CKF_HW marks work the token does; rows for work done on the host, such as soft_cipher and the
// RC2 and RC4 key generation, leave it out.
constexpr CK_FLAGS hw = CKF_HW;
constexpr CK_FLAGS rsa_all = hw | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS sign_verify = hw | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS cipher_wrap = hw | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS pair_gen = hw | CKF_GENERATE_KEY_PAIR;
constexpr CK_FLAGS key_gen = hw | CKF_GENERATE;
constexpr CK_FLAGS digest = hw | CKF_DIGEST;
constexpr CK_FLAGS derive = hw | CKF_DERIVE;
constexpr CK_FLAGS soft_cipher = CKF_ENCRYPT | CKF_DECRYPT;

// The order is part of the interface: applications see the list as it stands here.
constexpr std::array<mechanism_row, 48> table = {{
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, pair_gen},
    {CKM_RSA_PKCS, 1024, 2048, rsa_all | CKF_WRAP | CKF_UNWRAP},
    {CKM_RSA_X_509, 1024, 2048, rsa_all},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, sign_verify},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, 1024, 2048, pair_gen},
    {CKM_RSA_X9_31, 1024, 2048, sign_verify},
    {CKM_SHA1_RSA_X9_31, 1024, 2048, sign_verify},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, sign_verify},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, sign_verify},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, sign_verify},
    {CKM_MD5_RSA_PKCS, 1024, 2048, sign_verify},
    {CKM_MD5, 128, 128, digest},
    {CKM_SHA_1, 160, 160, digest},
    {CKM_SHA256, 256, 256, digest},
    {CKM_SHA512, 512, 512, digest},
    {CKM_DES_KEY_GEN, 64, 64, key_gen},
    {CKM_DES_ECB, 64, 64, cipher_wrap},
    {CKM_DES_CBC, 64, 64, cipher_wrap},
    {CKM_DES_CBC_PAD, 64, 64, cipher_wrap},
    {CKM_DES3_KEY_GEN, 192, 192, key_gen},
    {CKM_DES3_ECB, 192, 192, cipher_wrap},
    {CKM_DES3_CBC, 192, 192, cipher_wrap},
    {CKM_DES3_CBC_PAD, 192, 192, cipher_wrap},
    {CKM_AES_KEY_GEN, 16, 32, key_gen},
    {CKM_AES_ECB, 16, 32, cipher_wrap},
    {CKM_AES_CBC, 16, 32, cipher_wrap},
    {CKM_AES_CBC_PAD, 16, 32, cipher_wrap},
    {CKM_RC2_KEY_GEN, 8, 1024, CKF_GENERATE},
    {CKM_RC2_ECB, 1, 1024, soft_cipher},
    {CKM_RC2_CBC, 1, 1024, soft_cipher},
    {CKM_RC4_KEY_GEN, 8, 2048, CKF_GENERATE},
    {CKM_RC4, 8, 2048, soft_cipher},
    {CKM_MD5_KEY_DERIVATION, 128, 128, derive},
    {CKM_SHA1_KEY_DERIVATION, 160, 160, derive},
    {CKM_SHA256_KEY_DERIVATION, 256, 256, derive},
    {CKM_SHA512_KEY_DERIVATION, 512, 512, derive},
    {CKM_MD5_HMAC, 0, 0, sign_verify},
    {CKM_SHA_1_HMAC, 0, 0, sign_verify},
    {CKM_SHA256_HMAC, 0, 0, sign_verify},
    {CKM_SHA384_HMAC, 0, 0, sign_verify},
    {CKM_SHA512_HMAC, 0, 0, sign_verify},
    {CKM_GENERIC_SECRET_KEY_GEN, 256, 256, key_gen},  // bits: the token's 32-byte secret only
    {CKM_EC_KEY_PAIR_GEN, 256, 521, pair_gen},
    {CKM_ECDSA, 256, 521, sign_verify},
    {CKM_ECDSA_SHA1, 256, 521, sign_verify},
    {CKM_ECDSA_SHA256, 256, 521, sign_verify},
    {CKM_ECDSA_SHA384, 256, 521, sign_verify},
    {CKM_ECDSA_SHA512, 256, 521, sign_verify},
}};

// Mechanisms the module serves beyond the table, advertised after it so that the list keeps
// its order and tells the whole truth. Work done on the host has no CKF_HW.
constexpr std::array<mechanism_row, 13> served_beyond = {{
    {CKM_RSA_PKCS_OAEP, 1024, 2048, hw | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP},
    {CKM_RSA_PKCS_PSS, 1024, 2048, sign_verify},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 2048, sign_verify},
    {CKM_SHA224_RSA_PKCS_PSS, 1024, 2048, sign_verify},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 2048, sign_verify},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 2048, sign_verify},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 2048, sign_verify},
    {CKM_SHA224_RSA_PKCS, 1024, 2048, sign_verify},
    {CKM_SHA224, 224, 224, CKF_DIGEST},
    {CKM_SHA384, 384, 384, CKF_DIGEST},
    {CKM_SHA512_224, 224, 224, CKF_DIGEST},
    {CKM_SHA512_256, 256, 256, CKF_DIGEST},
    {CKM_RC2_CBC_PAD, 1, 1024, soft_cipher},
}};

}  // namespace

// A view over the static array, valid for the life of the program. Key sizes follow each
// mechanism's PKCS#11 unit: bits for RSA and EC (1024 to 2048, 256 to 521), bytes for AES (16 to
// 32).
std::span<const mechanism_row> mechanism_table() {
    return table;
}

// Same lifetime as the table view; these rows are appended after the table's 48.
std::span<const mechanism_row> mechanisms_beyond_table() {
    return served_beyond;
}

// Both arrays are walked in one loop over two spans, table first, so the list holds 61 heap
// records owned by list_.
pkcs11_mechanism_mgr::pkcs11_mechanism_mgr() {
    for (const auto& rows :
         {std::span<const mechanism_row>(table), std::span<const mechanism_row>(served_beyond)}) {
        for (const mechanism_row& row : rows) {
            list_.append(
                std::make_unique<pkcs11_mechanism>(row.type, row.min_key, row.max_key, row.flags));
        }
    }
}

pkcs11_mechanism_mgr::~pkcs11_mechanism_mgr() = default;

const pkcs11_mechanism* pkcs11_mechanism_mgr::find(CK_MECHANISM_TYPE type) const {
    return list_.find_if([type](const pkcs11_mechanism& m) { return m.type() == type; });
}

// Follows the two-call size convention of PKCS#11: with out null only the total is stored. count
// is read without a check here; get_mechanism_list rejects a null one before calling.
CK_RV pkcs11_mechanism_mgr::get_list(CK_MECHANISM_TYPE_PTR out, CK_ULONG_PTR count) const {
    const auto n = static_cast<CK_ULONG>(list_.size());
    if (out == nullptr) {
        *count = n;
        return CKR_OK;
    }
    // The capacity is read before *count is overwritten with the total, so a short buffer still
    // learns the size it needs. E.g. *count 40 against 61 records stores 61 and returns
    // CKR_BUFFER_TOO_SMALL with nothing written.
    const bool fits = *count >= n;
    *count = n;
    if (!fits) return CKR_BUFFER_TOO_SMALL;
    // Writes one type per record in list order, advancing the caller's pointer each time.
    list_.for_each([&out](const pkcs11_mechanism& m) { *out++ = m.type(); });
    return CKR_OK;
}

// On an unknown type, info is left untouched. get_mechanism_info rejects a null info before this
// runs.
CK_RV pkcs11_mechanism_mgr::get_info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) const {
    const pkcs11_mechanism* m = find(type);
    if (m == nullptr) return CKR_MECHANISM_INVALID;
    info->ulMinKeySize = m->min_key_size();
    info->ulMaxKeySize = m->max_key_size();
    info->flags = m->flags();
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
