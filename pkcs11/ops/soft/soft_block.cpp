// The host block-cipher context: the cipher chosen and started from the mechanism, its key and
// parameter; the direction each call belongs to; the family's key generation and wrapping.
#include "pkcs11/ops/soft/soft_block.h"

#include "crypto/secure.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/ops/secret_vector.h"
#include "pkcs11/ops/soft/soft_block_key.h"
#include "pkcs11/ops/soft/soft_support.h"

#include <cstring>

namespace halvesta::pkcs11 {

namespace {

using crypto::block_alg;
using crypto::direction;

// RC2's mechanism parameters in the platform's ABI: the effective key bits, and for CBC the
// IV after them.
struct rc2_cbc_params {
    // For ECB only this CK_ULONG is the whole parameter; for CBC the struct's sizeof and the IV's
    // offsetof include whatever padding the platform layout adds.
    CK_ULONG effective_bits;
    CK_BYTE iv[8];
};

}  // namespace

// The block size comes from the family's algorithm once, and every later IV check and buffer split
// uses it.
pkcs11_soft_block_ctx::pkcs11_soft_block_ctx(const ctx_args& args, const block_family& family)
    : pkcs11_key_ctx(args), family_(family), block_(crypto::block_size(family.alg)) {}

pkcs11_soft_block_ctx::~pkcs11_soft_block_ctx() {
    crypto::wipe(pending_);
}

// Each init first drops the previous cipher and wipes the pending bytes, so a failed init leaves
// no cipher and no earlier data behind; the context becomes active only once a cipher has started.
CK_RV pkcs11_soft_block_ctx::setup(direction dir) {
    cipher_.reset();
    crypto::wipe(pending_);
    pending_len_ = 0;
    const CK_MECHANISM_TYPE m = mechanism();
    if (m != family_.ecb && m != family_.cbc && m != family_.cbc_pad) return CKR_MECHANISM_INVALID;
    const bool cbc = m != family_.ecb;

    std::span<const uint8_t> value;
    // The key value is read up to key_value_max bytes, then cipher_key takes the bytes the
    // algorithm needs, e.g. a 16-byte triple-DES value becomes 24 bytes with key 1 repeated as key
    // 3.
    if (CK_RV rv = key_value(key(), key_value_max, value); rv != CKR_OK) return rv;
    key_bytes k;
    if (CK_RV rv = cipher_key(family_.alg, value, k); rv != CKR_OK) return rv;

    // The IV (CBC) and RC2's effective key bits, from the mechanism parameter.
    std::array<uint8_t, 16> iv{};
    std::size_t bits = crypto::rc2_max_effective_bits;
    const std::span<const uint8_t> p = parameter();
    if (family_.alg == block_alg::rc2) {
        CK_ULONG given_bits = 0;
        if (parameter_given()) {
            // ECB takes just the CK_ULONG and CBC the whole struct; any other size is refused,
            // while no parameter at all keeps the default bits and an all-zero IV.
            if (p.size() != (cbc ? sizeof(rc2_cbc_params) : sizeof(CK_ULONG)))
                return CKR_MECHANISM_PARAM_INVALID;
            std::memcpy(&given_bits, p.data(), sizeof given_bits);
            if (cbc) std::memcpy(iv.data(), p.data() + offsetof(rc2_cbc_params, iv), 8);
        }
        // E.g. 0, or anything over rc2_max_effective_bits, keeps the maximum; 40 is used as given.
        if (given_bits != 0 && given_bits <= crypto::rc2_max_effective_bits) bits = given_bits;
    } else if (cbc) {
        // Every CBC mechanism needs its IV, a whole block; none is assumed.
        if (!parameter_given() || p.size() != block_) return CKR_MECHANISM_PARAM_INVALID;
        std::memcpy(iv.data(), p.data(), block_);
    }
    auto c = crypto::block_cipher::start(family_.alg,
                                         cbc ? crypto::chaining::cbc : crypto::chaining::ecb, dir,
                                         k.view(), std::span(iv).first(cbc ? block_ : 0), bits);
    if (!c) return soft_rv(c.err());
    cipher_.emplace(std::move(*c));
    // The direction is stored only on success; the entry points below compare against it.
    padding_ = m == family_.cbc_pad;
    dir_ = dir;
    mark_active();
    return CKR_OK;
}

CK_RV pkcs11_soft_block_ctx::encrypt_init() {
    return setup(direction::encrypt);
}

CK_RV pkcs11_soft_block_ctx::decrypt_init() {
    return setup(direction::decrypt);
}

CK_RV pkcs11_soft_block_ctx::encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    // A context started for decryption refuses encryption calls; one never started still has the
    // default encrypt direction, and update's require_active check refuses it.
    if (decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return update(in, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    if (!decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return update(in, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return final(out, out_len);
}

CK_RV pkcs11_soft_block_ctx::decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (!decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return final(out, out_len);
}

CK_RV pkcs11_soft_block_ctx::encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                     CK_ULONG_PTR out_len) {
    if (decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return single(in, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::decrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                     CK_ULONG_PTR out_len) {
    if (!decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return single(in, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::generate_key(pkcs11_object& key) {
    if (mechanism() != family_.key_gen) return CKR_MECHANISM_INVALID;
    // Without CKA_VALUE_LEN the family's default length applies; a default of 0 (AES, RC2) makes
    // the template's length required, and the size rule checks it, e.g. 24 passes for AES but 20
    // does not.
    return generate_secret(token(), key, family_.default_key_length, size_rule(family_.alg));
}

CK_RV pkcs11_soft_block_ctx::wrap_key(pkcs11_object& key, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (!family_.wraps) return pkcs11_key_ctx::wrap_key(key, out, out_len);
    // AES refuses to wrap a private key; every other wrapping case encrypts the raw value.
    if (family_.alg == block_alg::aes && key.object_class() == CKO_PRIVATE_KEY)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // Wrapping restarts this context for encryption with the wrapping key, then encrypts the
    // target's whole value (read with no length limit) in one part.
    if (CK_RV rv = encrypt_init(); rv != CKR_OK) return rv;
    std::span<const uint8_t> value;
    if (CK_RV rv = key_value(&key, SIZE_MAX, value); rv != CKR_OK) return rv;
    return encrypt(value, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::unwrap_key(std::span<const uint8_t> wrapped, pkcs11_object& key) {
    if (!family_.wraps) return pkcs11_key_ctx::unwrap_key(wrapped, key);
    if (CK_RV rv = decrypt_init(); rv != CKR_OK) return rv;
    // The decrypted key lands in a wiping vector; the ciphertext's size is enough because
    // decryption never yields more bytes than it takes in.
    secret_vector plain(wrapped.size());
    auto length = static_cast<CK_ULONG>(plain.size());
    CK_RV rv = decrypt(wrapped, plain.data(), &length);
    if (rv == CKR_OK) rv = fill_unwrapped_key(key, std::span(plain).first(length));
    return rv;
}

}  // namespace halvesta::pkcs11
