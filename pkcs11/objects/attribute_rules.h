#pragma once
// The rules that decide who may read and change which attribute of an object, and the flags
// that follow from others after a copy or a key generation.

#include "pkcs11/cryptoki.h"
#include "pkcs11/sessions/session.h"

#include <span>

namespace halvesta::pkcs11 {

class pkcs11_object;

// May the attribute's value be given out? Not for a key component of a sensitive object, and
// never for a private key's components (the key never leaves the token).
bool value_readable(const pkcs11_object& object, CK_ATTRIBUTE_TYPE type);

// The checks C_SetAttributeValue makes before it changes anything: the object is modifiable,
// every entry is changeable for its class and passes the transition rules
// (CKR_ATTRIBUTE_READ_ONLY), and a sensitive object receives no key component
// (CKR_INFORMATION_SENSITIVE).
CK_RV check_change(const pkcs11_object& object, std::span<const CK_ATTRIBUTE> tmpl,
                   access_level level);

// After a copy or a generation: CKA_SENSITIVE false clears CKA_ALWAYS_SENSITIVE, and
// CKA_EXTRACTABLE true clears CKA_NEVER_EXTRACTABLE.
void settle_derived_flags(pkcs11_object& object);

// After a derivation: the key was not made on the token (CKA_LOCAL false, no generation
// mechanism); it was always sensitive only when the base key was and it is, never extractable
// only when the base key was and it is not.
void settle_derived_key_flags(const pkcs11_object& base, pkcs11_object& key);

}  // namespace halvesta::pkcs11
