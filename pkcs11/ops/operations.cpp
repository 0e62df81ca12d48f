/*
 * Checks and starts the five cryptographic operations on a session, and runs their single-part and
 * final calls. Each init with a key goes through start_on_key, which tests the mechanism, the key
 * and its usage attribute, makes a context, tags it with its kind and hands it to the session slot
 * that slot_of picks; digest_init does the same without a key. Encrypt and decrypt share one slot
 * and sign and verify another, so a session runs at most one of each pair at a time. Later calls
 * find their context through context_for and keep or end it by the rules of finish_single and
 * finish_operation.
 */
#include "pkcs11/ops/operations.h"

#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/objects/visible.h"
#include "pkcs11/ops/algo.h"
#include "pkcs11/ops/factory.h"
#include "pkcs11/ops/mechanism_kinds.h"

#include <memory>
#include <span>

namespace halvesta::pkcs11 {

namespace {

// A usage flag holds one byte, and values longer than this cap give CKR_BUFFER_TOO_SMALL.
// digest_key applies the same cap to a key's CKA_VALUE, so a 300-byte value cannot be digested.
constexpr std::size_t flag_value_max = 256;  // bytes read of a key's usage attribute

// The key's usage attribute (CKA_ENCRYPT, CKA_SIGN, ...) must be present and true.
CK_RV check_usage(const pkcs11_object& key, CK_ATTRIBUTE_TYPE usage) {
    // A missing attribute gives CKR_ATTRIBUTE_TYPE_INVALID, and a value over the cap gives
    // CKR_BUFFER_TOO_SMALL. Any value other than the single byte CK_TRUE, such as CK_FALSE or two
    // bytes, gives CKR_KEY_TYPE_INCONSISTENT.
    const pkcs11_attribute* a = key.attributes().find(usage);
    if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (a->value.size() > flag_value_max) return CKR_BUFFER_TOO_SMALL;
    if (a->value.size() != 1 || a->value[0] != CK_TRUE) return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

// Calls the init matching the kind the context was started for. op_kind::none has no init and
// gives CKR_GENERAL_ERROR.
CK_RV run_init(pkcs11_key_ctx& c, op_kind kind) {
    switch (kind) {
        case op_kind::encrypt: return c.encrypt_init();
        case op_kind::decrypt: return c.decrypt_init();
        case op_kind::digest: return c.digest_init();
        case op_kind::sign: return c.sign_init();
        case op_kind::verify: return c.verify_init();
        case op_kind::none: break;
    }
    return CKR_GENERAL_ERROR;
}

// Holds what differs between the four key inits: the operation kind, the usage attribute the key
// must hold true, and whether the mechanism's parameter is checked. The cipher inits check it; the
// signature inits do not.
struct init_rules {
    op_kind kind;
    CK_ATTRIBUTE_TYPE usage;
    bool parameter_check;
};

// The checks of an init on a key in order, then the context, its init, and the slot.
CK_RV start_on_key(const resolved& r, const init_rules& rules, CK_MECHANISM_PTR mechanism,
                   CK_OBJECT_HANDLE key_handle) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    pkcs11_object* key = object_for(r, key_handle);
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    const op_slot slot = slot_of(rules.kind);
    // A busy slot is checked before the mechanism, so a second init on the same slot gives
    // CKR_OPERATION_ACTIVE even with a mechanism that would be refused.
    if (r.session->active(slot) != nullptr) return CKR_OPERATION_ACTIVE;
    // Mechanisms absent from the kinds table fail here, key generation ones included.
    if (!mechanism_serves(mechanism->mechanism, rules.kind)) return CKR_MECHANISM_INVALID;
    if (CK_RV rv = check_usage(*key, rules.usage); rv != CKR_OK) return rv;
    if (rules.parameter_check) {
        if (CK_RV rv = check_mechanism_parameter(*mechanism); rv != CKR_OK) return rv;
    }
    std::unique_ptr<pkcs11_key_ctx> context;
    if (CK_RV rv = make_context(*mechanism, key, *r.token, context); rv != CKR_OK) return rv;
    // context_for later compares this kind with each call's. An encrypt context in the shared
    // cipher slot therefore answers C_Decrypt with CKR_OPERATION_NOT_INITIALIZED.
    context->set_kind(rules.kind);
    // begin_operation receives both the new context and the init to run on it, and the init's
    // result is what start_on_key returns.
    return r.session->begin_operation(slot, std::move(context), [&](pkcs11_context& c) {
        return run_init(static_cast<pkcs11_key_ctx&>(c), rules.kind);
    });
}

// Input of a call: a NULL pointer stands for no bytes only when the length is 0.
bool input_ok(CK_BYTE_PTR data, CK_ULONG length) {
    return data != nullptr || length == 0;
}

// After input_ok, a NULL pointer only ever comes with length 0, so the empty span loses nothing.
std::span<const uint8_t> bytes(CK_BYTE_PTR data, CK_ULONG length) {
    if (data == nullptr) return {};
    return {data, static_cast<std::size_t>(length)};
}

}  // namespace

// Three cases give nullptr: an empty slot or one holding another context type (the dynamic_cast
// fails), a context started for another kind, and a key the session can no longer find. In the
// last case the operation is also ended.
pkcs11_key_ctx* context_for(const resolved& r, op_kind kind) {
    auto* context = dynamic_cast<pkcs11_key_ctx*>(r.session->active(slot_of(kind)));
    if (context == nullptr || context->kind() != kind) return nullptr;
    // A key the session may no longer see (its application logged out) is not used again.
    const CK_OBJECT_HANDLE key = context->key_handle();
    // A context whose key handle is CK_INVALID_HANDLE skips the lookup.
    if (key != CK_INVALID_HANDLE && object_for(r, key) == nullptr) {
        r.session->end_operation(slot_of(kind));
        return nullptr;
    }
    return context;
}

// ---- Inits

CK_RV encrypt_init(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    // Encryption needs CKA_ENCRYPT true on the key and a valid mechanism parameter.
    return start_on_key(r, {op_kind::encrypt, CKA_ENCRYPT, true}, mechanism, key);
}

CK_RV decrypt_init(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return start_on_key(r, {op_kind::decrypt, CKA_DECRYPT, true}, mechanism, key);
}

CK_RV sign_init(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return start_on_key(r, {op_kind::sign, CKA_SIGN, false}, mechanism, key);
}

CK_RV verify_init(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return start_on_key(r, {op_kind::verify, CKA_VERIFY, false}, mechanism, key);
}

// A digest uses no key, so there is no key lookup, usage check or parameter check. Only the busy
// slot and the mechanism are tested, in that order.
CK_RV digest_init(const resolved& r, CK_MECHANISM_PTR mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (r.session->active(op_slot::digest) != nullptr) return CKR_OPERATION_ACTIVE;
    if (!mechanism_serves(mechanism->mechanism, op_kind::digest)) return CKR_MECHANISM_INVALID;
    std::unique_ptr<pkcs11_key_ctx> context;
    if (CK_RV rv = make_context(*mechanism, nullptr, *r.token, context); rv != CKR_OK) return rv;
    context->set_kind(op_kind::digest);
    return r.session->begin_operation(op_slot::digest, std::move(context), [](pkcs11_context& c) {
        return static_cast<pkcs11_key_ctx&>(c).digest_init();
    });
}

// ---- Single-part and final calls

CK_RV encrypt(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
              CK_ULONG_PTR out_len) {
    // A NULL `out` makes the call a length query. For example, a first call with out NULL that
    // returns CKR_OK keeps the operation, so the caller can repeat it with a buffer; that second
    // successful call ends it.
    if (!input_ok(data, data_len) || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return finish_single(r, op_kind::encrypt, out == nullptr, [&](pkcs11_key_ctx& c) {
        return c.encrypt(bytes(data, data_len), out, out_len);
    });
}

// Uses finish_operation, not finish_single, so an operation fed by updates can be finished here.
CK_RV encrypt_final(const resolved& r, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return finish_operation(r, op_kind::encrypt, out == nullptr,
                            [&](pkcs11_key_ctx& c) { return c.encrypt_final(out, out_len); });
}

CK_RV decrypt(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
              CK_ULONG_PTR out_len) {
    if (!input_ok(data, data_len) || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return finish_single(r, op_kind::decrypt, out == nullptr, [&](pkcs11_key_ctx& c) {
        return c.decrypt(bytes(data, data_len), out, out_len);
    });
}

CK_RV decrypt_final(const resolved& r, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return finish_operation(r, op_kind::decrypt, out == nullptr,
                            [&](pkcs11_key_ctx& c) { return c.decrypt_final(out, out_len); });
}

CK_RV digest(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
             CK_ULONG_PTR out_len) {
    if (!input_ok(data, data_len) || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return finish_single(r, op_kind::digest, out == nullptr, [&](pkcs11_key_ctx& c) {
        return c.digest(bytes(data, data_len), out, out_len);
    });
}

CK_RV digest_final(const resolved& r, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return finish_operation(r, op_kind::digest, out == nullptr,
                            [&](pkcs11_key_ctx& c) { return c.digest_final(out, out_len); });
}

// The key and its CKA_VALUE are checked before the digest operation is looked at. With no digest
// started, an unknown handle still gives CKR_KEY_HANDLE_INVALID, and these early returns leave any
// running digest untouched.
CK_RV digest_key(const resolved& r, CK_OBJECT_HANDLE key_handle) {
    const pkcs11_object* key = object_for(r, key_handle);
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    const pkcs11_attribute* value = key->attributes().find(CKA_VALUE);
    if (value == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (value->value.size() > flag_value_max) return CKR_BUFFER_TOO_SMALL;
    // length_query is false, so a successful key digest marks the operation as fed by updates.
    // From then on only digest_final can finish it, and a single-part digest gives
    // CKR_OPERATION_ACTIVE.
    return run_update(r, op_kind::digest, false,
                      [&](pkcs11_key_ctx& c) { return c.digest_update(value->value); });
}

// A NULL sig asks only for the signature length, as with encrypt.
CK_RV sign(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sig_len) {
    if (!input_ok(data, data_len) || sig_len == nullptr) return CKR_ARGUMENTS_BAD;
    return finish_single(r, op_kind::sign, sig == nullptr, [&](pkcs11_key_ctx& c) {
        return c.sign(bytes(data, data_len), sig, sig_len);
    });
}

CK_RV sign_final(const resolved& r, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
    if (sig_len == nullptr) return CKR_ARGUMENTS_BAD;
    return finish_operation(r, op_kind::sign, sig == nullptr,
                            [&](pkcs11_key_ctx& c) { return c.sign_final(sig, sig_len); });
}

CK_RV verify(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig,
             CK_ULONG sig_len) {
    // Verification has no output to size, so it is never a length query. Both the data and the
    // signature may be NULL only with length 0.
    if (!input_ok(data, data_len) || !input_ok(sig, sig_len)) return CKR_ARGUMENTS_BAD;
    return finish_single(r, op_kind::verify, false, [&](pkcs11_key_ctx& c) {
        return c.verify(bytes(data, data_len), bytes(sig, sig_len));
    });
}

CK_RV verify_final(const resolved& r, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    if (!input_ok(sig, sig_len)) return CKR_ARGUMENTS_BAD;
    return finish_operation(r, op_kind::verify, false, [&](pkcs11_key_ctx& c) {
        return c.verify_final(bytes(sig, sig_len));
    });
}

}  // namespace halvesta::pkcs11
