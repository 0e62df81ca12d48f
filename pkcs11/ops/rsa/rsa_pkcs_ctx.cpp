// The PKCS #1 family of RSA contexts: v1.5 on raw data, v1.5 with the digest on the host, and
// OAEP. Encryption and verification run on the host with the key object's public numbers;
// decryption and signing are token commands on the key's private-key file.
#include "pkcs11/ops/rsa/rsa_families.h"

#include "crypto/secure.h"
#include "pkcs11/ops/rsa/rsa_ctx_base.h"
#include "pkcs11/ops/rsa/rsa_encoding.h"
#include "pkcs11/ops/rsa/rsa_params.h"

namespace halvesta::pkcs11 {

namespace {

using crypto::digest_alg;
using bytes = std::span<const uint8_t>;
using rsa::raw_input_max;

// PKCS #1 v1.5 padding takes 11 bytes: two leading bytes, at least eight padding bytes and a zero
// separator. A 256-byte key therefore carries at most 245 bytes.
constexpr std::size_t pkcs1_overhead = 11;

// ---- CKM_RSA_PKCS: PKCS #1 v1.5 on raw data (a DigestInfo the caller made is recognised)

class pkcs11_hardware_rsa_pkcs_ctx : public rsa_ctx_base {
public:
    using rsa_ctx_base::rsa_ctx_base;

    CK_RV encrypt_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV encrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        // Encryption runs on the host with the key's public numbers, and input longer than room()
        // is bounded by it.
        return host_encrypt(crypto::rsa_params::pkcs1(), room(), in, out, out_len);
    }
    CK_RV decrypt_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV decrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return token_decrypt(decryption::pkcs1, in, out, out_len);
    }

    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    // Data is only collected here, up to raw_input_max (256) bytes, and signed in sign_final.
    CK_RV sign_update(bytes data) override { return buffer_input(data, raw_input_max); }
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        // A whole DigestInfo of a digest the token knows goes as that digest; anything else
        // is padded as it is (the same signature either way).
        const auto split = rsa::split_digest_info(buffered().data());
        const auto d = rsa::digest_of(split.algorithm);
        // The length check means a DigestInfo whose remainder is truncated or has extra bytes is
        // not sent as a digest; it falls through and is signed as raw data.
        if (d && split.remainder.size() == crypto::digest_size(*d))
            return token_sign_pkcs1(d, split.remainder, sig, sig_len);
        return token_sign_pkcs1(std::nullopt, buffered().data(), sig, sig_len);
    }
    CK_RV sign(bytes data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        return shared_sign(data, sig, sig_len);
    }
    CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV verify_update(bytes data) override { return buffer_input(data, raw_input_max); }
    CK_RV verify_final(bytes sig) override {
        // No digest is named here: the collected bytes, DigestInfo or not, are what the signature
        // must carry.
        return host_verify_pkcs1(std::nullopt, buffered().data(), sig);
    }
    CK_RV verify(bytes data, bytes sig) override { return shared_verify(data, sig); }

    // Key-pair generation is offered by this mechanism; the hashing subclass below refuses it.
    CK_RV generate_key_pair(pkcs11_object& public_key, pkcs11_object& private_key) override {
        return rsa().generate_key_pair(public_key, private_key);
    }
    CK_RV wrap_key(pkcs11_object& wrapped, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        // The wrapped key's value must fit k - 11 bytes under PKCS #1 v1.5 padding.
        return wrap_with(crypto::rsa_params::pkcs1(), pkcs1_overhead, wrapped, out, out_len);
    }
    CK_RV unwrap_key(bytes in, pkcs11_object& key) override {
        return unwrap_with(decryption::pkcs1, in, key);
    }

protected:
    // Shared by every init of this class and the OAEP subclass. It loads the key of the needed
    // class, drops input left from an earlier operation, then marks the context active.
    CK_RV begin(CK_OBJECT_CLASS cls) {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        clear_input();
        mark_active();
        return CKR_OK;
    }
    // The largest v1.5 message; for a 2048-bit key, k is 256, giving 245.
    std::size_t room() const { return k() - pkcs1_overhead; }
};

// ---- CKM_SHA*_RSA_PKCS: the digest on the host, PKCS #1 v1.5 on the token

class pkcs11_hardware_shaxrsa_pkcs_ctx final : public pkcs11_hardware_rsa_pkcs_ctx {
public:
    pkcs11_hardware_shaxrsa_pkcs_ctx(const ctx_args& args, digest_alg d)
        : pkcs11_hardware_rsa_pkcs_ctx(args), digest_(d) {}

