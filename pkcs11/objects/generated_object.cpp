/*
 * Builds the object of a key generation or unwrapping from the application's template before any
 * key exists. For generation, a table maps each known mechanism to its key type and whether it
 * makes a pair; the key type is fixed on the object and given to the class's generation rules,
 * then the generation markers are set. An unknown mechanism sets no key type. Unwrapping takes the
 * key type and class from the template itself, checks the unwrap rules and marks the key as not
 * made on the token; each function hands the object over through out only on CKR_OK.
 */
#include "pkcs11/objects/generated_object.h"

#include "pkcs11/objects/attribute_rules.h"
#include "pkcs11/objects/attributes.h"
#include "pkcs11/objects/object.h"

#include <optional>
#include <vector>

namespace halvesta::pkcs11 {

namespace {

struct generation_row {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE key_type;
    bool pair;  // key pair: the key type is set; secret key: a template may only repeat it
};

// Searched in order by generation_of; a mechanism missing from the table gets no row.
constexpr generation_row generations[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, true},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, CKK_RSA, true},
    {CKM_EC_KEY_PAIR_GEN, CKK_EC, true},
    {CKM_RC2_KEY_GEN, CKK_RC2, false},
    {CKM_RC4_KEY_GEN, CKK_RC4, false},
    {CKM_DES_KEY_GEN, CKK_DES, false},
    {CKM_DES3_KEY_GEN, CKK_DES3, false},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, false},
    {CKM_AES_KEY_GEN, CKK_AES, false},
};

std::optional<generation_row> generation_of(CK_MECHANISM_TYPE mechanism) {
    for (const generation_row& row : generations) {
        if (row.mechanism == mechanism) return row;
    }
    return std::nullopt;
}

// EC keys neither encrypt nor wrap.
constexpr CK_ATTRIBUTE_TYPE ec_cleared[] = {CKA_DECRYPT, CKA_ENCRYPT, CKA_WRAP, CKA_UNWRAP};

}  // namespace

CK_RV make_generated_object(access_level level, CK_SESSION_HANDLE creator, CK_OBJECT_CLASS cls,
                            std::span<const CK_ATTRIBUTE> tmpl, CK_MECHANISM_TYPE mechanism,
                            std::unique_ptr<pkcs11_object>& out) {
    std::unique_ptr<pkcs11_object> object = pkcs11_object::create(cls, tmpl, creator);
    if (object == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    // A generation makes the class its mechanism makes: a template may not name another.
    if (object->object_class() != cls) return CKR_TEMPLATE_INCONSISTENT;
    if (!access_allows(static_cast<int>(level), object->kind())) return CKR_SESSION_READ_ONLY;
    pkcs11_attribute_mgr& attrs = object->attributes();

    // The rules see the key type the mechanism gives.
    std::vector<CK_ATTRIBUTE> checked(tmpl.begin(), tmpl.end());
    CK_KEY_TYPE key_type = 0;
    if (const std::optional<generation_row> row = generation_of(mechanism)) {
        key_type = row->key_type;
        if (row->pair) {
            attrs.set_ulong(CKA_KEY_TYPE, key_type);
            if (key_type == CKK_EC) {
                for (CK_ATTRIBUTE_TYPE t : ec_cleared) attrs.set_bool(t, false);
            }
            // The added entry points at the local key_type, which lives until check_generate
            // returns, so the pair rules see the mechanism's key type even when the template had
            // none.
            checked.push_back({CKA_KEY_TYPE, &key_type, sizeof key_type});
        } else {
            const std::optional<CK_ULONG> given = attrs.ulong_value(CKA_KEY_TYPE);
            // A secret key template may repeat the mechanism's key type but not name another, such
            // as CKK_DES under CKM_AES_KEY_GEN.
            if (given && *given != key_type) return CKR_TEMPLATE_INCONSISTENT;
            if (mechanism == CKM_GENERIC_SECRET_KEY_GEN && !attrs.has(CKA_VALUE_LEN))
                return CKR_TEMPLATE_INCOMPLETE;
            attrs.set_ulong(CKA_KEY_TYPE, key_type);
        }
    }
    if (CK_RV rv = object->verifier().check_generate(checked); rv != CKR_OK) return rv;

    attrs.set_ulong(CKA_KEY_GEN_MECHANISM, mechanism);
    attrs.set_bool(CKA_LOCAL, true);
    // Public keys get only CKA_LOCAL here; settle_derived_flags runs after these are set.
    if (object->object_class() != CKO_PUBLIC_KEY) {
        attrs.set_bool(CKA_ALWAYS_SENSITIVE, true);
        attrs.set_bool(CKA_NEVER_EXTRACTABLE, true);
    }
    settle_derived_flags(*object);
    out = std::move(object);
    return CKR_OK;
}

CK_RV make_unwrapped_object(access_level level, CK_SESSION_HANDLE creator,
                            std::span<const CK_ATTRIBUTE> tmpl,
                            std::unique_ptr<pkcs11_object>& out) {
    pkcs11_attribute_mgr given;
    given.set_all(tmpl);
    CK_KEY_TYPE key_type = not_stored;
    if (given.has(CKA_KEY_TYPE)) {
        // A CKA_KEY_TYPE that is present but not readable as a number gives not_stored, and so
        // CKR_TEMPLATE_INCOMPLETE.
        key_type = given.ulong_value(CKA_KEY_TYPE).value_or(not_stored);
    } else if (given.has(CKA_EC_PARAMS)) {
        key_type = CKK_EC;
    }
    if (key_type == not_stored) return CKR_TEMPLATE_INCOMPLETE;
    const CK_OBJECT_CLASS cls = given.ulong_value(CKA_CLASS).value_or(
        key_type == CKK_RSA ? CKO_PRIVATE_KEY : CKO_SECRET_KEY);

    std::unique_ptr<pkcs11_object> object = pkcs11_object::create(cls, tmpl, creator);
    if (object == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (!access_allows(static_cast<int>(level), object->kind())) return CKR_SESSION_READ_ONLY;
    // The unwrap rules see the template as given; the key type set below is not part of it.
    if (CK_RV rv = object->verifier().check_unwrap(tmpl); rv != CKR_OK) return rv;

    pkcs11_attribute_mgr& attrs = object->attributes();
    attrs.set_ulong(CKA_KEY_TYPE, key_type);
    attrs.set_ulong(CKA_KEY_GEN_MECHANISM, not_stored);
    for (CK_ATTRIBUTE_TYPE t : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        attrs.set_bool(t, false);
    // A key the application asked to keep inside stays so; the class's default (false) does not
    // count as asking.
    if (!given.has(CKA_EXTRACTABLE)) attrs.set_bool(CKA_EXTRACTABLE, true);
    out = std::move(object);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
