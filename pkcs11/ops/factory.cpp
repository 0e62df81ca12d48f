/*
 * Maps each supported mechanism to a context maker, a required key type and a set of rule bits
 * held in one fixed table. make_context finds the row by a linear search and applies the rules in
 * a fixed order: session-key refusal, the restricted-mode check, redirection to the token cipher,
 * and then the key-type check or assignment. Restricted mode is read again from the token's
 * settings data item each time a restricted row is used, so a change on the token takes effect on
 * the next context made.
 */
#include "pkcs11/ops/factory.h"

#include "pkcs11/device_result.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/ops/ecdsa/ecdsa_ctx.h"
#include "pkcs11/ops/soft/makers.h"
#include "pkcs11/ops/token_cipher.h"
#include "pkcs11/ops/rsa/rsa_ctx.h"
#include "pkcs11/slots/token.h"
#include "protocol/getdata.h"
#include "vexaapi/vexaapi.h"

#include <array>

namespace halvesta::pkcs11 {

namespace {

// The families that have landed. A mechanism without a row gets no context.
constexpr std::array<factory_row, 61> rows = {{
    {CKM_RSA_PKCS_KEY_PAIR_GEN, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_RSA_PKCS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_RSA_X_509, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_MD5_RSA_PKCS, make_rsa_ctx, CKK_RSA, rule_restricted},
    {CKM_SHA1_RSA_PKCS, make_rsa_ctx, CKK_RSA, rule_restricted},
    {CKM_RSA_PKCS_OAEP, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_RSA_X9_31, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA1_RSA_X9_31, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_RSA_PKCS_PSS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA1_RSA_PKCS_PSS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA256_RSA_PKCS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA384_RSA_PKCS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA512_RSA_PKCS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA256_RSA_PKCS_PSS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA384_RSA_PKCS_PSS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA512_RSA_PKCS_PSS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA224_RSA_PKCS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_SHA224_RSA_PKCS_PSS, make_rsa_ctx, CKK_RSA, rule_none},
    {CKM_EC_KEY_PAIR_GEN, make_ecdsa_ctx, CKK_EC, rule_none},
    {CKM_ECDSA, make_ecdsa_ctx, CKK_EC, rule_none},
    {CKM_ECDSA_SHA1, make_ecdsa_ctx, CKK_EC, rule_none},
    {CKM_ECDSA_SHA256, make_ecdsa_ctx, CKK_EC, rule_none},
    {CKM_ECDSA_SHA384, make_ecdsa_ctx, CKK_EC, rule_none},
    {CKM_ECDSA_SHA512, make_ecdsa_ctx, CKK_EC, rule_none},
    // Software digests, HMACs and digest key derivations.
    {CKM_MD5, make_soft_hash_ctx, any_key_type, rule_restricted},
    {CKM_MD5_HMAC, make_soft_hash_ctx, any_key_type, rule_restricted},
    {CKM_SHA_1, make_soft_hash_ctx, any_key_type, rule_restricted},
    {CKM_SHA_1_HMAC, make_soft_hash_ctx, any_key_type, rule_restricted},
    {CKM_MD5_KEY_DERIVATION, make_soft_hash_ctx, any_key_type, rule_restricted},
    {CKM_SHA1_KEY_DERIVATION, make_soft_hash_ctx, any_key_type, rule_restricted},
    {CKM_SHA256, make_soft_hash_ctx, any_key_type, rule_none},
    {CKM_SHA256_HMAC, make_soft_hash_ctx, any_key_type, rule_none},
    {CKM_SHA384, make_soft_hash_ctx, any_key_type, rule_none},
    {CKM_SHA384_HMAC, make_soft_hash_ctx, any_key_type, rule_none},
    {CKM_SHA512, make_soft_hash_ctx, any_key_type, rule_none},
    {CKM_SHA512_HMAC, make_soft_hash_ctx, any_key_type, rule_none},
    {CKM_SHA256_KEY_DERIVATION, make_soft_hash_ctx, any_key_type, rule_none},
    {CKM_SHA512_KEY_DERIVATION, make_soft_hash_ctx, any_key_type, rule_none},
    {CKM_SHA224, make_soft_sha2_hash_ctx, any_key_type, rule_none},
    {CKM_SHA512_224, make_soft_sha2_hash_ctx, any_key_type, rule_none},
    {CKM_SHA512_256, make_soft_sha2_hash_ctx, any_key_type, rule_none},
    // Software secret-key ciphers; a generic secret key given to AES or triple-DES goes to
    // the token's own cipher instead.
    {CKM_DES_KEY_GEN, make_soft_des_ctx, CKK_DES, rule_restricted},
    {CKM_DES_ECB, make_soft_des_ctx, CKK_DES, rule_restricted},
    {CKM_DES_CBC, make_soft_des_ctx, CKK_DES, rule_restricted},
    {CKM_DES_CBC_PAD, make_soft_des_ctx, CKK_DES, rule_restricted},
    {CKM_DES3_KEY_GEN, make_soft_des3_ctx, CKK_DES3, rule_restricted},
    {CKM_DES3_ECB, make_soft_des3_ctx, CKK_DES3, rule_restricted | rule_token_secret},
    {CKM_DES3_CBC, make_soft_des3_ctx, CKK_DES3, rule_restricted | rule_token_secret},
    {CKM_DES3_CBC_PAD, make_soft_des3_ctx, CKK_DES3, rule_restricted | rule_token_secret},
    {CKM_AES_KEY_GEN, make_soft_aes_ctx, CKK_AES, rule_none},
    {CKM_AES_ECB, make_soft_aes_ctx, CKK_AES, rule_token_secret},
    {CKM_AES_CBC, make_soft_aes_ctx, CKK_AES, rule_token_secret},
    {CKM_AES_CBC_PAD, make_soft_aes_ctx, CKK_AES, rule_token_secret},
    {CKM_RC2_KEY_GEN, make_soft_rc2_ctx, CKK_RC2, rule_session_key},
    {CKM_RC2_ECB, make_soft_rc2_ctx, CKK_RC2, rule_session_key},
    {CKM_RC2_CBC, make_soft_rc2_ctx, CKK_RC2, rule_session_key},
    {CKM_RC2_CBC_PAD, make_soft_rc2_ctx, CKK_RC2, rule_session_key},
    {CKM_RC4_KEY_GEN, make_soft_rc4_ctx, CKK_RC4, rule_session_key},
    {CKM_RC4, make_soft_rc4_ctx, CKK_RC4, rule_session_key},
    // The token's own symmetric cipher: keys generated and kept inside the token.
    {CKM_GENERIC_SECRET_KEY_GEN, make_token_cipher_ctx, CKK_GENERIC_SECRET, rule_none},
}};

}  // namespace

// A span over the static table, valid for the whole program; its order is the order of the rows
// above.
std::span<const factory_row> factory_table() {
    return rows;
}

// The first row with a matching mechanism wins, so if a mechanism were listed twice, the later row
// would never be used.
const factory_row* factory_row_of(CK_MECHANISM_TYPE mechanism) {
    for (const factory_row& r : factory_table()) {
        if (r.mechanism == mechanism) return &r;
    }
    return nullptr;
}

CK_RV read_restricted_mode(pkcs11_token& token, bool& restricted) {
    // Starting at true means every failure path that returns without reading the data leaves the
    // mechanism refused.
    restricted = true;
    uint32_t rc = token.connect();
    std::array<uint8_t, protocol::settings_block::size> data{};
    // `length` goes in as the buffer's capacity and comes back as the number of bytes the token
    // returned.
    auto length = static_cast<uint32_t>(data.size());
    if (rc == 0) {
        rc = vexaapi::vexaapi_get_data(token.device(),
                                       static_cast<uint16_t>(protocol::settings_block::tag),
                                       data.data(), &length);
    }
    if (rc != 0) {
        // Only a removed card is reported; any other connect or read failure returns CKR_OK with
        // `restricted` still true, so make_context answers CKR_MECHANISM_INVALID.
        if (classify(rc).kind == result_class::card_removed) return CKR_DEVICE_REMOVED;
        return CKR_OK;
    }
    // Only a first byte of exactly 1 means restricted; a successful read that returns no bytes or
    // any other first byte means unrestricted.
    restricted = length >= 1 && data[0] == 1;
    return CKR_OK;
}

CK_RV make_context(const CK_MECHANISM& mechanism, pkcs11_object* key, pkcs11_token& token,
                   std::unique_ptr<pkcs11_key_ctx>& out) {
    // Cleared first, so every failing return leaves `out` empty rather than holding an older
    // context.
    out.reset();
    const factory_row* row = factory_row_of(mechanism.mechanism);
    if (row == nullptr) return CKR_MECHANISM_INVALID;
    // A missing key passes this rule; only a key that is a token object is refused, for example an
    // RC4 key stored on the token.
    if ((row->rules & rule_session_key) != 0 && key != nullptr && key->is_token())
        return CKR_MECHANISM_INVALID;
    if ((row->rules & rule_restricted) != 0) {
        bool restricted = true;
        // The token is read for every restricted mechanism, so a removed card gives
        // CKR_DEVICE_REMOVED here before any context is made.
        if (CK_RV rv = read_restricted_mode(token, restricted); rv != CKR_OK) return rv;
        if (restricted) return CKR_MECHANISM_INVALID;
    }
    // Checked before the key type, so a key that token_cipher_key accepts is handed to the token
    // cipher even though its CKA_KEY_TYPE differs from the row's, and it is never given the row's
    // type.
    if ((row->rules & rule_token_secret) != 0 && token_cipher_key(key)) {
        out = make_token_cipher_ctx(ctx_args{mechanism, key, token});
        return out != nullptr ? CKR_OK : CKR_HOST_MEMORY;
    }
    // Example: CKM_AES_CBC with a CKK_DES key gives CKR_KEY_TYPE_INCONSISTENT. A key with no
    // CKA_KEY_TYPE is given CKK_AES, and this happens only after every refusal above.
    if (key != nullptr && row->key_type != any_key_type) {
        const std::optional<CK_ULONG> type = key->attributes().ulong_value(CKA_KEY_TYPE);
        if (type.has_value() && *type != row->key_type) return CKR_KEY_TYPE_INCONSISTENT;
        if (!type.has_value()) key->attributes().set_ulong(CKA_KEY_TYPE, row->key_type);
    }
    // A maker that returns nullptr is reported as CKR_HOST_MEMORY.
    out = row->make(ctx_args{mechanism, key, token});
    return out != nullptr ? CKR_OK : CKR_HOST_MEMORY;
}

}  // namespace halvesta::pkcs11
