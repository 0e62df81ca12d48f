// Object search: the finder and C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal.
#include "pkcs11/objects/attribute_rules.h"
#include "pkcs11/objects/finder.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/object_ops.h"
#include "pkcs11/objects/template_check.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/objects/visible.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace halvesta::pkcs11 {

namespace {

// The first sizeof(CK_ULONG) bytes as a number (a shorter value zero-padded).
CK_ULONG number_of(std::span<const uint8_t> value) {
    // Starts at zero, so a short value leaves the remaining bytes zero: a 4-byte value on an
    // 8-byte CK_ULONG fills only its first four bytes, read in host order.
    CK_ULONG n = 0;
    // A longer value is cut to sizeof n bytes; an empty value gives 0.
    if (!value.empty()) std::memcpy(&n, value.data(), std::min(value.size(), sizeof n));
    return n;
}

// Types compared through number_of instead of byte for byte, so template and stored values of
// different widths can still match.
bool is_number_compared(CK_ATTRIBUTE_TYPE type) {
    return is_number_attribute(type) || type == CKA_CERTIFICATE_TYPE ||
           type == CKA_MODULUS_BITS || type == CKA_KEY_SPEC;
}

// Text types whose stored value may carry one trailing zero byte that the template's value lacks.
bool is_text_with_terminator(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_LABEL || type == CKA_APPLICATION;
}

// Can an entry of a search template match anything? Not one of a type the module does not
// know, one with a length but no value, nor one whose value does not have its type's form;
// numbers are compared as numbers whatever their width.
bool can_match(const CK_ATTRIBUTE& e) {
    // A null pointer with length zero passes here and becomes an empty value in entry_of.
    if (e.pValue == nullptr && e.ulValueLen != 0) return false;
    const std::optional<value_form> form = form_of(e.type);
    // A type with no known form matches nothing, which makes the whole search match nothing.
    if (!form) return false;
    // Number-compared types skip the form check because number_of accepts any width.
    return is_number_compared(e.type) || entry_well_formed(e);
}

pkcs11_attribute entry_of(const CK_ATTRIBUTE& e) {
    const auto* p = static_cast<const uint8_t*>(e.pValue);
    // An entry without a pointer is kept with an empty value.
    if (p == nullptr) return {e.type, {}};
    return {e.type, {p, p + e.ulValueLen}};
}

}  // namespace

// The type is looked up on the object; a stored value that may not be read fails the match even
// when it is equal.
bool attribute_matches(const pkcs11_object& object, const pkcs11_attribute& want, bool lenient) {
    const pkcs11_attribute* have = object.attributes().find(want.type);
    if (have == nullptr) {
        // Only with lenient set do these two types match when absent, so a template naming them
        // still finds objects that lack them.
        return lenient && (want.type == CKA_SUBJECT || want.type == CKA_CONTAINER_NAME);
    }
    // A search never tells anything about a value that may not be read.
    if (!value_readable(object, want.type)) return false;
    if (is_number_compared(want.type)) return number_of(have->value) == number_of(want.value);
    // For example a wanted label "abc" (3 bytes) matches a stored "abc\0" (4 bytes, last zero) by
    // comparing the first 3 bytes; any other length falls to the exact comparison below.
    if (is_text_with_terminator(want.type) && have->value.size() == want.value.size() + 1 &&
        have->value.back() == 0) {
        return std::equal(want.value.begin(), want.value.end(), have->value.begin());
    }
    return have->value == want.value;
}

pkcs11_object_finder::pkcs11_object_finder(const pkcs11_token_objects& objects,
                                           std::span<const CK_ATTRIBUTE> tmpl)
    : match_all_(tmpl.empty()) {
    for (const CK_ATTRIBUTE& e : tmpl) {
        // A bad entry does not stop the loop: match_none_ is set and the remaining entries are
        // still stored.
        if (!can_match(e)) match_none_ = true;
        // Value entries are kept apart because they may have to be read from the token; a later
        // CKA_VALUE or CKA_MODULUS replaces an earlier one in value_.
        if (e.type == CKA_VALUE || e.type == CKA_MODULUS) {
            value_ = entry_of(e);
        } else {
            match_.push_back(entry_of(e));
        }
    }
    pending_.reserve(objects.list().size());
    // The snapshot holds handles, not pointers, so next can skip objects destroyed after this
    // point.
    objects.list().for_each([this](const pkcs11_object& o) { pending_.push_back(o.handle()); });
}

