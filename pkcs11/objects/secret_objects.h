#pragma once
// The token's secret keys ("keyObjects"): reading them into objects, and writing, changing and
// deleting them on the token for the token's object list. Runs under the module lock.

#include "pkcs11/objects/record_store.h"

namespace halvesta::pkcs11 {

class pkcs11_secret_object_manager final : public pkcs11_record_store {
public:
    using pkcs11_record_store::pkcs11_record_store;

    void load(pkcs11_object_mgr& list) override;
    CK_RV store(pkcs11_object& object, bool generated) override;
    CK_RV update(pkcs11_object& object) override;
    CK_RV remove(pkcs11_object& object) override;
    CK_RV read_value(pkcs11_object& object) override;
};

}  // namespace halvesta::pkcs11
