/*
 * Resolves object handles for a session. A handle yields its object only when the token's list
 * holds it and the session's access level may see it; key_for also narrows the result to the three
 * key classes.
 */
#include "pkcs11/objects/visible.h"

#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"

namespace halvesta::pkcs11 {

bool visible_at(access_level level, const pkcs11_object& object) {
    // A public object is visible at every level; a private one only when sees_private accepts the
    // level converted to int.
    return !object.is_private() || sees_private(static_cast<int>(level));
}

pkcs11_object* object_for(const resolved& r, CK_OBJECT_HANDLE handle) {
    pkcs11_object* object = objects_of(*r.token).list().find(handle);
    if (object == nullptr || !visible_at(r.session->access(), *object)) return nullptr;
    return object;
}

pkcs11_object* key_for(const resolved& r, CK_OBJECT_HANDLE handle) {
    pkcs11_object* object = object_for(r, handle);
    if (object == nullptr) return nullptr;
    switch (object->object_class()) {
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY: return object;
        default: return nullptr;
    }
}

}  // namespace halvesta::pkcs11
