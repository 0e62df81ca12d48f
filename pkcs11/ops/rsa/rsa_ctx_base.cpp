/*
 * Holds the operation bodies that the RSA contexts share. Each body fetches the key again through
 * load_key, which also sets the bit size and k = ceil(bits / 8); every length check uses that k.
 * Multi-part encryption and decryption gather at most k bytes in the buffer, then the final call
 * passes them to the class's virtual single-part operation. Public-key work (encrypting,
 * verifying, opening signatures) runs on the host with the key's public half, and private-key work
 * goes to the token through the handler. A decrypted plaintext waits in plain_ through a
 * too-small-buffer reply and is wiped once it is delivered or the context is destroyed.
 */
#include "pkcs11/ops/rsa/rsa_ctx_base.h"

#include "crypto/secure.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "crypto/ossl.h"
#include "pkcs11/ops/rsa/rsa_encoding.h"
#include "pkcs11/ops/secret_vector.h"

#include <openssl/bn.h>

#include <algorithm>

namespace halvesta::pkcs11 {

namespace {

// A value copied out to the caller.
void deliver(std::span<const uint8_t> value, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    // Callers check the room beforehand. out_len receives the exact number of bytes written.
    std::copy(value.begin(), value.end(), out);
    *out_len = static_cast<CK_ULONG>(value.size());
}

// The longest key value the module wraps: a 512-bit secret.
constexpr std::size_t wrap_value_max = 64;

}  // namespace

// Wipes a plaintext that was never handed over, for example when the session ends after a
// CKR_BUFFER_TOO_SMALL reply.
rsa_ctx_base::~rsa_ctx_base() {
    if (plain_) crypto::wipe(*plain_);
}

// The key is fetched anew on every call, so a key deleted since init is caught here rather than
// used.
CK_RV rsa_ctx_base::load_key(pkcs11_object*& key) {
    key = pkcs11_key_ctx::key();
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (CK_RV rv = rsa_.modulus_bits(*key, bits_); rv != CKR_OK) return rv;
    // Rounds up to whole bytes: 2047 bits and 2048 bits both give k = 256, and 2049 bits gives
    // 257.
    k_ = (bits_ + 7) / 8;
    return CKR_OK;
}

CK_RV rsa_ctx_base::load_key(CK_OBJECT_CLASS cls, pkcs11_object*& key) {
    key = pkcs11_key_ctx::key();
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    // The class is checked before the size, so a key of the wrong class never reaches the handler.
    if (key->object_class() != cls) return CKR_TEMPLATE_INCONSISTENT;
    return load_key(key);
}

CK_RV rsa_ctx_base::encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR,
                                   CK_ULONG_PTR out_len) {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    // The limit is on the running total. With k = 256, updates of 200 and then 100 bytes fail on
    // the second with CKR_DATA_LEN_RANGE, and the first 200 bytes stay buffered.
    if (CK_RV rv = buffer_input(in, k_); rv != CKR_OK) return rv;
    *out_len = 0;
    return CKR_OK;
}

CK_RV rsa_ctx_base::encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    const secret_vector in(buffer_.data().begin(), buffer_.data().end());
    // The virtual encrypt does its own length and output checks on the whole buffered block.
    return encrypt(in, out, out_len);
}

CK_RV rsa_ctx_base::decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR,
                                   CK_ULONG_PTR out_len) {
    // Decryption shares the same buffer and the same k-byte limit, since a ciphertext is one
    // block.
    return encrypt_update(in, nullptr, out_len);
}

CK_RV rsa_ctx_base::decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    const std::vector<uint8_t> in(buffer_.data().begin(), buffer_.data().end());
    return decrypt(in, out, out_len);
}

CK_RV rsa_ctx_base::buffer_input(std::span<const uint8_t> data, std::size_t limit) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    // The size is checked before appending, so a rejected update adds nothing.
    if (buffer_.size() + data.size() > limit) return CKR_DATA_LEN_RANGE;
    buffer_.append(data);
    return CKR_OK;
}

