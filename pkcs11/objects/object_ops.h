#pragma once
// The work of the object functions (create, copy, destroy, size, read and change attributes)
// and of the search functions, called by the entry points under the module lock with the
// session and its token resolved.

#include "pkcs11/cryptoki.h"
#include "pkcs11/sessions/resolve.h"

namespace halvesta::pkcs11 {

CK_RV create_object(const resolved& r, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR out);
CK_RV copy_object(const resolved& r, CK_OBJECT_HANDLE source, CK_ATTRIBUTE_PTR tmpl,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
CK_RV destroy_object(const resolved& r, CK_OBJECT_HANDLE handle);
CK_RV get_object_size(const resolved& r, CK_OBJECT_HANDLE handle, CK_ULONG_PTR size);
CK_RV get_attribute_value(const resolved& r, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count);
CK_RV set_attribute_value(const resolved& r, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count);

CK_RV find_objects_init(const resolved& r, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV find_objects(const resolved& r, CK_OBJECT_HANDLE_PTR out, CK_ULONG max_count,
                   CK_ULONG_PTR count);
CK_RV find_objects_final(const resolved& r);

}  // namespace halvesta::pkcs11
