// Create, copy, destroy, size, read and change objects.
#include "pkcs11/objects/object_ops.h"

#include "crypto/ec.h"
#include "pkcs11/objects/attribute_rules.h"
#include "pkcs11/objects/certificate_attributes.h"
#include "pkcs11/objects/key_import.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/template_check.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/objects/visible.h"
#include "pkcs11/sessions/session.h"

#include <cstring>
#include <span>

namespace halvesta::pkcs11 {

namespace {

// A template as a span once it passed the template check (its failure otherwise; NULL with
// entries is CKR_ARGUMENTS_BAD).
CK_RV template_of(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, std::span<const CK_ATTRIBUTE>& out) {
    if (CK_RV rv = check_template(tmpl, count); rv != CKR_OK) return rv;
    out = tmpl == nullptr ? std::span<const CK_ATTRIBUTE>{} : std::span(tmpl, count);
    return CKR_OK;
}

int level_of(const resolved& r) {
    return static_cast<int>(r.session->access());
}

// The class a checked template names; nullopt when it names none.
std::optional<CK_OBJECT_CLASS> template_class(std::span<const CK_ATTRIBUTE> tmpl) {
    for (const CK_ATTRIBUTE& e : tmpl) {
        if (e.type == CKA_CLASS) return entry_number(e).value_or(no_class);
    }
    return std::nullopt;
}

// The values an object must hold before it is kept: a certificate value is one X.509
// certificate, whose fields a session certificate takes as its attributes (the token's store
// does that for token certificates); an EC point is kept in its DER form whichever form was
// given.
CK_RV settle_values(pkcs11_object& object) {
    pkcs11_attribute_mgr& attrs = object.attributes();
    if (object.object_class() == CKO_CERTIFICATE) {
        const std::span<const uint8_t> der = attrs.bytes(CKA_VALUE);
        if (!is_x509_certificate(der)) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (!object.is_token()) {
            const std::vector<uint8_t> value(der.begin(), der.end());
            derive_certificate_attributes(attrs, value);
        }
    }
    // Points on curves the token knows; others are kept as given.
    const std::optional<uint32_t> bits = ec_bits_of_params(attrs.bytes(CKA_EC_PARAMS));
    if (object.object_class() == CKO_PUBLIC_KEY && attrs.has(CKA_EC_POINT) && bits) {
        const std::optional<std::vector<uint8_t>> raw =
            raw_ec_point(attrs.bytes(CKA_EC_POINT), ec_coordinate_size(*bits));
        if (!raw) return CKR_ATTRIBUTE_VALUE_INVALID;
        // A point off the curve would only fail later, at the first verification.
        const std::optional<crypto::curve> curve =
            crypto::curve_of_params(attrs.bytes(CKA_EC_PARAMS));
        if (!curve || !crypto::ec_public_key(*curve, *raw)) return CKR_ATTRIBUTE_VALUE_INVALID;
        attrs.set(CKA_EC_POINT, der_ec_point(*raw));
    }
    return CKR_OK;
}

// A copy kept on the token is stored anew: it does not take over where the source is stored.
// (A session copy keeps the links: it is never written, and a key the token made is used
// through them.)
void forget_storage(pkcs11_object& copy) {
    if (!copy.is_token()) return;
    pkcs11_attribute_mgr& attrs = copy.attributes();
    if (attrs.has(CKA_DATA_OBJECT_INDEX)) attrs.set_ulong(CKA_DATA_OBJECT_INDEX, not_stored);
    if (attrs.has(CKA_SESSION_KEY_SLOT)) attrs.set_ulong(CKA_SESSION_KEY_SLOT, not_stored);
    attrs.remove(CKA_OBJECT_FILE_NAME);
}

bool in_container(const pkcs11_object& object) {
    const CK_OBJECT_CLASS cls = object.object_class();
    return (cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) &&
           !object.attributes().bytes(CKA_CONTAINER_NAME).empty();
}

// Loads the stored objects of the class, so that the entries the token uses are known.
void load_class(pkcs11_token_objects& objects, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE entry{CKA_CLASS, &cls, sizeof cls};
    objects.load_for(std::span(&entry, 1));
}

// A secret key generated inside the token: its value is a saved key of the token's.
bool value_only_on_token(const pkcs11_object& key) {
    return key.object_class() == CKO_SECRET_KEY && key.attributes().is_true(CKA_LOCAL) &&
           !key.attributes().has(CKA_VALUE);
}

CK_RV add_new(pkcs11_token_objects& objects, std::unique_ptr<pkcs11_object> object,
              CK_OBJECT_HANDLE_PTR out) {
    pkcs11_object* added = nullptr;
    if (CK_RV rv = objects.add(std::move(object), &added); rv != CKR_OK) return rv;
    *out = added->handle();
    return CKR_OK;
}

}  // namespace

CK_RV create_object(const resolved& r, CK_ATTRIBUTE_PTR p, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    std::span<const CK_ATTRIBUTE> tmpl;
    if (CK_RV rv = template_of(p, count, tmpl); rv != CKR_OK) return rv;
    const std::optional<CK_OBJECT_CLASS> cls = template_class(tmpl);
    if (!cls) return CKR_TEMPLATE_INCOMPLETE;
    std::unique_ptr<pkcs11_object> object = pkcs11_object::create(*cls, tmpl, r.session->handle());
    if (object == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    if (!access_allows(level_of(r), object->kind())) {
        return r.session->read_write() ? CKR_USER_NOT_LOGGED_IN : CKR_SESSION_READ_ONLY;
    }
    if (CK_RV rv = object->verifier().check_create(tmpl); rv != CKR_OK) return rv;
    if (CK_RV rv = settle_values(*object); rv != CKR_OK) return rv;
    pkcs11_token_objects& objects = objects_of(*r.token);
    objects.load_for(tmpl);
    return add_new(objects, std::move(object), out);
}

CK_RV copy_object(const resolved& r, CK_OBJECT_HANDLE source_handle, CK_ATTRIBUTE_PTR p,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    std::span<const CK_ATTRIBUTE> tmpl;
    if (CK_RV rv = template_of(p, count, tmpl); rv != CKR_OK) return rv;
    pkcs11_token_objects& objects = objects_of(*r.token);
    pkcs11_object* source = object_for(r, source_handle);
    if (source == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    const int level = level_of(r);
    // The class is the source's and cannot be changed: a template may not turn the copy into
    // another kind of object.
    const std::optional<CK_OBJECT_CLASS> cls = template_class(tmpl);
    if (cls && *cls != source->object_class()) return CKR_ATTRIBUTE_READ_ONLY;
    if (CK_RV rv = source->verifier().check_copy(tmpl); rv != CKR_OK) return rv;
    // The copy takes the whole value, also the part loading left on the token.
    if (CK_RV rv = objects.read_value(*source); rv != CKR_OK) return rv;

    std::unique_ptr<pkcs11_object> copy = source->clone();
    if (copy == nullptr) return CKR_GENERAL_ERROR;
    copy->attributes().set_all(tmpl);
    copy->set_creator(r.session->handle());
    settle_derived_flags(*copy);
    // A key or certificate lives in its container's records and files: a token copy would
    // share them, and destroying it would destroy the original.
    if (copy->is_token() && in_container(*source)) return CKR_ACTION_PROHIBITED;
    // A secret generated inside the token is the token's saved key under its original's
    // number, its value known nowhere else: a token copy would own another number, holding
    // none of it. (A session copy keeps the original's number.)
    if (copy->is_token() && value_only_on_token(*source)) return CKR_ACTION_PROHIBITED;
    forget_storage(*copy);
    // The copy's own kind counts too: no session makes by copying what it may not create.
    if (!access_allows(level, copy->kind())) return CKR_SESSION_READ_ONLY;
    if (CK_RV rv = settle_values(*copy); rv != CKR_OK) return rv;
    load_class(objects, copy->object_class());
    return add_new(objects, std::move(copy), out);
}

CK_RV destroy_object(const resolved& r, CK_OBJECT_HANDLE handle) {
    pkcs11_token_objects& objects = objects_of(*r.token);
    pkcs11_object* object = object_for(r, handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (!access_allows(level_of(r), object->kind())) return CKR_SESSION_READ_ONLY;
    return objects.remove(*object);
}

CK_RV get_object_size(const resolved& r, CK_OBJECT_HANDLE handle, CK_ULONG_PTR size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    const pkcs11_object* object = object_for(r, handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    *size = ck_ulong(object->size());
    return CKR_OK;
}

CK_RV get_attribute_value(const resolved& r, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR p,
                          CK_ULONG count) {
    if (p == nullptr) return CKR_ARGUMENTS_BAD;
    const std::span<CK_ATTRIBUTE> tmpl(p, count);
    pkcs11_token_objects& objects = objects_of(*r.token);
    // A private object the session may not see is no object: nothing is read for it.
    pkcs11_object* object = object_for(r, handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (CK_RV rv = objects.read_value(*object); rv != CKR_OK) return rv;

    CK_RV result = CKR_OK;
    for (CK_ATTRIBUTE& e : tmpl) {
        const pkcs11_attribute* a = object->attributes().find(e.type);
        CK_RV rv = CKR_OK;
        if (a == nullptr) {
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!value_readable(*object, e.type)) {
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (e.pValue == nullptr) {
            e.ulValueLen = ck_ulong(a->value.size());
        } else if (e.ulValueLen >= a->value.size()) {
            if (!a->value.empty()) std::memcpy(e.pValue, a->value.data(), a->value.size());
            e.ulValueLen = ck_ulong(a->value.size());
        } else {
            rv = CKR_BUFFER_TOO_SMALL;
        }
        if (rv != CKR_OK) {
            e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = rv;
        }
    }
    return result;
}

CK_RV set_attribute_value(const resolved& r, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR p,
                          CK_ULONG count) {
    if (p == nullptr) return CKR_ARGUMENTS_BAD;
    std::span<const CK_ATTRIBUTE> tmpl;
    if (CK_RV rv = template_of(p, count, tmpl); rv != CKR_OK) return rv;
    pkcs11_token_objects& objects = objects_of(*r.token);
    pkcs11_object* object = object_for(r, handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (!access_allows(level_of(r), object->kind())) {
        return r.session->read_write() ? CKR_USER_NOT_LOGGED_IN : CKR_SESSION_READ_ONLY;
    }
    if (CK_RV rv = check_change(*object, tmpl, r.session->access()); rv != CKR_OK) return rv;
    // A token object is written again whole: the part loading left out is needed too.
    if (CK_RV rv = objects.read_value(*object); rv != CKR_OK) return rv;

    // A change the token refuses leaves the object as it was.
    const pkcs11_attribute_mgr before = object->attributes();
    object->attributes().set_all(tmpl);
    const CK_RV rv = objects.update(*object);
    if (rv != CKR_OK) object->attributes() = before;
    return rv;
}

}  // namespace halvesta::pkcs11
