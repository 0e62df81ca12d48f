#pragma once
// The template rules of one object class: what a template must hold and must not hold when an
// object of the class is created, copied, generated or unwrapped, and which attributes
// C_SetAttributeValue may change. Each check examines a temporary object built from the
// template alone and returns CKR_OK or the first rule's failure.

#include "pkcs11/cryptoki.h"

#include <memory>
#include <span>

namespace halvesta::pkcs11 {

class pkcs11_object;

class pkcs11_object_verifier {
public:
    explicit pkcs11_object_verifier(const pkcs11_object& object) : object_(object) {}
    pkcs11_object_verifier(const pkcs11_object_verifier&) = delete;
    pkcs11_object_verifier& operator=(const pkcs11_object_verifier&) = delete;
    virtual ~pkcs11_object_verifier() = default;

    virtual CK_RV check_create(std::span<const CK_ATTRIBUTE> tmpl) const = 0;
    // Against the object being copied (the verifier's own object).
    virtual CK_RV check_copy(std::span<const CK_ATTRIBUTE> tmpl) const = 0;
    virtual CK_RV check_generate(std::span<const CK_ATTRIBUTE> tmpl) const = 0;
    virtual CK_RV check_unwrap(std::span<const CK_ATTRIBUTE> tmpl) const = 0;
    virtual bool changeable(CK_ATTRIBUTE_TYPE type) const = 0;

protected:
    const pkcs11_object& object() const { return object_; }

private:
    const pkcs11_object& object_;
};

// The verifier of a class (CKO_DATA to CKO_SECRET_KEY); nullptr for any other class.
std::unique_ptr<pkcs11_object_verifier> make_verifier(CK_OBJECT_CLASS cls,
                                                      const pkcs11_object& object);

// Adds the class's default attributes that the object lacks. False for a class without
// defaults (no verifier either).
bool add_defaults(pkcs11_object& object, CK_OBJECT_CLASS cls);

}  // namespace halvesta::pkcs11
