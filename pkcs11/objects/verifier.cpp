// Template rules by class, as tables: one row per rule, in the order the rules are checked.
// A check examines the template alone (an attribute list built from it); copy rules compare it
// with the object being copied.
#include "pkcs11/objects/verifier.h"

#include "pkcs11/objects/attributes.h"
#include "pkcs11/objects/object.h"

#include <algorithm>
#include <span>

namespace halvesta::pkcs11 {

namespace {

// The operation a row belongs to; check runs only the rows of the requested step.
enum class step { create, copy, generate, unwrap };
// Which key types a row applies to (EC keys have their own required attributes).
enum class keys { any, ec, not_ec };
// What a row checks. Copy rules read only one-byte values, so they never compare wider values.
enum class rule {
    requires_,         // missing: CKR_TEMPLATE_INCOMPLETE
    forbids,           // present with any value: CKR_TEMPLATE_INCONSISTENT
    forbids_true,      // present as a one-byte true value: CKR_TEMPLATE_INCONSISTENT
    same_as_source,    // copy: differs from the source object's one-byte value
    not_true_to_false, // copy: the source has it true, the template false
    not_false_to_true, // copy: the source has it false, the template true
};

// A row applies when its step matches and its key filter matches the template's key type.
struct rule_row {
    step when;
    keys applies;
    rule what;
    CK_ATTRIBUTE_TYPE type;
};

using S = step;
using K = keys;
using R = rule;

// Data objects have rows only for create, so copy, generation and unwrapping pass every check.
constexpr rule_row data_rules[] = {
    {S::create, K::any, R::forbids, CKA_LOCAL},
};

// Certificates: only three required attributes at create; the other steps have no rows and pass.
constexpr rule_row certificate_rules[] = {
    {S::create, K::any, R::requires_, CKA_CERTIFICATE_TYPE},
    {S::create, K::any, R::requires_, CKA_SUBJECT},
    {S::create, K::any, R::requires_, CKA_VALUE},
};

// Rows are checked in order and the first failure is returned. A create template that lacks
// CKA_MODULUS and holds CKA_LOCAL gives CKR_TEMPLATE_INCOMPLETE, because the requires_ rows come
// first. A template without CKA_KEY_TYPE counts as not EC, so it needs CKA_MODULUS and
// CKA_PUBLIC_EXPONENT.
constexpr rule_row public_key_rules[] = {
    {S::create, K::ec, R::requires_, CKA_EC_PARAMS},
    {S::create, K::ec, R::requires_, CKA_EC_POINT},
    {S::create, K::not_ec, R::requires_, CKA_MODULUS},
    {S::create, K::not_ec, R::requires_, CKA_PUBLIC_EXPONENT},
    {S::create, K::not_ec, R::forbids, CKA_MODULUS_BITS},
    {S::create, K::any, R::forbids, CKA_NEVER_EXTRACTABLE},
    {S::create, K::any, R::forbids, CKA_ALWAYS_SENSITIVE},
    {S::create, K::any, R::forbids, CKA_KEY_GEN_MECHANISM},
    {S::create, K::any, R::forbids, CKA_LOCAL},
    {S::create, K::any, R::forbids_true, CKA_TRUSTED},

    {S::copy, K::any, R::same_as_source, CKA_LOCAL},
    {S::copy, K::any, R::forbids_true, CKA_TRUSTED},
    {S::copy, K::any, R::same_as_source, CKA_NEVER_EXTRACTABLE},

    {S::generate, K::ec, R::forbids, CKA_EC_POINT},
    {S::generate, K::not_ec, R::requires_, CKA_MODULUS_BITS},
    {S::generate, K::any, R::forbids, CKA_LOCAL},
    {S::generate, K::any, R::forbids, CKA_NEVER_EXTRACTABLE},
    {S::generate, K::any, R::forbids, CKA_ALWAYS_SENSITIVE},
    {S::generate, K::any, R::forbids_true, CKA_TRUSTED},
    {S::generate, K::any, R::forbids, CKA_KEY_GEN_MECHANISM},

    {S::unwrap, K::any, R::requires_, CKA_KEY_TYPE},
    {S::unwrap, K::any, R::forbids, CKA_KEY_GEN_MECHANISM},
    {S::unwrap, K::any, R::forbids_true, CKA_TRUSTED},
    {S::unwrap, K::any, R::forbids, CKA_LOCAL},
};

// At generation and unwrapping, the template may not supply key material or the origin attributes;
// the copy rows compare the template with the source key.
constexpr rule_row private_key_rules[] = {
    {S::create, K::ec, R::requires_, CKA_EC_PARAMS},
    {S::create, K::ec, R::requires_, CKA_VALUE},
    {S::create, K::not_ec, R::requires_, CKA_MODULUS},
    {S::create, K::not_ec, R::requires_, CKA_PRIVATE_EXPONENT},
    {S::create, K::not_ec, R::requires_, CKA_PUBLIC_EXPONENT},
    {S::create, K::any, R::forbids, CKA_NEVER_EXTRACTABLE},
    {S::create, K::any, R::forbids, CKA_ALWAYS_SENSITIVE},
    {S::create, K::any, R::forbids, CKA_KEY_GEN_MECHANISM},
    {S::create, K::any, R::forbids, CKA_LOCAL},

    {S::copy, K::any, R::same_as_source, CKA_LOCAL},
    {S::copy, K::any, R::same_as_source, CKA_ALWAYS_SENSITIVE},
    {S::copy, K::any, R::not_true_to_false, CKA_SENSITIVE},
    {S::copy, K::any, R::not_false_to_true, CKA_EXTRACTABLE},

    {S::generate, K::ec, R::forbids, CKA_VALUE},
    {S::generate, K::not_ec, R::forbids, CKA_MODULUS},
    {S::generate, K::not_ec, R::forbids, CKA_PUBLIC_EXPONENT},
    {S::generate, K::not_ec, R::forbids, CKA_PRIVATE_EXPONENT},
    {S::generate, K::not_ec, R::forbids, CKA_PRIME_1},
    {S::generate, K::not_ec, R::forbids, CKA_PRIME_2},
    {S::generate, K::not_ec, R::forbids, CKA_EXPONENT_1},
    {S::generate, K::not_ec, R::forbids, CKA_EXPONENT_2},
    {S::generate, K::not_ec, R::forbids, CKA_COEFFICIENT},
    {S::generate, K::any, R::forbids, CKA_LOCAL},
    {S::generate, K::any, R::forbids, CKA_NEVER_EXTRACTABLE},
    {S::generate, K::any, R::forbids, CKA_ALWAYS_SENSITIVE},

    {S::unwrap, K::any, R::requires_, CKA_KEY_TYPE},
    {S::unwrap, K::ec, R::forbids, CKA_EC_PARAMS},
    {S::unwrap, K::ec, R::forbids, CKA_VALUE},
    {S::unwrap, K::not_ec, R::forbids, CKA_MODULUS},
    {S::unwrap, K::not_ec, R::forbids, CKA_PUBLIC_EXPONENT},
    {S::unwrap, K::not_ec, R::forbids, CKA_PRIVATE_EXPONENT},
    {S::unwrap, K::not_ec, R::forbids, CKA_PRIME_1},
    {S::unwrap, K::not_ec, R::forbids, CKA_PRIME_2},
    {S::unwrap, K::not_ec, R::forbids, CKA_EXPONENT_1},
    {S::unwrap, K::not_ec, R::forbids, CKA_EXPONENT_2},
    {S::unwrap, K::not_ec, R::forbids, CKA_COEFFICIENT},
    {S::unwrap, K::any, R::forbids, CKA_LOCAL},
    {S::unwrap, K::any, R::forbids, CKA_KEY_GEN_MECHANISM},
    {S::unwrap, K::any, R::forbids, CKA_NEVER_EXTRACTABLE},
    {S::unwrap, K::any, R::forbids, CKA_ALWAYS_SENSITIVE},
};

// Create needs the key's value and refuses CKA_VALUE_LEN beside it. Generation and unwrapping
// refuse CKA_VALUE.
constexpr rule_row secret_key_rules[] = {
    {S::create, K::any, R::requires_, CKA_KEY_TYPE},
    {S::create, K::any, R::requires_, CKA_VALUE},
    {S::create, K::any, R::forbids, CKA_VALUE_LEN},
    {S::create, K::any, R::forbids, CKA_LOCAL},
    {S::create, K::any, R::forbids, CKA_KEY_GEN_MECHANISM},
    {S::create, K::any, R::forbids, CKA_NEVER_EXTRACTABLE},
    {S::create, K::any, R::forbids, CKA_ALWAYS_SENSITIVE},
    {S::create, K::any, R::forbids_true, CKA_TRUSTED},

    {S::copy, K::any, R::same_as_source, CKA_LOCAL},
    {S::copy, K::any, R::same_as_source, CKA_ALWAYS_SENSITIVE},
    {S::copy, K::any, R::same_as_source, CKA_NEVER_EXTRACTABLE},
    {S::copy, K::any, R::forbids_true, CKA_TRUSTED},
    {S::copy, K::any, R::not_true_to_false, CKA_SENSITIVE},
    {S::copy, K::any, R::not_false_to_true, CKA_EXTRACTABLE},

    {S::generate, K::any, R::forbids, CKA_VALUE},
    {S::generate, K::any, R::forbids, CKA_LOCAL},
    {S::generate, K::any, R::forbids, CKA_KEY_GEN_MECHANISM},
    {S::generate, K::any, R::forbids, CKA_NEVER_EXTRACTABLE},
    {S::generate, K::any, R::forbids, CKA_ALWAYS_SENSITIVE},
    {S::generate, K::any, R::forbids_true, CKA_TRUSTED},

    {S::unwrap, K::any, R::requires_, CKA_KEY_TYPE},
    {S::unwrap, K::any, R::forbids, CKA_VALUE},
    {S::unwrap, K::any, R::forbids, CKA_LOCAL},
    {S::unwrap, K::any, R::forbids, CKA_KEY_GEN_MECHANISM},
    {S::unwrap, K::any, R::forbids, CKA_NEVER_EXTRACTABLE},
    {S::unwrap, K::any, R::forbids, CKA_ALWAYS_SENSITIVE},
    {S::unwrap, K::any, R::forbids_true, CKA_TRUSTED},
};

// What C_SetAttributeValue may change, by class.
constexpr CK_ATTRIBUTE_TYPE data_changeable[] = {CKA_LABEL, CKA_APPLICATION, CKA_VALUE};
// Certificates: CKA_VALUE, CKA_SUBJECT and CKA_CERTIFICATE_TYPE are not listed, so changeable
// refuses them.
constexpr CK_ATTRIBUTE_TYPE certificate_changeable[] = {CKA_LABEL, CKA_ISSUER, CKA_SERIAL_NUMBER,
                                                        CKA_ID};
// Public keys: changeable answers only whether a type is listed, not which new values are allowed.
constexpr CK_ATTRIBUTE_TYPE public_key_changeable[] = {
    CKA_LABEL,  CKA_TRUSTED,    CKA_SUBJECT,           CKA_ID,         CKA_ENCRYPT,
    CKA_WRAP,   CKA_VERIFY,     CKA_VERIFY_RECOVER,    CKA_DERIVE,     CKA_START_DATE,
    CKA_END_DATE, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
};
// Private keys: CKA_SENSITIVE and CKA_EXTRACTABLE are listed, and the direction of a change is not
// checked here.
constexpr CK_ATTRIBUTE_TYPE private_key_changeable[] = {
    CKA_LABEL, CKA_TRUSTED, CKA_EXTRACTABLE,  CKA_SUBJECT, CKA_ID,         CKA_SENSITIVE, CKA_DECRYPT,
    CKA_UNWRAP, CKA_SIGN,   CKA_SIGN_RECOVER, CKA_DERIVE,  CKA_START_DATE, CKA_END_DATE,
};
// Secret keys: like private keys, plus the public-side usages ENCRYPT, WRAP and VERIFY.
constexpr CK_ATTRIBUTE_TYPE secret_key_changeable[] = {
    CKA_LABEL,  CKA_TRUSTED, CKA_EXTRACTABLE, CKA_ID,     CKA_SENSITIVE,  CKA_ENCRYPT,  CKA_DECRYPT,
    CKA_WRAP,   CKA_UNWRAP,  CKA_SIGN,        CKA_VERIFY, CKA_DERIVE,     CKA_START_DATE,
    CKA_END_DATE,
};

// Spans over the namespace-scope constexpr arrays above. These arrays last for the whole program,
// so a copied table stays valid.
struct class_table {
    std::span<const rule_row> rules;
    std::span<const CK_ATTRIBUTE_TYPE> changeable;
};

// True only when CKA_KEY_TYPE is present and equals CKK_EC. A missing or different key type gives
// false.
bool is_ec(const pkcs11_attribute_mgr& tmpl) {
    return tmpl.ulong_value(CKA_KEY_TYPE) == std::optional<CK_ULONG>(CKK_EC);
}

// any always applies; otherwise the row's EC filter must equal the template's. For example, not_ec
// with ec false gives (false == false), which is true.
bool applies(keys k, bool ec) {
    return k == keys::any || (k == keys::ec) == ec;
}

// The source is used only by the copy rules. For other steps it is still the verifier's object,
// but no row of those steps reads it.
CK_RV check_row(const rule_row& row, const pkcs11_attribute_mgr& tmpl,
                const pkcs11_attribute_mgr& source) {
    switch (row.what) {
        case rule::requires_:
            return tmpl.has(row.type) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
        case rule::forbids:
            return tmpl.has(row.type) ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
        case rule::forbids_true:
            return tmpl.is_true(row.type) ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
        // Skipped when either side lacks the attribute or holds more than one byte. For example,
        // source CKA_LOCAL {1} against template {0} is inconsistent, while a template without
        // CKA_LOCAL passes.
        case rule::same_as_source: {
            const pkcs11_attribute* t = tmpl.find(row.type);
            const pkcs11_attribute* s = source.find(row.type);
            if (t == nullptr || s == nullptr || t->value.size() > 1 || s->value.size() > 1)
                return CKR_OK;
            return t->value == s->value ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
        }
        // Only an explicit false in the template against a true source fails. A missing entry
        // passes, and a source with a false value allows any value.
        case rule::not_true_to_false:
            return source.is_true(row.type) && tmpl.flag(row.type) == std::optional<bool>(false)
                       ? CKR_TEMPLATE_INCONSISTENT
                       : CKR_OK;
        // The reverse case: an explicit true in the template against a false source fails. A
        // missing entry passes.
        case rule::not_false_to_true:
            return source.flag(row.type) == std::optional<bool>(false) && tmpl.is_true(row.type)
                       ? CKR_TEMPLATE_INCONSISTENT
                       : CKR_OK;
    }
    // Reached only for a rule value outside the enumeration.
    return CKR_GENERAL_ERROR;
}

// One verifier type serves every class; the rows and the changeable list come from the class_table
// chosen by make_verifier.
class table_verifier final : public pkcs11_object_verifier {
public:
    table_verifier(const pkcs11_object& object, class_table table)
        : pkcs11_object_verifier(object), table_(table) {}