    CK_RV sign_init() override { return begin_digest(CKO_PRIVATE_KEY); }
    CK_RV sign_update(bytes data) override { return update_digest(data); }
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        // The length rule first: a length query leaves the digest running.
        CK_RV rv = CKR_OK;
        // k() is the signature length, for example 256 bytes for a 2048-bit key.
        if (!output_fits(sig, sig_len, static_cast<CK_ULONG>(k()), rv)) return rv;
        std::vector<uint8_t> hash;
        if (rv = finish_digest(hash); rv != CKR_OK) return rv;
        return token_sign_pkcs1(digest_, hash, sig, sig_len);
    }
    CK_RV verify_init() override { return begin_digest(CKO_PUBLIC_KEY); }
    CK_RV verify_update(bytes data) override { return update_digest(data); }
    CK_RV verify_final(bytes sig) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        // The length is checked before finish_digest, so a wrong-length signature does not consume
        // the running digest.
        if (sig.size() != k()) return CKR_SIGNATURE_LEN_RANGE;
        std::vector<uint8_t> hash;
        if (CK_RV rv = finish_digest(hash); rv != CKR_OK) return rv;
        return host_verify_pkcs1(digest_, hash, sig);
    }

    // The hashing mechanisms only sign and verify; the base class's generation, wrap and unwrap
    // are switched off here.
    CK_RV generate_key_pair(pkcs11_object&, pkcs11_object&) override { return refused; }
    CK_RV wrap_key(pkcs11_object&, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV unwrap_key(bytes, pkcs11_object&) override { return refused; }

private:
    // Unlike begin, this does not clear buffered input, since data goes into the digest instead of
    // the buffer.
    CK_RV begin_digest(CK_OBJECT_CLASS cls) {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        if (CK_RV rv = start_digest(digest_); rv != CKR_OK) return rv;
        mark_active();
        return CKR_OK;
    }
    digest_alg digest_;
};

// ---- CKM_RSA_PKCS_OAEP: encryption on the host, the raw private operation on the token and
// OAEP decoding on the host, with the caller's hash, generator and label

class pkcs11_hardware_rsa_pkcs_oaep_ctx final : public pkcs11_hardware_rsa_pkcs_ctx {
public:
    // params_ is declared before params_rv_, so it exists before read_oaep_params writes into it.
    // A bad parameter does not fail construction; it is kept in params_rv_ and returned by each
    // init, wrap and unwrap.
    explicit pkcs11_hardware_rsa_pkcs_oaep_ctx(const ctx_args& args)
        : pkcs11_hardware_rsa_pkcs_ctx(args),
          params_rv_(rsa::read_oaep_params(parameter(), parameter_given(), params_)) {}

    CK_RV encrypt_init() override { return begin_oaep(CKO_PUBLIC_KEY); }
    CK_RV encrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        // The message limit depends on the caller's hash as well as on the key size.
        return host_encrypt(host_params(), rsa::oaep_room(params_, k()), in, out, out_len);
    }
    CK_RV decrypt_init() override { return begin_oaep(CKO_PRIVATE_KEY); }
    CK_RV decrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return token_decrypt(decryption::oaep, in, out, out_len);
    }

    // OAEP here is encryption and key transport only, so every sign and verify entry is refused.
    CK_RV sign_init() override { return refused; }
    CK_RV sign_update(bytes) override { return refused; }
    CK_RV sign_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV sign(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV verify_init() override { return refused; }
    CK_RV verify_update(bytes) override { return refused; }
    CK_RV verify_final(bytes) override { return refused; }
    CK_RV verify(bytes, bytes) override { return refused; }

    CK_RV wrap_key(pkcs11_object& wrapped, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        if (params_rv_ != CKR_OK) return params_rv_;
        // The OAEP overhead is 2*hLen + 2. For SHA-256 this is 66, so a 256-byte key wraps at most
        // 190 bytes.
        const std::size_t overhead = 2 * crypto::digest_size(params_.hash) + 2;
        return wrap_with(host_params(), overhead, wrapped, out, out_len);
    }
    CK_RV unwrap_key(bytes in, pkcs11_object& key) override {
        if (params_rv_ != CKR_OK) return params_rv_;
        return unwrap_with(decryption::oaep, in, key);
    }

protected:
    // The token runs only the raw private operation on a copy of the ciphertext, and OAEP decoding
    // runs on the host. em holds the padded plaintext and is wiped whatever the result.
    CK_RV oaep_open(pkcs11_object& key, bytes in, std::vector<uint8_t>& plain) override {
        std::vector<uint8_t> em(in.begin(), in.end());
        CK_RV rv = rsa().token_private(key, em, token_data::ciphertext);
        if (rv == CKR_OK) rv = rsa::oaep_decode(params_, em, plain);
        crypto::wipe(em);
        return rv;
    }

private:
    CK_RV begin_oaep(CK_OBJECT_CLASS cls) {
        // A parameter refused at construction is reported before any key is loaded.
        if (params_rv_ != CKR_OK) return params_rv_;
        if (CK_RV rv = begin(cls); rv != CKR_OK) return rv;
        // A hash too long for the key leaves no room for any message.
        return rsa::oaep_room(params_, k()) > 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    }
    // Built from the caller's hash, MGF1 and label; both encryption and wrapping use it, so they
    // pad the same way.
    crypto::rsa_params host_params() const {
        return crypto::rsa_params::oaep(params_.hash, params_.mgf1, params_.label);
    }
    rsa::oaep_params params_;
    CK_RV params_rv_;
};

}  // namespace

// The three factories build the contexts declared in rsa_families.h, one class per mechanism kind.
std::unique_ptr<pkcs11_key_ctx> rsa::make_pkcs_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_hardware_rsa_pkcs_ctx>(args);
}

std::unique_ptr<pkcs11_key_ctx> rsa::make_hash_pkcs_ctx(const ctx_args& args, digest_alg d) {
    return std::make_unique<pkcs11_hardware_shaxrsa_pkcs_ctx>(args, d);
}

std::unique_ptr<pkcs11_key_ctx> rsa::make_oaep_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_hardware_rsa_pkcs_oaep_ctx>(args);
}

}  // namespace halvesta::pkcs11
