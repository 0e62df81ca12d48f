#pragma once
// The one check of a caller's template before anything reads it. Every entry must name a known
// attribute type once, and carry a value of that type's form: a flag is one byte 0 or 1, a
// number exactly a CK_ULONG, a date empty or a CK_DATE, an array a whole number of its
// elements; a length without a value is refused. The rules that read templates afterwards
// (class, sensitivity, private, copy rules) see only entries of the right width.

#include "pkcs11/cryptoki.h"

#include <optional>
#include <span>

namespace halvesta::pkcs11 {

// The form of an attribute's value.
enum class value_form { bytes, flag, number, date, attribute_array, mechanism_array };

// The form of a known attribute type (the standard types and the module's own); nullopt for a
// type the module does not know.
std::optional<value_form> form_of(CK_ATTRIBUTE_TYPE type);

// Does the entry's value have its type's form? False for an unknown type too.
bool entry_well_formed(const CK_ATTRIBUTE& entry);

// The template of a create, copy, change, generation, unwrapping or derivation: CKR_OK, or
// CKR_ARGUMENTS_BAD (NULL with entries), CKR_ATTRIBUTE_TYPE_INVALID (unknown type),
// CKR_TEMPLATE_INCONSISTENT (a type twice), CKR_ATTRIBUTE_VALUE_INVALID (a length without a
// value, or a value not of its type's form), for the first entry at fault.
CK_RV check_template(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV check_template(std::span<const CK_ATTRIBUTE> tmpl);

// A checked entry's value as a flag or a number; nullopt when it has another width.
std::optional<bool> entry_flag(const CK_ATTRIBUTE& entry);
std::optional<CK_ULONG> entry_number(const CK_ATTRIBUTE& entry);

}  // namespace halvesta::pkcs11
