// Template rules by class. (Placeholder: every template passes and only the changeable
// attributes are enforced; the rule tables replace it.)
#include "pkcs11/objects/verifier.h"

namespace halvesta::pkcs11 {

namespace {

class permissive final : public pkcs11_object_verifier {
public:
    using pkcs11_object_verifier::pkcs11_object_verifier;
    CK_RV check_create(std::span<const CK_ATTRIBUTE>) const override { return CKR_OK; }
    CK_RV check_copy(std::span<const CK_ATTRIBUTE>) const override { return CKR_OK; }
    CK_RV check_generate(std::span<const CK_ATTRIBUTE>) const override { return CKR_OK; }
    CK_RV check_unwrap(std::span<const CK_ATTRIBUTE>) const override { return CKR_OK; }
    bool changeable(CK_ATTRIBUTE_TYPE) const override { return false; }
};

}  // namespace

std::unique_ptr<pkcs11_object_verifier> make_verifier(CK_OBJECT_CLASS cls,
                                                      const pkcs11_object& object) {
    if (cls > CKO_SECRET_KEY) return nullptr;
    return std::make_unique<permissive>(object);
}

}  // namespace halvesta::pkcs11
