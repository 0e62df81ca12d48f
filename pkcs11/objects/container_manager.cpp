#include "pkcs11/objects/container_manager.h"

// (Being built.)
namespace halvesta::pkcs11 {

void pkcs11_container_manager::load(pkcs11_object_mgr&) {
    (void)token_;
}
CK_RV pkcs11_container_manager::store(pkcs11_object&, bool) {
    return CKR_FUNCTION_FAILED;
}
CK_RV pkcs11_container_manager::update(pkcs11_object&) {
    return CKR_FUNCTION_FAILED;
}
CK_RV pkcs11_container_manager::remove(pkcs11_object&) {
    return CKR_FUNCTION_FAILED;
}
CK_RV pkcs11_container_manager::read_value(pkcs11_object&) {
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
