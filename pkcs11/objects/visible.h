#pragma once
// What a session may see. A private object exists for a session only while its application is
// logged in as the user: to any other session its handle is as invalid as one that never
// existed, whatever the card's state (another process's login verifies the card for the
// machine, not for this application). Every use of an object handle goes through object_for.

#include "pkcs11/cryptoki.h"
#include "pkcs11/sessions/resolve.h"
#include "pkcs11/sessions/session.h"

namespace halvesta::pkcs11 {

class pkcs11_object;

// May a session of this access level see the object?
bool visible_at(access_level level, const pkcs11_object& object);

// The object of a handle as the session may see it: nullptr when the token's list holds no
// object of that handle or one the session may not see.
pkcs11_object* object_for(const resolved& r, CK_OBJECT_HANDLE handle);

// The key of a handle as the session may see it: nullptr also for an object that is no key (a
// data object or a certificate), so every key argument refuses it as it refuses a bad handle.
pkcs11_object* key_for(const resolved& r, CK_OBJECT_HANDLE handle);

}  // namespace halvesta::pkcs11
