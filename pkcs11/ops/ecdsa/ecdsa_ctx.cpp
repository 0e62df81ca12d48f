/*
 * The ECDSA key context: signing goes through the token, verifying through ecdsa_host_verify, and
 * pair generation writes through the token's object list. Sign and verify share one path. start
 * checks the key class and selects a host digest, or leaves the buffer empty for raw CKM_ECDSA;
 * take feeds updates into whichever is in use; input yields the digest or the buffered bytes at
 * the final step. Encrypt and decrypt inits accept a key of the right class, but their work
 * returns refused.
 */
#include "pkcs11/ops/ecdsa/ecdsa_ctx.h"

#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/ops/ecdsa/ec_key.h"
#include "pkcs11/ops/ecdsa/ecdsa_token.h"
#include "protocol/algorithms.h"

namespace halvesta::pkcs11 {

namespace {

namespace alg = protocol::alg;

// Only these four identifiers are signed, so a row naming another digest, such as MD5, is refused
// at start.
bool signs_digest(uint32_t algorithm) {
    return algorithm == alg::sha1 || algorithm == alg::sha256 || algorithm == alg::sha384 ||
           algorithm == alg::sha512;
}

}  // namespace

std::unique_ptr<pkcs11_key_ctx> make_ecdsa_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_hardware_ecdsa_ctx>(args);
}

// algo_ is fixed here from the mechanism and key; CKM_ECDSA and CKM_EC_KEY_PAIR_GEN have
// identifier 0, which selects the raw-input path.
pkcs11_hardware_ecdsa_ctx::pkcs11_hardware_ecdsa_ctx(const ctx_args& args)
    : pkcs11_key_ctx(args), algo_(pkcs11_algo::of(args.mechanism.mechanism, args.key)) {}

// An EC key neither encrypts nor decrypts: the init takes the key of the right class, the work
// is refused.

CK_RV pkcs11_hardware_ecdsa_ctx::encrypt_init() {
    const pkcs11_object* k = key();
    // Encrypting takes the public key and decrypting the private key; a missing key or any other
    // class gives CKR_TEMPLATE_INCONSISTENT.
    if (k == nullptr || k->object_class() != CKO_PUBLIC_KEY) return CKR_TEMPLATE_INCONSISTENT;
    mark_active();
    return CKR_OK;
}
CK_RV pkcs11_hardware_ecdsa_ctx::encrypt_update(std::span<const uint8_t>, CK_BYTE_PTR,
                                                CK_ULONG_PTR) {
    return refused;
}
CK_RV pkcs11_hardware_ecdsa_ctx::encrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) {
    return refused;
}
CK_RV pkcs11_hardware_ecdsa_ctx::encrypt(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) {
    return refused;
}

CK_RV pkcs11_hardware_ecdsa_ctx::decrypt_init() {
    const pkcs11_object* k = key();
    if (k == nullptr || k->object_class() != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
    mark_active();
    return CKR_OK;
}
CK_RV pkcs11_hardware_ecdsa_ctx::decrypt_update(std::span<const uint8_t>, CK_BYTE_PTR,
                                                CK_ULONG_PTR) {
    return refused;
}
CK_RV pkcs11_hardware_ecdsa_ctx::decrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) {
    return refused;
}
CK_RV pkcs11_hardware_ecdsa_ctx::decrypt(std::span<const uint8_t>, CK_BYTE_PTR, CK_ULONG_PTR) {
    return refused;
}

// ---- Signing and verifying

CK_RV pkcs11_hardware_ecdsa_ctx::start(CK_OBJECT_CLASS key_class) {
    // The generation mechanism makes keys; it neither signs nor verifies.
    if (mechanism() == CKM_EC_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    // Sign passes CKO_PRIVATE_KEY and verify passes CKO_PUBLIC_KEY, so a key of the other class is
    // refused here.
    const pkcs11_object* k = key();
    if (k == nullptr || k->object_class() != key_class) return CKR_TEMPLATE_INCONSISTENT;
    digest_.reset();
    buffer_.clear();
    if (algo_.algorithm != 0) {
        if (!signs_digest(algo_.algorithm)) return CKR_MECHANISM_INVALID;
        if (CK_RV rv = digest_.select(algo_.algorithm); rv != CKR_OK) return rv;
    }
    mark_active();
    return CKR_OK;
}

CK_RV pkcs11_hardware_ecdsa_ctx::take(std::span<const uint8_t> data) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (algo_.algorithm != 0) return digest_.update(data);
    // Raw input is the caller's already-hashed value, capped at raw_input_max bytes summed across
    // updates; the digest path has no such cap.
    if (buffer_.size() + data.size() > raw_input_max) return CKR_DATA_LEN_RANGE;
    buffer_.append(data);
    return CKR_OK;
}

