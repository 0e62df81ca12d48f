#include "pkcs11/objects/token_objects.h"

#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/data_objects.h"
#include "pkcs11/objects/secret_objects.h"

namespace halvesta::pkcs11 {

pkcs11_token_objects::pkcs11_token_objects(pkcs11_token& token)
    : token_(token),
      data_(std::make_unique<pkcs11_data_object_manager>(token)),
      secrets_(std::make_unique<pkcs11_secret_object_manager>(token)),
      containers_(std::make_unique<pkcs11_container_manager>(token)) {}

pkcs11_data_object_manager& pkcs11_token_objects::data() {
    return *data_;
}
pkcs11_secret_object_manager& pkcs11_token_objects::secrets() {
    return *secrets_;
}
pkcs11_container_manager& pkcs11_token_objects::containers() {
    return *containers_;
}

pkcs11_token_objects::~pkcs11_token_objects() = default;

void pkcs11_token_objects::load_for(std::span<const CK_ATTRIBUTE>) {
    data_loaded = containers_loaded = secrets_loaded = true;
}

void pkcs11_token_objects::reload() {
    reset();
    load_for({});
}

CK_RV pkcs11_token_objects::store(pkcs11_object& object, bool) {
    if (!object.is_token()) return CKR_OK;
    return CKR_FUNCTION_FAILED;  // token objects are not stored yet
}

CK_RV pkcs11_token_objects::add(std::unique_ptr<pkcs11_object> object, pkcs11_object** added) {
    if (CK_RV rv = store(*object, false); rv != CKR_OK) return rv;
    pkcs11_object& in_list = list_.add(std::move(object));
    if (added != nullptr) *added = &in_list;
    return CKR_OK;
}

CK_RV pkcs11_token_objects::add_generated(std::unique_ptr<pkcs11_object> object,
                                          pkcs11_object** added) {
    if (CK_RV rv = store(*object, true); rv != CKR_OK) return rv;
    pkcs11_object& in_list = list_.add(std::move(object));
    if (added != nullptr) *added = &in_list;
    return CKR_OK;
}

CK_RV pkcs11_token_objects::update(pkcs11_object& object) {
    if (!object.is_token()) return CKR_OK;
    return CKR_FUNCTION_FAILED;
}

CK_RV pkcs11_token_objects::remove(pkcs11_object& object) {
    list_.remove(&object);
    return CKR_OK;
}

CK_RV pkcs11_token_objects::read_value(pkcs11_object&) {
    return CKR_OK;
}

void pkcs11_token_objects::drop_session(CK_SESSION_HANDLE session) {
    list_.drop_session(session);
    if (list_.changed()) {
        data_loaded = false;
        list_.set_changed(false);
    }
}

void pkcs11_token_objects::drop_private() {
    list_.drop_private();
    data_loaded = containers_loaded = secrets_loaded = false;
}

void pkcs11_token_objects::reset() {
    list_.clear();
    data_loaded = containers_loaded = secrets_loaded = false;
}

pkcs11_token_objects& objects_of(pkcs11_token& token) {
    if (token.objects() == nullptr)
        token.set_objects(std::make_unique<pkcs11_token_objects>(token));
    return static_cast<pkcs11_token_objects&>(*token.objects());
}

}  // namespace halvesta::pkcs11
