// RC4 on the host: a stream cipher, so every update gives as much output as it takes.
#include "pkcs11/ops/soft/soft_block.h"

#include "pkcs11/ops/soft/soft_block_key.h"
#include "pkcs11/ops/soft/soft_support.h"

namespace halvesta::pkcs11 {

// Any earlier cipher is dropped first, so a failed setup leaves no usable stream. The key value
// may be at most crypto::rc4_max_key bytes, and the context is marked active only once the cipher
// has started.
CK_RV pkcs11_soft_rc4_ctx::setup() {
    cipher_.reset();
    if (mechanism() != CKM_RC4) return CKR_MECHANISM_INVALID;
    std::span<const uint8_t> value;
    if (CK_RV rv = key_value(key(), crypto::rc4_max_key, value); rv != CKR_OK) return rv;
    auto c = crypto::rc4_cipher::start(value);
    if (!c) return soft_rv(c.err());
    cipher_.emplace(std::move(*c));
    mark_active();
    return CKR_OK;
}

// Shared by update and single-part encrypt: output is always exactly as long as input. When
// output_fits says the output cannot be written now, its rv is returned as is and the keystream is
// not advanced.
CK_RV pkcs11_soft_rc4_ctx::stream(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                  CK_ULONG_PTR out_len) {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    if (!output_fits(out, out_len, in.size(), rv)) return rv;
    auto s = cipher_->process(in, std::span(out, in.size()));
    if (!s) return soft_rv(s.err());
    *out_len = ck_ulong(in.size());
    return CKR_OK;
}

CK_RV pkcs11_soft_rc4_ctx::encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                          CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    return stream(in, out, out_len);
}

CK_RV pkcs11_soft_rc4_ctx::encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                   CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    CK_RV rv = stream(in, out, out_len);
    // The stream ends only when output was really written. A call with null out leaves it active
    // so the caller can call again with a buffer.
    if (rv == CKR_OK && out != nullptr) mark_finished();
    return rv;
}

CK_RV pkcs11_soft_rc4_ctx::encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    *out_len = 0;
    // A final without a buffer is a length query and leaves the stream open.
    if (out != nullptr) mark_finished();
    return CKR_OK;
}

// Only CKM_RC4_KEY_GEN is accepted. The new secret is rc4_size bytes drawn through the token.
CK_RV pkcs11_soft_rc4_ctx::generate_key(pkcs11_object& key) {
    if (mechanism() != CKM_RC4_KEY_GEN) return CKR_MECHANISM_INVALID;
    return generate_secret(token(), key, 0, rc4_size);
}

}  // namespace halvesta::pkcs11
