/*
 * Creates, loads and copies object instances, pairs each with a verifier for its class, and
 * decides which session access levels may handle each kind. Every instance draws a fresh handle
 * when constructed, clones included, and make_empty refuses a class for which make_verifier gives
 * nothing. create builds from a template plus the class's defaults; load builds from a stored blob
 * as it is.
 */
#include "pkcs11/objects/object.h"

#include "pkcs11/sessions/session_mgr.h"

namespace halvesta::pkcs11 {

pkcs11_object::pkcs11_object(CK_OBJECT_CLASS cls, CK_SESSION_HANDLE creator)
    : class_(cls), handle_(next_object_handle()), creator_(creator) {}

pkcs11_object::~pkcs11_object() = default;

std::unique_ptr<pkcs11_object> pkcs11_object::make_empty(CK_OBJECT_CLASS cls,
                                                         CK_SESSION_HANDLE creator) {
    std::unique_ptr<pkcs11_object> object(new pkcs11_object(cls, creator));
    object->verifier_ = make_verifier(cls, *object);
    if (object->verifier_ == nullptr) return nullptr;
    return object;
}

std::unique_ptr<pkcs11_object> pkcs11_object::create(CK_OBJECT_CLASS cls,
                                                     std::span<const CK_ATTRIBUTE> tmpl,
                                                     CK_SESSION_HANDLE creator) {
    std::unique_ptr<pkcs11_object> object = make_empty(cls, creator);
    if (object == nullptr) return nullptr;
    // Set first so a template CKA_CLASS can overwrite it.
    object->attributes_.set_ulong(CKA_CLASS, cls);
    object->attributes_.set_all(tmpl);
    // A template CKA_CLASS that names another class than the default one decides the rules.
    const CK_OBJECT_CLASS stored = object->attributes_.ulong_value(CKA_CLASS).value_or(cls);
    if (stored != cls) {
        object->class_ = stored;
        object->verifier_ = make_verifier(stored, *object);
        if (object->verifier_ == nullptr) return nullptr;
    }
    // Defaults follow the class the template settled on; their failure yields no object.
    if (!add_defaults(*object, object->class_)) return nullptr;
    return object;
}

CK_RV pkcs11_object::load(std::span<const uint8_t> blob, CK_SESSION_HANDLE creator,
                          std::unique_ptr<pkcs11_object>& out) {
    pkcs11_attribute_mgr parsed;
    if (CK_RV rv = parsed.append_blob(blob); rv != CKR_OK) return rv;
    const pkcs11_attribute* cls = parsed.find(CKA_CLASS);
    if (cls == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    // A class value wider than CK_ULONG is refused; no defaults are added to a loaded object.
    if (cls->value.size() > sizeof(CK_ULONG)) return CKR_BUFFER_TOO_SMALL;
    const CK_OBJECT_CLASS value = parsed.ulong_value(CKA_CLASS).value_or(no_class);
    std::unique_ptr<pkcs11_object> object = make_empty(value, creator);
    if (object == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    object->attributes_ = std::move(parsed);
    out = std::move(object);
    return CKR_OK;
}

std::unique_ptr<pkcs11_object> pkcs11_object::clone() const {
    // The copy gets a new handle from the constructor but keeps class, creator and attributes.
    std::unique_ptr<pkcs11_object> copy = make_empty(class_, creator_);
    if (copy == nullptr) return nullptr;
    copy->attributes_ = attributes_;
    return copy;
}

object_kind pkcs11_object::kind() const {
    const bool token = is_token();
    const bool priv = is_private();
    if (token) return priv ? object_kind::token_private : object_kind::token_public;
    return priv ? object_kind::session_private : object_kind::session_public;
}

bool pkcs11_object::is_sensitive() const {
    // An absent CKA_EXTRACTABLE does not count: only an explicit false makes the object sensitive
    // by this test.
    return attributes_.is_true(CKA_SENSITIVE) ||
           attributes_.flag(CKA_EXTRACTABLE) == std::optional<bool>(false);
}

bool access_allows(int level, object_kind kind) {
    // For example level 3 may handle every kind, while level 4 may handle only session public and
    // token public objects.
    switch (kind) {
        case object_kind::session_public: return true;
        case object_kind::session_private: return level == 2 || level == 3;
        case object_kind::token_public: return level == 1 || level == 3 || level == 4;
        case object_kind::token_private: return level == 3;
    }
    return false;
}

bool sees_private(int level) {
    return level == 2 || level == 3;
}

}  // namespace halvesta::pkcs11
