/*
 * Serves digests, HMAC signing and verifying, and key derivation on the host, with the digest
 * chosen once from the mechanism by a table lookup. A context holds at most one of a hasher or a
 * MAC: each init clears both before starting its own, and each update or final checks that the one
 * it needs exists. A single-part sign or verify reuses the MAC only when C_SignInit or
 * C_VerifyInit has just started it and nothing has been fed since; otherwise it goes to the shared
 * path. Derivation digests the base key and keeps a prefix of the digest as the new key's value.
 */
#include "pkcs11/ops/soft/soft_hash.h"

#include "crypto/secure.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/ops/soft/soft_support.h"

#include <array>
#include <cstring>

namespace halvesta::pkcs11 {

namespace {

using crypto::digest_alg;

// The digest every mechanism of the two families works with: plain digests, their HMACs and
// their key derivations.
struct hash_row {
    CK_MECHANISM_TYPE mechanism;
    digest_alg alg;
};

// Several mechanisms share one digest; a mechanism missing here leaves the context without a
// digest, and every init and derivation then answers CKR_MECHANISM_INVALID.
constexpr std::array<hash_row, 19> hash_rows = {{
    {CKM_MD5, digest_alg::md5},
    {CKM_MD5_HMAC, digest_alg::md5},
    {CKM_MD5_KEY_DERIVATION, digest_alg::md5},
    {CKM_SHA_1, digest_alg::sha1},
    {CKM_SHA_1_HMAC, digest_alg::sha1},
    {CKM_SHA1_KEY_DERIVATION, digest_alg::sha1},
    {CKM_SHA224, digest_alg::sha224},
    {CKM_SHA256, digest_alg::sha256},
    {CKM_SHA256_HMAC, digest_alg::sha256},
    {CKM_SHA256_KEY_DERIVATION, digest_alg::sha256},
    {CKM_SHA384, digest_alg::sha384},
    {CKM_SHA384_HMAC, digest_alg::sha384},
    {CKM_SHA384_KEY_DERIVATION, digest_alg::sha384},
    {CKM_SHA512, digest_alg::sha512},
    {CKM_SHA512_HMAC, digest_alg::sha512},
    {CKM_SHA512_KEY_DERIVATION, digest_alg::sha512},
    {CKM_SHA512_224, digest_alg::sha512_224},
    {CKM_SHA512_256, digest_alg::sha512_256},
    {CKM_SHA224_HMAC, digest_alg::sha224},
}};

// A linear search over the table; the first matching row wins.
std::optional<digest_alg> digest_of(CK_MECHANISM_TYPE mechanism) {
    for (const hash_row& r : hash_rows)
        if (r.mechanism == mechanism) return r.alg;
    return std::nullopt;
}

// Longest base key a derivation takes.
constexpr std::size_t derive_base_max = 64;

}  // namespace

// The digest is settled at construction; an unknown mechanism is reported only when an operation
// starts.
pkcs11_soft_hash_ctx::pkcs11_soft_hash_ctx(const ctx_args& args)
    : pkcs11_key_ctx(args), alg_(digest_of(args.mechanism.mechanism)) {}

CK_RV pkcs11_soft_hash_ctx::digest_init() {
    hasher_.reset();
    mac_.reset();
    if (!alg_) return CKR_MECHANISM_INVALID;
    auto h = crypto::hasher::start(*alg_);
    if (!h) return soft_rv(h.err());
    hasher_.emplace(std::move(*h));
    mark_active();
    return CKR_OK;
}

CK_RV pkcs11_soft_hash_ctx::digest_update(std::span<const uint8_t> data) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (!hasher_) return CKR_OPERATION_NOT_INITIALIZED;
    auto s = hasher_->update(data);
    return s ? CKR_OK : soft_rv(s.err());
}

CK_RV pkcs11_soft_hash_ctx::digest_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (!hasher_) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    // output_fits settles length queries and short buffers before finish is called, so the hasher
    // keeps its state and the call can be repeated with a larger buffer.
    if (!output_fits(out, out_len, length(), rv)) return rv;
    auto s = hasher_->finish(std::span<uint8_t>(out, length()));
    // The operation ends whether or not finish succeeded.
    mark_finished();
    if (!s) return soft_rv(s.err());
    *out_len = ck_ulong(length());
    return CKR_OK;
}

CK_RV pkcs11_soft_hash_ctx::digest(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                   CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    CK_RV rv = CKR_OK;
    // Checked before any data is fed, so a length query does not consume the input into the
    // hasher.
    if (!output_fits(out, out_len, length(), rv)) return rv;
    if (rv = digest_update(in); rv != CKR_OK) return rv;
    return digest_final(out, out_len);
}

CK_RV pkcs11_soft_hash_ctx::hmac_start() {
    hasher_.reset();
    mac_.reset();
    if (!alg_) return CKR_MECHANISM_INVALID;
    std::span<const uint8_t> secret;
    // The HMAC key is the key's whole value, read with no length limit.
    if (CK_RV rv = key_value(key(), SIZE_MAX, secret); rv != CKR_OK) return rv;
    auto m = crypto::mac::hmac(*alg_, secret);
    if (!m) return soft_rv(m.err());
    mac_.emplace(std::move(*m));
    // mac_fresh_ marks a MAC that is keyed but not yet fed; the first update clears it.
    mac_fresh_ = true;
    mark_active();
    return CKR_OK;
}

CK_RV pkcs11_soft_hash_ctx::hmac_update(std::span<const uint8_t> data) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (!mac_) return CKR_OPERATION_NOT_INITIALIZED;
    mac_fresh_ = false;
    auto s = mac_->update(data);
    return s ? CKR_OK : soft_rv(s.err());
}

