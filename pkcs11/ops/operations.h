#pragma once
// The session side of the cryptographic functions: the checks of each init, the context made
// for it and put into the session's slot, and the one rule by which every single-part and
// final call keeps or ends its operation. Called by the entry points under the module lock
// with the session and its token resolved.

#include "pkcs11/cryptoki.h"
#include "pkcs11/ops/key_ctx.h"
#include "pkcs11/sessions/resolve.h"
#include "pkcs11/sessions/session.h"

namespace halvesta::pkcs11 {

// The context of the slot if it was started for `kind`; nullptr otherwise.
pkcs11_key_ctx* context_for(const resolved& r, op_kind kind);

inline op_slot slot_of(op_kind kind) {
    switch (kind) {
        case op_kind::digest: return op_slot::digest;
        case op_kind::encrypt:
        case op_kind::decrypt: return op_slot::cipher;
        default: return op_slot::signature;
    }
}

// The ending rule of every single-part and final call: no operation of that kind gives
// CKR_OPERATION_NOT_INITIALIZED; otherwise `call(context)` runs, and the operation stays only
// when the result is CKR_BUFFER_TOO_SMALL, or CKR_OK with no output buffer (a length query).
// Everything else (success with output, any failure, an escaping exception) ends it.
template <class Call>
CK_RV finish_operation(const resolved& r, op_kind kind, bool length_query, Call call) {
    pkcs11_key_ctx* context = context_for(r, kind);
    if (context == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    operation_end end(*r.session, slot_of(kind));
    return end.keep_if(call(*context), length_query);
}

// A single-part call: as finish_operation, but on an operation that an update has fed it is
// CKR_OPERATION_ACTIVE, and the operation ends (its input would otherwise be lost silently).
template <class Call>
CK_RV finish_single(const resolved& r, op_kind kind, bool length_query, Call call) {
    pkcs11_key_ctx* context = context_for(r, kind);
    if (context != nullptr && context->updated()) {
        r.session->end_operation(slot_of(kind));
        return CKR_OPERATION_ACTIVE;
    }
    return finish_operation(r, kind, length_query, call);
}

// The ending rule of every update: no operation of that kind gives
// CKR_OPERATION_NOT_INITIALIZED; otherwise `step(context)` runs, and the operation stays only
// when it succeeded or found the output buffer too small. An update that took input (not a
// length query) marks the operation as fed by updates.
template <class Step>
CK_RV run_update(const resolved& r, op_kind kind, bool length_query, Step step) {
    pkcs11_key_ctx* context = context_for(r, kind);
    if (context == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    operation_end end(*r.session, slot_of(kind));
    const CK_RV rv = end.keep_update(step(*context));
    if (rv == CKR_OK && !length_query) context->mark_updated();
    return rv;
}

// Ends the session's operation of `kind`, if one of that kind runs.
inline void end_operation_of(const resolved& r, op_kind kind) {
    if (context_for(r, kind) != nullptr) r.session->end_operation(slot_of(kind));
}

// The result of an update whose own checks come before its operation is looked at
// (C_DigestKey: the key and its value): any failure but a short buffer ends the operation.
inline CK_RV update_result(const resolved& r, op_kind kind, CK_RV rv) {
    if (!update_keeps_operation(rv)) end_operation_of(r, kind);
    return rv;
}

CK_RV encrypt_init(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV decrypt_init(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV digest_init(const resolved& r, CK_MECHANISM_PTR mechanism);
CK_RV sign_init(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV verify_init(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);

CK_RV encrypt(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
              CK_ULONG_PTR out_len);
CK_RV encrypt_final(const resolved& r, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
CK_RV decrypt(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
              CK_ULONG_PTR out_len);
CK_RV decrypt_final(const resolved& r, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
CK_RV digest(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR out,
             CK_ULONG_PTR out_len);
CK_RV digest_final(const resolved& r, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
CK_RV digest_key(const resolved& r, CK_OBJECT_HANDLE key);
CK_RV sign(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sig_len);
CK_RV sign_final(const resolved& r, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len);
CK_RV verify(const resolved& r, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig,
             CK_ULONG sig_len);
CK_RV verify_final(const resolved& r, CK_BYTE_PTR sig, CK_ULONG sig_len);

// Key management: a context made for the one call and deleted after it.
CK_RV generate_key(const resolved& r, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR tmpl,
                   CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
CK_RV generate_key_pair(const resolved& r, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR public_tmpl, CK_ULONG public_count,
                        CK_ATTRIBUTE_PTR private_tmpl, CK_ULONG private_count,
                        CK_OBJECT_HANDLE_PTR public_out, CK_OBJECT_HANDLE_PTR private_out);
CK_RV wrap_key(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
               CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
CK_RV unwrap_key(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping_key,
                 CK_BYTE_PTR wrapped, CK_ULONG wrapped_len, CK_ATTRIBUTE_PTR tmpl,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
CK_RV derive_key(const resolved& r, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                 CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out);

}  // namespace halvesta::pkcs11