bool pkcs11_object_finder::matches(pkcs11_token_objects& objects, pkcs11_object& object) const {
    // An empty template matches every visible object; match_none_ cannot be set then, as there was
    // no entry.
    if (match_all_) return true;
    if (match_none_) return false;
    for (const pkcs11_attribute& want : match_) {
        // Attribute comparisons run first, leniently, so the token is read only for objects that
        // pass them.
        if (!attribute_matches(object, want, true)) return false;
    }
    // A value entry with an empty value adds no condition.
    if (!value_ || value_->value.empty()) return true;
    // read_value brings in the stored value when needed; a failed read counts as no match rather
    // than an error.
    if (objects.read_value(object) != CKR_OK) return false;
    // This comparison is strict: a missing value never matches.
    return attribute_matches(object, *value_, false);
}

std::vector<CK_OBJECT_HANDLE> pkcs11_object_finder::next(pkcs11_token_objects& objects,
                                                         std::size_t max, access_level level) {
    // Rebuilt on each call from the current list, so handles of objects removed since the snapshot
    // find nothing.
    std::unordered_map<CK_OBJECT_HANDLE, pkcs11_object*> present;
    present.reserve(objects.list().size());
    objects.list().for_each([&present](const pkcs11_object& o) {
        present.emplace(o.handle(), const_cast<pkcs11_object*>(&o));
    });
    std::vector<CK_OBJECT_HANDLE> found;
    // at_ moves past every handle looked at, matched or not, so a later call resumes after the
    // last one; with max 0 nothing is consumed.
    while (found.size() < max && at_ < pending_.size()) {
        const auto it = present.find(pending_[at_++]);
        if (it == present.end()) continue;  // destroyed or dropped since the search began
        pkcs11_object& object = *it->second;
        // Objects the access level may not see are passed over before matching, so their values
        // are never read.
        if (!visible_at(level, object)) continue;
        if (matches(objects, object)) found.push_back(object.handle());
    }
    return found;
}

CK_RV find_objects_init(const resolved& r, CK_ATTRIBUTE_PTR p, CK_ULONG count) {
    // A null template is accepted only with count zero and then is an empty template, which
    // matches everything.
    if (p == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    // A search already open on the session has to be ended with find_objects_final first.
    if (r.session->finder != nullptr) return CKR_OPERATION_ACTIVE;
    const std::span<const CK_ATTRIBUTE> tmpl =
        p == nullptr ? std::span<const CK_ATTRIBUTE>{} : std::span<const CK_ATTRIBUTE>(p, count);
    pkcs11_token_objects& objects = objects_of(*r.token);
    // Loading before the finder is built puts whatever load_for brings in into the finder's
    // snapshot of the list.
    objects.load_for(tmpl);
    r.session->finder = std::make_unique<pkcs11_object_finder>(objects, tmpl);
    return CKR_OK;
}

CK_RV find_objects(const resolved& r, CK_OBJECT_HANDLE_PTR out, CK_ULONG max_count,
                   CK_ULONG_PTR count) {
    // Refused before the search is touched, so it stays where it was.
    if (out == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
    // The session's slot may hold another kind of find context; anything that is not this finder
    // counts as no search.
    auto* finder = dynamic_cast<pkcs11_object_finder*>(r.session->finder.get());
    if (finder == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    *count = 0;
    if (finder->exhausted()) return CKR_OK;
    const std::vector<CK_OBJECT_HANDLE> found =
        finder->next(objects_of(*r.token), max_count, r.session->access());
    // next returns at most max_count handles, so out needs room for max_count entries.
    std::copy(found.begin(), found.end(), out);
    *count = ck_ulong(found.size());
    return CKR_OK;
}

CK_RV find_objects_final(const resolved& r) {
    if (r.session->finder == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    // Destroying the finder ends the search and lets find_objects_init start another.
    r.session->finder.reset();
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
