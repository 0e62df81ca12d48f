#pragma once
// The token's data objects ("ObjFileIdx" and their value files): reading them into objects, and
// writing, changing and deleting them on the token for the token's object list. Runs under the
// module lock.

#include "pkcs11/cryptoki.h"

namespace halvesta::pkcs11 {

class pkcs11_token;
class pkcs11_object;
class pkcs11_object_mgr;

class pkcs11_data_object_manager {
public:
    explicit pkcs11_data_object_manager(pkcs11_token& token) : token_(token) {}
    pkcs11_data_object_manager(const pkcs11_data_object_manager&) = delete;
    pkcs11_data_object_manager& operator=(const pkcs11_data_object_manager&) = delete;
    virtual ~pkcs11_data_object_manager() = default;

    // Appends an object for each stored item to the list; failures are not reported.
    void load(pkcs11_object_mgr& list);
    // Writes a new token object (generated: the token made the key, nothing is imported).
    CK_RV store(pkcs11_object& object, bool generated);
    // Writes a changed token object again.
    CK_RV update(pkcs11_object& object);
    // Deletes a token object from the token.
    CK_RV remove(pkcs11_object& object);
    // Fills in what loading left out.
    CK_RV read_value(pkcs11_object& object);

private:
    pkcs11_token& token_;
};

}  // namespace halvesta::pkcs11