CK_RV rsa_ctx_base::start_digest(crypto::digest_alg d) {
    auto h = crypto::hasher::start(d);
    if (!h) return CKR_FUNCTION_FAILED;
    // Replaces any digest already running.
    hash_.emplace(std::move(*h));
    return CKR_OK;
}

CK_RV rsa_ctx_base::update_digest(std::span<const uint8_t> data) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (!hash_) return CKR_OPERATION_NOT_INITIALIZED;
    return hash_->update(data) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// hash_ is reset before the result is examined, so a failed finish also leaves no digest, and a
// repeated finish answers CKR_OPERATION_NOT_INITIALIZED.
CK_RV rsa_ctx_base::finish_digest(std::vector<uint8_t>& hash) {
    if (!hash_) return CKR_OPERATION_NOT_INITIALIZED;
    auto done = hash_->finish();
    hash_.reset();
    if (!done) return CKR_FUNCTION_FAILED;
    hash = std::move(*done);
    return CKR_OK;
}

CK_RV rsa_ctx_base::host_encrypt(const crypto::rsa_params& p, std::size_t room,
                                 std::span<const uint8_t> in, CK_BYTE_PTR out,
                                 CK_ULONG_PTR out_len) {
    if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
    if (in.size() > room) return CKR_DATA_LEN_RANGE;
    CK_RV rv = CKR_OK;
    // When output_fits declines, rv carries its answer. That answer is returned as is, and the
    // operation is not marked finished.
    if (!output_fits(out, out_len, k_, rv)) return rv;
    pkcs11_object* key = nullptr;
    if (rv = load_key(key); rv != CKR_OK) return rv;
    const crypto::public_key* pub = nullptr;
    if (rv = rsa_.public_key(*key, pub); rv != CKR_OK) return rv;
    auto sealed = pub->encrypt(p, in);
    if (!sealed) return host_rv(sealed.err());
    deliver(*sealed, out, out_len);
    // Reached only on success; the earlier returns leave the operation open.
    mark_finished();
    return CKR_OK;
}

CK_RV rsa_ctx_base::raw_encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                CK_ULONG_PTR out_len) {
    if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
    if (in.size() > k_) return CKR_DATA_LEN_RANGE;
    std::vector<uint8_t> block(k_);
    // Left-pads with zeros to k bytes: with k = 4, input AA BB becomes 00 00 AA BB.
    std::copy(in.begin(), in.end(), block.end() - static_cast<std::ptrdiff_t>(in.size()));
    return host_encrypt(crypto::rsa_params::raw(), k_, block, out, out_len);
}

CK_RV rsa_ctx_base::oaep_open(pkcs11_object&, std::span<const uint8_t>, std::vector<uint8_t>&) {
    // Classes without OAEP answer with `refused`.
    return refused;
}

CK_RV rsa_ctx_base::token_decrypt(decryption how, std::span<const uint8_t> in, CK_BYTE_PTR out,
                                  CK_ULONG_PTR out_len) {
    if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    // The token runs only while no plaintext is waiting. After a short-buffer reply, the next call
    // skips this block, including the input check.
    if (!plain_) {
        if (in.size() != k_) return CKR_DATA_LEN_RANGE;
        if (out == nullptr) {
            *out_len = static_cast<CK_ULONG>(k_);
            return CKR_OK;
        }
        pkcs11_object* key = nullptr;
        if (CK_RV rv = load_key(key); rv != CKR_OK) return rv;
        std::vector<uint8_t> plain;
        CK_RV rv = CKR_OK;
        switch (how) {
            case decryption::pkcs1: rv = rsa_.token_decrypt(*key, in, plain); break;
            case decryption::raw:
                plain.assign(in.begin(), in.end());
                // The raw private operation works in place on a copy of the ciphertext.
                rv = rsa_.token_private(*key, plain);
                break;
            case decryption::oaep: rv = oaep_open(*key, in, plain); break;
        }
        if (rv != CKR_OK) {
            // A partial result is wiped before the error goes back.
            crypto::wipe(plain);
            return rv;
        }
        plain_.emplace(std::move(plain));
    }
    CK_RV rv = CKR_OK;
    // Now measured against the real plaintext length. If the buffer is too short, plain_ stays for
    // the next call.
    if (!output_fits(out, out_len, static_cast<CK_ULONG>(plain_->size()), rv)) return rv;
    deliver(*plain_, out, out_len);
    // Wiped and dropped right after delivery, so it leaves the context once.
    crypto::wipe(*plain_);
    plain_.reset();
    mark_finished();
    return CKR_OK;
}