    CK_RV check_create(std::span<const CK_ATTRIBUTE> tmpl) const override {
        return check(step::create, tmpl);
    }
    CK_RV check_copy(std::span<const CK_ATTRIBUTE> tmpl) const override {
        return check(step::copy, tmpl);
    }
    CK_RV check_generate(std::span<const CK_ATTRIBUTE> tmpl) const override {
        return check(step::generate, tmpl);
    }
    CK_RV check_unwrap(std::span<const CK_ATTRIBUTE> tmpl) const override {
        return check(step::unwrap, tmpl);
    }
    bool changeable(CK_ATTRIBUTE_TYPE type) const override {
        return std::find(table_.changeable.begin(), table_.changeable.end(), type) !=
               table_.changeable.end();
    }

private:
    // Builds an attribute manager from the raw entries, so the rules can use has, is_true and
    // flag. EC-ness is computed once per template.
    CK_RV check(step when, std::span<const CK_ATTRIBUTE> entries) const {
        pkcs11_attribute_mgr tmpl;
        tmpl.set_all(entries);
        const bool ec = is_ec(tmpl);
        for (const rule_row& row : table_.rules) {
            if (row.when != when || !applies(row.applies, ec)) continue;
            if (CK_RV rv = check_row(row, tmpl, object().attributes()); rv != CKR_OK) return rv;
        }
        return CKR_OK;
    }

    class_table table_;
};

// Only the five classes with tables; any other class has none.
std::optional<class_table> table_of(CK_OBJECT_CLASS cls) {
    switch (cls) {
        case CKO_DATA: return class_table{data_rules, data_changeable};
        case CKO_CERTIFICATE: return class_table{certificate_rules, certificate_changeable};
        case CKO_PUBLIC_KEY: return class_table{public_key_rules, public_key_changeable};
        case CKO_PRIVATE_KEY: return class_table{private_key_rules, private_key_changeable};
        case CKO_SECRET_KEY: return class_table{secret_key_rules, secret_key_changeable};
        default: return std::nullopt;
    }
}

}  // namespace

// Returns null for a class without a table, so no verifier exists for such classes.
std::unique_ptr<pkcs11_object_verifier> make_verifier(CK_OBJECT_CLASS cls,
                                                      const pkcs11_object& object) {
    const std::optional<class_table> table = table_of(cls);
    if (!table) return nullptr;
    return std::make_unique<table_verifier>(object, *table);
}

}  // namespace halvesta::pkcs11