CK_RV pkcs11_soft_hash_ctx::sign_init() {
    return hmac_start();
}

CK_RV pkcs11_soft_hash_ctx::sign_update(std::span<const uint8_t> data) {
    return hmac_update(data);
}

CK_RV pkcs11_soft_hash_ctx::sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (!mac_) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    if (!output_fits(sig, sig_len, length(), rv)) return rv;
    auto s = mac_->finish(std::span<uint8_t>(sig, length()));
    mark_finished();
    if (!s) return soft_rv(s.err());
    *sig_len = ck_ulong(length());
    return CKR_OK;
}

CK_RV pkcs11_soft_hash_ctx::sign(std::span<const uint8_t> data, CK_BYTE_PTR sig,
                                 CK_ULONG_PTR sig_len) {
    // A length query or a short buffer is answered before any work is done.
    CK_RV rv = CKR_OK;
    if (alg_ && !output_fits(sig, sig_len, length(), rv)) return rv;
    // Data given to C_SignUpdate is not part of the signature: the MAC starts again unless
    // nothing was given since C_SignInit started it (which saves keying it twice).
    if (!(mac_fresh_ && active())) return shared_sign(data, sig, sig_len);
    if (rv = sign_update(data); rv != CKR_OK) return rv;
    return sign_final(sig, sig_len);
}

CK_RV pkcs11_soft_hash_ctx::verify_init() {
    return hmac_start();
}

CK_RV pkcs11_soft_hash_ctx::verify_update(std::span<const uint8_t> data) {
    return hmac_update(data);
}

CK_RV pkcs11_soft_hash_ctx::verify_final(std::span<const uint8_t> sig) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (!mac_) return CKR_OPERATION_NOT_INITIALIZED;
    // The tag goes into a local buffer of the largest digest size, and only its first length()
    // bytes are compared.
    std::array<uint8_t, crypto::max_digest_size> tag{};
    auto s = mac_->finish(std::span(tag).first(length()));
    mark_finished();
    if (!s) return soft_rv(s.err());
    // Compared in constant time; a tag of another length never matches.
    const bool same = crypto::equal_ct(std::span(tag).first(length()), sig);
    // The computed tag is wiped before returning, so the expected MAC does not remain on the
    // stack.
    crypto::wipe(tag);
    return same ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV pkcs11_soft_hash_ctx::verify(std::span<const uint8_t> data, std::span<const uint8_t> sig) {
    // The same rule as for sign: a MAC already fed by verify updates, or no active operation,
    // sends the call to the shared path.
    if (!(mac_fresh_ && active())) return shared_verify(data, sig);
    if (CK_RV rv = verify_update(data); rv != CKR_OK) return rv;
    return verify_final(sig);
}

namespace {

// The length of a key derived from a digest of `available` bytes: fixed by a DES key type
// (CKA_VALUE_LEN, if given, must agree), one of 16, 24 or 32 for AES as CKA_VALUE_LEN asks
// (required), else CKA_VALUE_LEN or the whole digest. The key is never padded: a length over
// the digest's is CKR_TEMPLATE_INCONSISTENT.
CK_RV derived_length(const pkcs11_attribute_mgr& a, std::size_t available, std::size_t& n) {
    // E.g. SHA-256 yields 32 bytes: a DES3 key takes 24, an AES key asking 16 takes 16, and a
    // generic key with no length takes all 32. A DES3 key from MD5's 16 bytes fails as
    // inconsistent.
    const std::optional<CK_ULONG> asked = a.ulong_value(CKA_VALUE_LEN);
    const CK_ULONG type = a.ulong_value(CKA_KEY_TYPE).value_or(CKK_GENERIC_SECRET);
    std::size_t fixed = 0;
    switch (type) {
        case CKK_DES: fixed = 8; break;
        case CKK_DES2: fixed = 16; break;
        case CKK_DES3: fixed = 24; break;
        case CKK_AES:
            if (!asked) return CKR_TEMPLATE_INCOMPLETE;
            if (*asked != 16 && *asked != 24 && *asked != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        default: break;
    }
    if (fixed != 0 && asked && *asked != fixed) return CKR_TEMPLATE_INCONSISTENT;
    // An asked length of 0 counts as not asked, so the whole digest is taken.
    n = fixed != 0 ? fixed : static_cast<std::size_t>(asked.value_or(0));
    if (n == 0) n = available;
    return n > available ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
}

}  // namespace

CK_RV pkcs11_soft_hash_ctx::derive_key(pkcs11_object& key) {
    std::span<const uint8_t> base;
    // The base key is read, up to derive_base_max bytes, before the mechanism is checked.
    if (CK_RV rv = key_value(this->key(), derive_base_max, base); rv != CKR_OK) return rv;
    if (!alg_) return CKR_MECHANISM_INVALID;
    auto md = crypto::digest(*alg_, base);
    if (!md) return soft_rv(md.err());
    std::size_t n = 0;
    if (CK_RV rv = derived_length(key.attributes(), md->size(), n); rv != CKR_OK) {
        // The digest is wiped on this failure path too, since it holds the would-be key.
        crypto::wipe(*md);
        return rv;
    }
    key.attributes().set(CKA_VALUE, std::span<const uint8_t>(*md).first(n));
    // CKA_VALUE_LEN is rewritten only when the template already has it, so a length that was not
    // asked for is never added.
    if (key.attributes().has(CKA_VALUE_LEN)) key.attributes().set_ulong(CKA_VALUE_LEN, ck_ulong(n));
    crypto::wipe(*md);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