CK_RV rsa_ctx_base::token_sign_pkcs1(std::optional<crypto::digest_alg> d,
                                     std::span<const uint8_t> input, CK_BYTE_PTR sig,
                                     CK_ULONG_PTR sig_len) {
    if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    if (!output_fits(sig, sig_len, k_, rv)) return rv;
    pkcs11_object* key = nullptr;
    if (rv = load_key(key); rv != CKR_OK) return rv;
    // The token wraps SHA-1 and SHA-2 digests in their DigestInfo itself; MD5 it does not
    // know, so its DigestInfo is made here and padded as plain data.
    std::vector<uint8_t> wrapped;
    uint32_t algorithm = 0;
    // Example: an 18-byte MD5 prefix plus a 16-byte hash gives 34 bytes, signed as raw data with
    // algorithm 0.
    if (d && *d == crypto::digest_alg::md5) {
        const auto prefix = rsa::digest_info_prefix(*d);
        wrapped.assign(prefix.begin(), prefix.end());
        wrapped.insert(wrapped.end(), input.begin(), input.end());
        input = wrapped;
    } else if (d) {
        // Raw data (nullopt) also keeps algorithm 0.
        algorithm = rsa::algorithm_of(*d);
    }
    // k - 11 leaves room for the minimum PKCS #1 v1.5 padding. With k = 256, at most 245 bytes.
    // For MD5 the limit covers the prefix as well.
    if (input.empty() || input.size() > k_ - 11) return CKR_DATA_LEN_RANGE;
    std::vector<uint8_t> out(k_);
    if (rv = rsa_.token_sign(*key, algorithm, input, out); rv != CKR_OK) return rv;
    deliver(out, sig, sig_len);
    clear_input();
    mark_finished();
    return CKR_OK;
}

CK_RV rsa_ctx_base::token_sign_block(std::span<const uint8_t> block, CK_BYTE_PTR sig,
                                     CK_ULONG_PTR sig_len) {
    pkcs11_object* key = nullptr;
    if (CK_RV rv = load_key(key); rv != CKR_OK) return rv;
    // The token works on a copy, so the caller's encoded block is left intact.
    std::vector<uint8_t> out(block.begin(), block.end());
    if (CK_RV rv = rsa_.token_private(*key, out); rv != CKR_OK) return rv;
    deliver(out, sig, sig_len);
    clear_input();
    mark_finished();
    return CKR_OK;
}

