/*
 * Decides what a caller may read or change on an object, and rewrites flags that follow from
 * others. check_change vets a whole template before anything is written, in three passes: the
 * object's CKA_MODIFIABLE, then each entry against the class verifier and the transition table,
 * then key components on a sensitive object. The settle functions only overwrite the derived
 * flags.
 */
#include "pkcs11/objects/attribute_rules.h"

#include "pkcs11/objects/object.h"
#include "pkcs11/objects/template_check.h"

#include <optional>

namespace halvesta::pkcs11 {

namespace {

// What a changeable flag may become, judged by the object's current value and who asks.
enum class transition {
    only_to_false,    // may be cleared, never set
    not_when_true,    // may not be touched once true
    not_when_false,   // may not be touched once false
    true_needs_so,    // only the security officer sets it true
};

struct transition_row {
    CK_ATTRIBUTE_TYPE type;
    transition rule;
};

// Each type appears once, so the first matching row decides; a type with no row has no transition
// rule and passes through the final return true.
constexpr transition_row transitions[] = {
    {CKA_NEVER_EXTRACTABLE, transition::only_to_false},
    {CKA_ALWAYS_SENSITIVE, transition::only_to_false},
    {CKA_SENSITIVE, transition::not_when_true},
    {CKA_WRAP_WITH_TRUSTED, transition::not_when_true},
    {CKA_EXTRACTABLE, transition::not_when_false},
    {CKA_TRUSTED, transition::true_needs_so},
};

// Entries have passed the template check: a flag is one byte, 0 or 1.
bool entry_true(const CK_ATTRIBUTE& e) {
    return entry_flag(e).value_or(false);
}

bool transition_allowed(const pkcs11_object& object, const CK_ATTRIBUTE& e, access_level level) {
    for (const transition_row& row : transitions) {
        if (row.type != e.type) continue;
        // now is nullopt when the object lacks the flag or its value is not one byte; neither
        // not_when rule blocks then, so a missing CKA_SENSITIVE can still be set true.
        const std::optional<bool> now = object.attributes().flag(e.type);
        switch (row.rule) {
            // Judged by the requested value alone: setting CKA_NEVER_EXTRACTABLE to true is
            // refused even when it already is true, while false always passes.
            case transition::only_to_false: return !entry_true(e);
            case transition::not_when_true: return now != std::optional<bool>(true);
            case transition::not_when_false: return now != std::optional<bool>(false);
            case transition::true_needs_so: return !entry_true(e) || level == access_level::rw_so;
        }
    }
    return true;
}

}  // namespace

bool value_readable(const pkcs11_object& object, CK_ATTRIBUTE_TYPE type) {
    if (!is_sensitive_attribute(type)) return true;
    if (object.object_class() == CKO_PRIVATE_KEY) return false;
    return !object.is_sensitive();
}

CK_RV check_change(const pkcs11_object& object, std::span<const CK_ATTRIBUTE> tmpl,
                   access_level level) {
    // Only an explicit one-byte false blocks; a missing CKA_MODIFIABLE counts as modifiable.
    if (object.attributes().flag(CKA_MODIFIABLE) == std::optional<bool>(false))
        return CKR_ATTRIBUTE_READ_ONLY;
    // The first failing entry ends the scan, and every read-only check runs before the sensitivity
    // pass, so a template with both faults gets CKR_ATTRIBUTE_READ_ONLY.
    for (const CK_ATTRIBUTE& e : tmpl) {
        if (!object.verifier().changeable(e.type)) return CKR_ATTRIBUTE_READ_ONLY;
        if (!transition_allowed(object, e, level)) return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (object.is_sensitive()) {
        for (const CK_ATTRIBUTE& e : tmpl) {
            if (is_sensitive_attribute(e.type)) return CKR_INFORMATION_SENSITIVE;
        }
    }
    return CKR_OK;
}

void settle_derived_flags(pkcs11_object& object) {
    pkcs11_attribute_mgr& attrs = object.attributes();
    // Only a stored value changes anything: a missing CKA_SENSITIVE or CKA_EXTRACTABLE leaves the
    // derived flag as it is.
    if (attrs.flag(CKA_SENSITIVE) == std::optional<bool>(false))
        attrs.set_bool(CKA_ALWAYS_SENSITIVE, false);
    if (attrs.is_true(CKA_EXTRACTABLE)) attrs.set_bool(CKA_NEVER_EXTRACTABLE, false);
}

void settle_derived_key_flags(const pkcs11_object& base, pkcs11_object& key) {
    pkcs11_attribute_mgr& attrs = key.attributes();
    const pkcs11_attribute_mgr& from = base.attributes();
    attrs.set_bool(CKA_LOCAL, false);
    attrs.set_ulong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
    attrs.set_bool(CKA_ALWAYS_SENSITIVE,
                   from.is_true(CKA_ALWAYS_SENSITIVE) && attrs.is_true(CKA_SENSITIVE));
    // Unlike the line above, which needs CKA_SENSITIVE present and true, this needs
    // CKA_EXTRACTABLE present and false: a derived key with no CKA_EXTRACTABLE gets
    // CKA_NEVER_EXTRACTABLE false even when the base key's is true.
    attrs.set_bool(CKA_NEVER_EXTRACTABLE, from.is_true(CKA_NEVER_EXTRACTABLE) &&
                                              attrs.flag(CKA_EXTRACTABLE) == std::optional(false));
}

}  // namespace halvesta::pkcs11
