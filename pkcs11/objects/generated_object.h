#pragma once
// The objects of a key generation, built from the application's templates before the key is
// made: the mechanism fixes the key type, the class's generation rules check the template,
// and the key is marked as made on the token (CKA_LOCAL and, for private and secret keys,
// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE, then the flags that follow from the
// template's CKA_SENSITIVE and CKA_EXTRACTABLE).

#include "pkcs11/cryptoki.h"
#include "pkcs11/sessions/session.h"

#include <memory>
#include <span>

namespace halvesta::pkcs11 {

class pkcs11_object;

// `cls` is the class the template defaults to (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY or
// CKO_SECRET_KEY). Results: CKR_TEMPLATE_INCOMPLETE when no object can be made from the
// template (or a generic secret lacks CKA_VALUE_LEN), CKR_SESSION_READ_ONLY when the session may
// not make such an object, CKR_TEMPLATE_INCONSISTENT when the template's key type is not the
// mechanism's, or the failure of the generation rules.
CK_RV make_generated_object(access_level level, CK_SESSION_HANDLE creator, CK_OBJECT_CLASS cls,
                            std::span<const CK_ATTRIBUTE> tmpl, CK_MECHANISM_TYPE mechanism,
                            std::unique_ptr<pkcs11_object>& out);

// The object an unwrapping makes from its template: the key type from CKA_KEY_TYPE, or EC when
// the template has CKA_EC_PARAMS (neither, or a key type of -1: CKR_TEMPLATE_INCOMPLETE); the
// class from CKA_CLASS, else a private key for RSA and a secret key for other types; the class's
// unwrap rules; CKR_SESSION_READ_ONLY when the session may not make it. The key counts as not
// made on the token (CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE false,
// CKA_KEY_GEN_MECHANISM -1) and is extractable unless the template says otherwise.
CK_RV make_unwrapped_object(access_level level, CK_SESSION_HANDLE creator,
                            std::span<const CK_ATTRIBUTE> tmpl,
                            std::unique_ptr<pkcs11_object>& out);

}  // namespace halvesta::pkcs11