CK_RV pkcs11_hardware_ecdsa_ctx::input(std::vector<uint8_t>& out) {
    if (algo_.algorithm == 0) {
        const std::span<const uint8_t> d = buffer_.data();
        out.assign(d.begin(), d.end());
        return CKR_OK;
    }
    // Sized to the selected digest, for example 32 bytes for CKM_ECDSA_SHA256; finish spends the
    // digest, so input works once per operation.
    out.assign(digest_.size(), 0);
    return digest_.finish(out);
}

CK_RV pkcs11_hardware_ecdsa_ctx::sign_init() {
    return start(CKO_PRIVATE_KEY);
}

CK_RV pkcs11_hardware_ecdsa_ctx::sign_update(std::span<const uint8_t> data) {
    return take(data);
}

CK_RV pkcs11_hardware_ecdsa_ctx::sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    pkcs11_object* k = key();
    if (k == nullptr) return CKR_KEY_HANDLE_INVALID;
    const ec_curve_info* curve = nullptr;
    if (CK_RV rv = ec_curve_of_key(*k, curve); rv != CKR_OK) return rv;
    CK_RV rv = CKR_OK;
    // Output space is checked before input(), which spends the digest, so a return here leaves the
    // collected input in place.
    if (!output_fits(sig, sig_len, curve->signature_length, rv)) return rv;
    std::vector<uint8_t> in;
    if (rv = input(in); rv != CKR_OK) return rv;
    // Raw CKM_ECDSA with no bytes is refused, while a hashing mechanism always has a digest, even
    // of empty input.
    if (algo_.algorithm == 0 && in.empty()) return CKR_DATA_LEN_RANGE;
    rv = ecdsa_token_sign(token(), *k, *curve, algo_.algorithm, in,
                          std::span<uint8_t>(sig, curve->signature_length));
    if (rv != CKR_OK) return rv;
    *sig_len = ck_ulong(curve->signature_length);
    // Reached only on success; after a failed token call the context keeps its state and input.
    buffer_.clear();
    mark_finished();
    return CKR_OK;
}

CK_RV pkcs11_hardware_ecdsa_ctx::sign(std::span<const uint8_t> data, CK_BYTE_PTR sig,
                                      CK_ULONG_PTR sig_len) {
    return shared_sign(data, sig, sig_len);
}

CK_RV pkcs11_hardware_ecdsa_ctx::verify_init() {
    return start(CKO_PUBLIC_KEY);
}

CK_RV pkcs11_hardware_ecdsa_ctx::verify_update(std::span<const uint8_t> data) {
    return take(data);
}

CK_RV pkcs11_hardware_ecdsa_ctx::verify_final(std::span<const uint8_t> sig) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    pkcs11_object* k = key();
    if (k == nullptr) return CKR_KEY_HANDLE_INVALID;
    const ec_curve_info* curve = nullptr;
    if (CK_RV rv = ec_curve_of_key(*k, curve); rv != CKR_OK) return rv;
    // The signature must be exactly r || s for the key's curve, 64 bytes for P-256 and 132 for
    // P-521, and it is checked before the input is spent.
    if (sig.size() != curve->signature_length) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<uint8_t> in;
    if (CK_RV rv = input(in); rv != CKR_OK) return rv;
    // Any failure is passed through as is, and the context is not marked finished.
    if (CK_RV rv = ecdsa_host_verify(token(), *k, *curve, in, sig); rv != CKR_OK) return rv;
    buffer_.clear();
    mark_finished();
    return CKR_OK;
}

CK_RV pkcs11_hardware_ecdsa_ctx::verify(std::span<const uint8_t> data,
                                        std::span<const uint8_t> sig) {
    return shared_verify(data, sig);
}

CK_RV pkcs11_hardware_ecdsa_ctx::generate_key_pair(pkcs11_object& public_key,
                                                   pkcs11_object& private_key) {
    // Only the generation mechanism makes keys; every signing mechanism returns refused here.
    if (mechanism() != CKM_EC_KEY_PAIR_GEN) return refused;
    // The container and its key files change: this process's own write, so the handles of
    // objects already listed stay.
    return objects_of(token()).write_announced(
        [&] { return ecdsa_generate_pair(token(), public_key, private_key); });
}

}  // namespace halvesta::pkcs11
