#include "pkcs11/objects/data_objects.h"

// (Being built.)
namespace halvesta::pkcs11 {

void pkcs11_data_object_manager::load(pkcs11_object_mgr&) {
    (void)token_;
}
CK_RV pkcs11_data_object_manager::store(pkcs11_object&, bool) {
    return CKR_FUNCTION_FAILED;
}
CK_RV pkcs11_data_object_manager::update(pkcs11_object&) {
    return CKR_FUNCTION_FAILED;
}
CK_RV pkcs11_data_object_manager::remove(pkcs11_object&) {
    return CKR_FUNCTION_FAILED;
}
CK_RV pkcs11_data_object_manager::read_value(pkcs11_object&) {
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
