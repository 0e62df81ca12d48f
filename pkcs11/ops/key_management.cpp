// Key generation, wrapping, unwrapping and derivation: the objects are built from the
// templates, a context is made for the one call and deleted after it, and the new objects
// join the token (stored on it when they are token objects). A failure leaves no object.
#include "pkcs11/objects/attribute_rules.h"
#include "pkcs11/objects/generated_object.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/template_check.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/objects/visible.h"
#include "pkcs11/ops/factory.h"
#include "pkcs11/ops/operations.h"
#include "pkcs11/slots/mechanism.h"

#include <memory>
#include <span>

namespace halvesta::pkcs11 {

namespace {

// Turns the caller's template into a span. A NULL template gives an empty span whatever the count;
// since every caller first passes template_ok, a NULL template reaching here always comes with a
// count of 0.
std::span<const CK_ATTRIBUTE> entries(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    if (tmpl == nullptr) return {};
    return {tmpl, static_cast<std::size_t>(count)};
}

// A NULL template is accepted only as an empty one: (NULL, 0) passes, while (NULL, 3) gives false
// and the callers return CKR_ARGUMENTS_BAD.
bool template_ok(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return tmpl != nullptr || count == 0;
}

// A key-management call runs only with a mechanism whose information advertises it (CKF_WRAP,
// CKF_UNWRAP, CKF_GENERATE, CKF_GENERATE_KEY_PAIR, CKF_DERIVE): a cipher generates no key
// pair, a generation mechanism wraps nothing.
bool advertises(CK_MECHANISM_TYPE type, CK_FLAGS flag) {
    // Looks in mechanism_table() first, then in mechanisms_beyond_table(). The first row with the
    // type decides, so a type listed in both takes its flags from the first table. A type in
    // neither gives false, which the callers turn into CKR_MECHANISM_INVALID.
    for (const auto rows : {mechanism_table(), mechanisms_beyond_table()}) {
        for (const mechanism_row& row : rows) {
            if (row.type == type) return (row.flags & flag) != 0;
        }
    }
    return false;
}

// RSA key pairs come in two sizes; a template without a size asks for the smaller.
CK_RV settle_rsa_size(pkcs11_object& public_key) {
    // Only the public key's attributes are read and changed here; the private template plays no
    // part in the size.
    pkcs11_attribute_mgr& a = public_key.attributes();
    CK_ULONG bits = 0;
    // CKA_MODULUS_BITS wins over CKA_MODULUS. With only a modulus, the size is its byte length
    // times 8, so a 256-byte modulus gives 2048.
    if (std::optional<CK_ULONG> given = a.ulong_value(CKA_MODULUS_BITS))
        bits = *given;
    else if (a.has(CKA_MODULUS))
        bits = 8 * static_cast<CK_ULONG>(a.bytes(CKA_MODULUS).size());
    // A zero size means neither attribute gave one, or one gave 0, or the modulus was empty.
    // CKA_MODULUS_BITS is then set to 1024 on the public key before generation.
    if (bits == 0) {
        a.set_ulong(CKA_MODULUS_BITS, 1024);
        return CKR_OK;
    }
    // Any other size is refused: 1536 or 3072 bits give CKR_KEY_SIZE_RANGE.
    return bits == 1024 || bits == 2048 ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// Takes an object back off the token and out of the list after a later step failed.
void undo(pkcs11_token_objects& objects, pkcs11_object* added) {
    // A NULL pointer means nothing was added, so undo can be called whether or not the add
    // happened.
    if (added != nullptr) objects.remove(*added);
}

}  // namespace

// Checks run in this order: arguments, the CKF_GENERATE flag, the template. Then the object is
// built from the template with the session's access level and handle. The object joins the token
// list before the context generates into it, so a failed generation has to take it off again.
CK_RV generate_key(const resolved& r, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR tmpl,
                   CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    if (mechanism == nullptr || out == nullptr || !template_ok(tmpl, count))
        return CKR_ARGUMENTS_BAD;
    if (!advertises(mechanism->mechanism, CKF_GENERATE)) return CKR_MECHANISM_INVALID;
    if (CK_RV rv = check_template(tmpl, count); rv != CKR_OK) return rv;
    std::unique_ptr<pkcs11_object> key;
    if (CK_RV rv = make_generated_object(r.session->access(), r.session->handle(),
                                         CKO_SECRET_KEY, entries(tmpl, count),
                                         mechanism->mechanism, key);
        rv != CKR_OK)
        return rv;
    // The context is made with the key while the key is still owned here. If this fails, the
    // unique_ptr frees the unadded object.
    std::unique_ptr<pkcs11_key_ctx> context;
    if (CK_RV rv = make_context(*mechanism, key.get(), *r.token, context); rv != CKR_OK)
        return rv;
    pkcs11_token_objects& objects = objects_of(*r.token);
    pkcs11_object* added = nullptr;
    if (CK_RV rv = objects.add(std::move(key), &added); rv != CKR_OK) return rv;
    // Generation fills the object already in the list, reached through `added`, which is why a
    // failure here needs undo rather than a plain return.
    if (CK_RV rv = context->generate_key(*added); rv != CKR_OK) {
        undo(objects, added);
        return rv;
    }
    *out = added->handle();
    return CKR_OK;
}

// Unlike generate_key, both objects are built and filled completely before either joins the list.
// A failed generation just lets the two unique_ptrs free them; only a failed second add needs
// undo.
CK_RV generate_key_pair(const resolved& r, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR public_tmpl, CK_ULONG public_count,
                        CK_ATTRIBUTE_PTR private_tmpl, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_out, CK_OBJECT_HANDLE_PTR private_out) {
    if (mechanism == nullptr || public_out == nullptr || private_out == nullptr ||
        !template_ok(public_tmpl, public_count) || !template_ok(private_tmpl, private_count))
        return CKR_ARGUMENTS_BAD;
    if (!advertises(mechanism->mechanism, CKF_GENERATE_KEY_PAIR)) return CKR_MECHANISM_INVALID;
    if (CK_RV rv = check_template(public_tmpl, public_count); rv != CKR_OK) return rv;
    if (CK_RV rv = check_template(private_tmpl, private_count); rv != CKR_OK) return rv;
    // A session in the Security Officer read-write state may not generate a pair. This check comes
    // after the template checks, so a bad template is reported first.
    if (r.session->state() == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_READ_WRITE_SO_EXISTS;

    // Both keys are built with the same access level and session handle.
    const access_level level = r.session->access();
    std::unique_ptr<pkcs11_object> public_key;
    std::unique_ptr<pkcs11_object> private_key;
    if (CK_RV rv = make_generated_object(level, r.session->handle(), CKO_PUBLIC_KEY,
                                         entries(public_tmpl, public_count),
                                         mechanism->mechanism, public_key);
        rv != CKR_OK)
        return rv;
    if (CK_RV rv = make_generated_object(level, r.session->handle(), CKO_PRIVATE_KEY,
                                         entries(private_tmpl, private_count),
                                         mechanism->mechanism, private_key);
        rv != CKR_OK)
        return rv;
    // The built objects' classes are checked again, whatever the templates carried: a public half
    // that is not CKO_PUBLIC_KEY or a private half that is not CKO_PRIVATE_KEY gives
    // CKR_TEMPLATE_INCONSISTENT.
    if (public_key->object_class() != CKO_PUBLIC_KEY ||
        private_key->object_class() != CKO_PRIVATE_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    // The private key lives on the token, in a container.
    if (private_key->attributes().flag(CKA_TOKEN) != std::optional<bool>(true))
        return CKR_TEMPLATE_INCONSISTENT;

    // The RSA size rule applies only when the mechanism has a factory row whose key type is
    // CKK_RSA. A mechanism with no row, or with another key type, skips it.
    const factory_row* row = factory_row_of(mechanism->mechanism);
    if (row != nullptr && row->key_type == CKK_RSA) {
        // Runs before the search template below and before any context is made, so a bad size
        // costs no context.
        if (CK_RV rv = settle_rsa_size(*public_key); rv != CKR_OK) return rv;
    }

    pkcs11_token_objects& objects = objects_of(*r.token);
    // key_class must outlive the load_for call because the attribute points at it. The const_cast
    // is needed only because CK_ATTRIBUTE's value pointer is not const.
    const CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    const CK_ATTRIBUTE containers[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&key_class),
                                        sizeof key_class}};
    // Hands load_for a one-attribute search template, class CKO_PRIVATE_KEY, before the context is
    // made and the pair generated.
    objects.load_for(containers);

    std::unique_ptr<pkcs11_key_ctx> context;
    // The context gets no key (nullptr); the pair is produced from the mechanism alone.
    if (CK_RV rv = make_context(*mechanism, nullptr, *r.token, context); rv != CKR_OK) return rv;
    if (CK_RV rv = context->generate_key_pair(*public_key, *private_key); rv != CKR_OK)
        return rv;
    // The context is deleted here, before the objects join the list, rather than at return.
    context.reset();

    pkcs11_object* added_public = nullptr;
    pkcs11_object* added_private = nullptr;
    if (CK_RV rv = objects.add_generated(std::move(public_key), &added_public); rv != CKR_OK)
        return rv;
    // If the private key cannot be added, the public one is taken back off, so either both handles
    // come out or neither does.
    if (CK_RV rv = objects.add_generated(std::move(private_key), &added_private); rv != CKR_OK) {
        undo(objects, added_public);
        return rv;
    }
    *public_out = added_public->handle();
    *private_out = added_private->handle();
    return CKR_OK;
}

// Produces no object; the wrapping key's context writes the wrapped bytes. `out` is passed on as
// is, and only out_len must be present. The order of the checks decides the error: with both
// handles bad the caller gets CKR_WRAPPING_KEY_HANDLE_INVALID, and a wrapping key without CKA_WRAP
// is reported before the second handle is looked at.
CK_RV wrap_key(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
               CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (mechanism == nullptr || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    if (!advertises(mechanism->mechanism, CKF_WRAP)) return CKR_MECHANISM_INVALID;
    pkcs11_object* wrapper = key_for(r, wrapping_key);
    if (wrapper == nullptr) return CKR_WRAPPING_KEY_HANDLE_INVALID;
    if (!wrapper->attributes().is_true(CKA_WRAP)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    pkcs11_object* wrapped = key_for(r, key);
    if (wrapped == nullptr) return CKR_KEY_HANDLE_INVALID;
    // A key without CKA_EXTRACTABLE true is not wrapped, whatever the wrapping key allows.
    if (!wrapped->attributes().is_true(CKA_EXTRACTABLE)) return CKR_KEY_NOT_WRAPPABLE;
    std::unique_ptr<pkcs11_key_ctx> context;
    if (CK_RV rv = make_context(*mechanism, wrapper, *r.token, context); rv != CKR_OK) return rv;
    return context->wrap_key(*wrapped, out, out_len);
}

// The wrapped bytes must be given even when wrapped_len is 0, unlike the template, which may be
// NULL when empty. The new key is built and filled before it joins the list, so any failure just
// frees it.
CK_RV unwrap_key(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping_key,
                 CK_BYTE_PTR wrapped, CK_ULONG wrapped_len, CK_ATTRIBUTE_PTR tmpl,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    if (mechanism == nullptr || out == nullptr || wrapped == nullptr || !template_ok(tmpl, count))
        return CKR_ARGUMENTS_BAD;
    if (!advertises(mechanism->mechanism, CKF_UNWRAP)) return CKR_MECHANISM_INVALID;
    if (CK_RV rv = check_template(tmpl, count); rv != CKR_OK) return rv;
    pkcs11_token_objects& objects = objects_of(*r.token);
    pkcs11_object* unwrapper = key_for(r, unwrapping_key);
    if (unwrapper == nullptr) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    if (!unwrapper->attributes().is_true(CKA_UNWRAP)) return CKR_KEY_FUNCTION_NOT_PERMITTED;

    // The new key's type and class come from the template.
    pkcs11_attribute_mgr given;
    // `given` is a throwaway copy of the template, read only to settle the key type and class
    // before the object exists.
    given.set_all(entries(tmpl, count));
    // Key type comes from CKA_KEY_TYPE if given. Otherwise it is CKK_EC when the template has
    // CKA_EC_PARAMS, else it stays any_key_type, which is refused as an incomplete template.
    CK_KEY_TYPE key_type = any_key_type;
    if (std::optional<CK_ULONG> t = given.ulong_value(CKA_KEY_TYPE))
        key_type = *t;
    else if (given.has(CKA_EC_PARAMS))
        key_type = CKK_EC;
    if (key_type == any_key_type) return CKR_TEMPLATE_INCOMPLETE;
    // Without CKA_CLASS, an RSA key is unwrapped as a private key and every other type as a secret
    // key. {CKA_KEY_TYPE = CKK_RSA} gives CKO_PRIVATE_KEY; {CKA_KEY_TYPE = CKK_AES} gives
    // CKO_SECRET_KEY.
    const CK_OBJECT_CLASS cls = given.ulong_value(CKA_CLASS).value_or(
        key_type == CKK_RSA ? CKO_PRIVATE_KEY : CKO_SECRET_KEY);
    std::unique_ptr<pkcs11_object> key =
        pkcs11_object::create(cls, entries(tmpl, count), r.session->handle());
    // create returning nullptr is reported as CKR_TEMPLATE_INCOMPLETE.
    if (key == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    // The object's own verifier then judges the template for unwrapping.
    if (CK_RV rv = key->verifier().check_unwrap(entries(tmpl, count)); rv != CKR_OK) return rv;
    // The session's access level must allow an object of this kind; a refusal is
    // CKR_SESSION_READ_ONLY.
    if (!access_allows(static_cast<int>(r.session->access()), key->kind()))
        return CKR_SESSION_READ_ONLY;
    pkcs11_attribute_mgr& a = key->attributes();
    // These values are written after create, replacing whatever the template gave for them: the
    // settled key type, an unavailable generating mechanism, and false for local, always-sensitive
    // and never-extractable.
    a.set_ulong(CKA_KEY_TYPE, key_type);
    a.set_ulong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
    a.set_bool(CKA_LOCAL, false);
    a.set_bool(CKA_ALWAYS_SENSITIVE, false);
    a.set_bool(CKA_NEVER_EXTRACTABLE, false);
    // CKA_EXTRACTABLE is the one attribute here the template can decide. It defaults to true only
    // when the template leaves it out.
    if (!given.has(CKA_EXTRACTABLE)) a.set_bool(CKA_EXTRACTABLE, true);

    std::unique_ptr<pkcs11_key_ctx> context;
    // The context is made on the unwrapping key; the new key only receives the result.
    if (CK_RV rv = make_context(*mechanism, unwrapper, *r.token, context); rv != CKR_OK)
        return rv;
    if (CK_RV rv = context->unwrap_key(std::span<const uint8_t>(wrapped, wrapped_len), *key);
        rv != CKR_OK)
        return rv;
    pkcs11_object* added = nullptr;
    // The key joins the list only after unwrapping succeeded.
    if (CK_RV rv = objects.add(std::move(key), &added); rv != CKR_OK) return rv;
    *out = added->handle();
    return CKR_OK;
}

// Follows the same path as unwrap_key. The base key must be found and carry CKA_DERIVE true; the
// new secret key is built, typed, derived into and only then added. A failure before the add
// leaves the unadded key to be freed.
CK_RV derive_key(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                 CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    if (mechanism == nullptr || out == nullptr || !template_ok(tmpl, count))
        return CKR_ARGUMENTS_BAD;
    if (!advertises(mechanism->mechanism, CKF_DERIVE)) return CKR_MECHANISM_INVALID;
    if (CK_RV rv = check_template(tmpl, count); rv != CKR_OK) return rv;
    pkcs11_token_objects& objects = objects_of(*r.token);
    pkcs11_object* base = key_for(r, base_key);
    if (base == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (!base->attributes().is_true(CKA_DERIVE)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // A derivation makes a secret key; a template of another class is refused.
    std::unique_ptr<pkcs11_object> key =
        pkcs11_object::create(CKO_SECRET_KEY, entries(tmpl, count), r.session->handle());
    // A failed create is reported here as CKR_TEMPLATE_INCONSISTENT, not CKR_TEMPLATE_INCOMPLETE
    // as in unwrap_key.
    if (key == nullptr || key->object_class() != CKO_SECRET_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    if (!access_allows(static_cast<int>(r.session->access()), key->kind()))
        return CKR_SESSION_READ_ONLY;
    // Without CKA_KEY_TYPE in the template, the key becomes CKK_GENERIC_SECRET; a given type is
    // kept.
    if (!key->attributes().has(CKA_KEY_TYPE))
        key->attributes().set_ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    std::unique_ptr<pkcs11_key_ctx> context;
    if (CK_RV rv = make_context(*mechanism, base, *r.token, context); rv != CKR_OK) return rv;
    if (CK_RV rv = context->derive_key(*key); rv != CKR_OK) return rv;
    // Runs after the derivation and before the add, with the base key as input, so the settled
    // flags are in place when the key joins the list.
    settle_derived_key_flags(*base, *key);
    // A token key is stored like any other.
    pkcs11_object* added = nullptr;
    if (CK_RV rv = objects.add(std::move(key), &added); rv != CKR_OK) return rv;
    *out = added->handle();
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
