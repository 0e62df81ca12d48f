#pragma once
// A search in progress: what it looks for, and the objects it has still to visit. The objects
// to visit are fixed when the search starts (the token's list at that moment, by handle), so a
// search resumed after objects were destroyed only skips them and never touches them.

#include "pkcs11/cryptoki.h"
#include "pkcs11/objects/attributes.h"
#include "pkcs11/sessions/operation_context.h"
#include "pkcs11/sessions/session.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace halvesta::pkcs11 {

class pkcs11_object;
class pkcs11_token_objects;

// Does the object's attribute match one entry of a search template? A missing attribute never
// matches, except CKA_SUBJECT and CKA_CONTAINER_NAME, which are then ignored (`lenient`).
// Number attributes compare as numbers; a stored label or application that is one terminating
// zero longer than the wanted text matches it.
bool attribute_matches(const pkcs11_object& object, const pkcs11_attribute& want, bool lenient);

class pkcs11_object_finder final : public pkcs11_find_context {
public:
    // The template (CKA_VALUE and CKA_MODULUS entries apart: the last of them is matched
    // against the value, read from the token where needed) over the objects listed now. An
    // entry of an unknown type or malformed value is not refused: it matches nothing.
    pkcs11_object_finder(const pkcs11_token_objects& objects, std::span<const CK_ATTRIBUTE> tmpl);

    // Handles of up to `max` further matching objects that the access level may see.
    std::vector<CK_OBJECT_HANDLE> next(pkcs11_token_objects& objects, std::size_t max,
                                       access_level level);
    bool exhausted() const { return at_ >= pending_.size(); }

private:
    bool matches(pkcs11_token_objects& objects, pkcs11_object& object) const;

    std::vector<CK_OBJECT_HANDLE> pending_;
    std::size_t at_ = 0;
    std::vector<pkcs11_attribute> match_;
    std::optional<pkcs11_attribute> value_;
    bool match_all_;
    bool match_none_ = false;  // an entry no object can match
};

}  // namespace halvesta::pkcs11