CK_RV rsa_ctx_base::host_verify_pkcs1(std::optional<crypto::digest_alg> d,
                                      std::span<const uint8_t> input,
                                      std::span<const uint8_t> sig) {
    if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
    if (sig.size() != k_) return CKR_SIGNATURE_LEN_RANGE;
    if (input.size() > k_ - 11) return CKR_DATA_LEN_RANGE;
    pkcs11_object* key = nullptr;
    if (CK_RV rv = load_key(key); rv != CKR_OK) return rv;
    const crypto::public_key* pub = nullptr;
    if (CK_RV rv = rsa_.public_key(*key, pub); rv != CKR_OK) return rv;
    auto ok = pub->verify(crypto::rsa_params::pkcs1(d), input, sig);
    // invalid_argument counts as a bad signature, not a failure, so that case still finishes the
    // operation.
    if (!ok && ok.err() != crypto::error::invalid_argument) return host_rv(ok.err());
    clear_input();
    mark_finished();
    // The operation finishes whether the signature is valid or not.
    return ok && *ok ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV rsa_ctx_base::open_signature(std::span<const uint8_t> sig, std::vector<uint8_t>& block) {
    if (sig.size() != k_) return CKR_SIGNATURE_LEN_RANGE;
    pkcs11_object* key = nullptr;
    if (CK_RV rv = load_key(key); rv != CKR_OK) return rv;
    const crypto::public_key* pub = nullptr;
    if (CK_RV rv = rsa_.public_key(*key, pub); rv != CKR_OK) return rv;
    // The raw public operation is s^e mod n, which recovers the encoded block the signer built.
    auto opened = pub->encrypt(crypto::rsa_params::raw(), sig);
    // A "signature" not below the modulus is no signature of this key.
    if (!opened) return opened.err() == crypto::error::bad_length ? CKR_SIGNATURE_INVALID
                                                                  : host_rv(opened.err());
    block = std::move(*opened);
    return CKR_OK;
}

// Works in place: block holds x on entry and n - x on success, padded to its own length.
CK_RV rsa_ctx_base::modulus_minus(std::vector<uint8_t>& block) {
    pkcs11_object* key = nullptr;
    if (CK_RV rv = load_key(key); rv != CKR_OK) return rv;
    const auto n = key->attributes().bytes(CKA_MODULUS);
    ossl::bn_ptr nb(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    ossl::bn_ptr xb(BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr));
    // BN_sub(xb, nb, xb) computes n - x. A negative result means x > n, and a result too long for
    // the block fails BN_bn2binpad; both count as an invalid signature. Example: n = 0D05 and x =
    // 0001 in a 2-byte block give 0D04.
    if (!nb || !xb || BN_sub(xb.get(), nb.get(), xb.get()) != 1 || BN_is_negative(xb.get()) ||
        BN_bn2binpad(xb.get(), block.data(), static_cast<int>(block.size())) < 0) {
        // The OpenSSL error queue is emptied so this failure does not show up in a later call.
        ossl::clear_errors();
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}

CK_RV rsa_ctx_base::wrap_with(const crypto::rsa_params& p, std::size_t overhead,
                              pkcs11_object& wrapped, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    pkcs11_object* key = nullptr;
    if (CK_RV rv = load_key(key); rv != CKR_OK) return rv;
    pkcs11_attribute_mgr& a = wrapped.attributes();
    // A token object's value may not be loaded yet, so it is read from the token before the check.
    if (!a.has(CKA_VALUE) && wrapped.is_token()) objects_of(token()).read_value(wrapped);
    if (!a.has(CKA_VALUE)) return CKR_ATTRIBUTE_TYPE_INVALID;
    const auto value = a.bytes(CKA_VALUE);
    // The value must fit both the module's cap and the padding. Example: with k = 256 and overhead
    // 11, up to 245 bytes fit the padding, but the cap still limits it to 64.
    if (value.size() > wrap_value_max || value.size() + overhead > k_)
        return CKR_KEY_SIZE_RANGE;
    // Wrapping has no init of its own, and host_encrypt requires an active operation.
    mark_active();
    // room = k - overhead is the longest input host_encrypt accepts for this padding.
    return host_encrypt(p, k_ - overhead, value, out, out_len);
}

CK_RV rsa_ctx_base::unwrap_with(decryption how, std::span<const uint8_t> in,
                                pkcs11_object& key) {
    if (CK_RV rv = load_key(CKO_PRIVATE_KEY); rv != CKR_OK) return rv;
    if (in.size() != k_) return CKR_WRAPPED_KEY_LEN_RANGE;
    // Makes the token_decrypt call below pass its active check.
    mark_active();
    std::vector<uint8_t> plain(k_);
    auto length = static_cast<CK_ULONG>(plain.size());
    // A k-byte buffer always fits, so one call is enough, and length comes back as the plaintext
    // size.
    if (CK_RV rv = token_decrypt(how, in, plain.data(), &length); rv != CKR_OK) {
        crypto::wipe(plain);
        // A bad decryption is reported in unwrap terms; other errors pass through unchanged.
        return rv == CKR_ENCRYPTED_DATA_INVALID ? CKR_WRAPPED_KEY_INVALID : rv;
    }
    plain.resize(length);
    key.attributes().set(CKA_VALUE, plain);
    // A CKA_VALUE_LEN already set in the template is kept.
    if (!key.attributes().has(CKA_VALUE_LEN)) key.attributes().set_ulong(CKA_VALUE_LEN, length);
    crypto::wipe(plain);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
