// Object management and object search entry points.
#include "pkcs11/entry.h"
#include "pkcs11/objects/object_ops.h"

using namespace halvesta::pkcs11;

// with_session hands create_object the resolved session. phObject and the template are passed on
// unchecked, so any argument errors come from create_object.
HALVESTA_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    trace::detail([&](trace::line& l) {
        l.attributes("template", pTemplate, ulCount).output("object", phObject, phObject);
    });
    // In this file, with_session serves calls with no argument check of their own. C_FindObjects
    // instead uses with_core and on_session, so its null check runs before the session lookup.
    return with_session(hSession, [&](const resolved& r) {
        return create_object(r, pTemplate, ulCount, phObject);
    });
}

// The source object is named by hObject. The template alters the copy, whose handle comes back
// through phNewObject.
HALVESTA_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phNewObject) {
    trace::detail([&](trace::line& l) {
        l.number("object", hObject)
            .attributes("template", pTemplate, ulCount)
            .output("newObject", phNewObject, phNewObject);
    });
    return with_session(hSession, [&](const resolved& r) {
        return copy_object(r, hObject, pTemplate, ulCount, phNewObject);
    });
}

// Only the object handle is traced. The session handle is not.
HALVESTA_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    trace::detail([&](trace::line& l) { l.number("object", hObject); });
    return with_session(hSession, [&](const resolved& r) { return destroy_object(r, hObject); });
}

// pulSize is not checked here, so a null pointer is reported, if at all, by get_object_size.
HALVESTA_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ULONG_PTR pulSize) {
    trace::detail([&](trace::line& l) { l.number("object", hObject); });
    return with_session(hSession,
                        [&](const resolved& r) { return get_object_size(r, hObject, pulSize); });
}

// The template is traced before the call as well, so its entries show as the caller passed them.
HALVESTA_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    trace::detail([&](trace::line& l) {
        l.number("object", hObject).attributes("template", pTemplate, ulCount);
    });
    return with_session(hSession, [&](const resolved& r) {
        return get_attribute_value(r, hObject, pTemplate, ulCount);
    });
}

// The same trace fields and shape as C_GetAttributeValue, with set_attribute_value doing the work.
HALVESTA_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    trace::detail([&](trace::line& l) {
        l.number("object", hObject).attributes("template", pTemplate, ulCount);
    });
    return with_session(hSession, [&](const resolved& r) {
        return set_attribute_value(r, hObject, pTemplate, ulCount);
    });
}

// PKCS#11 has the search run as init, then any number of C_FindObjects calls, then
// C_FindObjectsFinal on the same session.
HALVESTA_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                        CK_ULONG ulCount) {
    trace::detail([&](trace::line& l) { l.attributes("template", pTemplate, ulCount); });
    return with_session(
        hSession, [&](const resolved& r) { return find_objects_init(r, pTemplate, ulCount); });
}

HALVESTA_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    trace::detail([&](trace::line& l) {
        l.session(hSession)
            .number("max", ulMaxObjectCount)
            .output("found", phObject, pulObjectCount);
    });
    return with_core([&](Pkcs11Core& core) {
        // Only the count pointer is checked before the lookup. phObject and a zero
        // ulMaxObjectCount are passed on to find_objects.
        if (pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
        return on_session(core, hSession, [&](const resolved& r) {
            return find_objects(r, phObject, ulMaxObjectCount, pulObjectCount);
        });
    });
}

// This call writes no detail trace line, and the session handle goes straight to with_session.
HALVESTA_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return with_session(hSession, [&](const resolved& r) { return find_objects_final(r); });
}
