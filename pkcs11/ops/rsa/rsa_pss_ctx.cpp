// The PSS RSA context: PSS signatures, and the raw operation for encryption and decryption.
#include "pkcs11/ops/rsa/rsa_families.h"

#include "pkcs11/ops/rsa/rsa_ctx_base.h"
#include "pkcs11/ops/rsa/rsa_encoding.h"
#include "pkcs11/ops/rsa/rsa_params.h"

namespace halvesta::pkcs11 {

namespace {

using crypto::digest_alg;
using bytes = std::span<const uint8_t>;

// ---- PSS: the hashing mechanisms digest on the host, CKM_RSA_PKCS_PSS takes the caller's
// hash; the block is encoded on the host and signed with the raw private operation;
// verification checks the whole encoding (OpenSSL)

class pkcs11_hardware_rsa_pkcs_pss_ctx final : public rsa_ctx_base {
public:
    pkcs11_hardware_rsa_pkcs_pss_ctx(const ctx_args& args, std::optional<digest_alg> hashed)
        : rsa_ctx_base(args),
          hashed_(hashed),
          params_rv_(rsa::read_pss_params(parameter(), parameter_given(), hashed_, params_)) {}

    // Encryption and decryption are the raw operation.
    CK_RV encrypt_init() override { return begin_raw(CKO_PUBLIC_KEY); }
    CK_RV encrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return raw_encrypt(in, out, out_len);
    }
    CK_RV decrypt_init() override { return begin_raw(CKO_PRIVATE_KEY); }
    CK_RV decrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return token_decrypt(decryption::raw, in, out, out_len);
    }

    CK_RV sign_init() override { return begin_pss(CKO_PRIVATE_KEY); }
    CK_RV sign_update(bytes data) override { return take(data); }
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        if (sig_len == nullptr) return CKR_DATA_INVALID;
        CK_RV rv = CKR_OK;
        if (!output_fits(sig, sig_len, static_cast<CK_ULONG>(k()), rv)) return rv;
        std::vector<uint8_t> mhash;
        if (rv = message_hash(mhash); rv != CKR_OK) return rv;
        std::vector<uint8_t> em(k());
        if (rv = rsa::pss_encode(params_, mhash, bits(), em); rv != CKR_OK) return rv;
        return token_sign_block(em, sig, sig_len);
    }
    CK_RV sign(bytes data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        return shared_sign(data, sig, sig_len);
    }
    CK_RV verify_init() override { return begin_pss(CKO_PUBLIC_KEY); }
    CK_RV verify_update(bytes data) override { return take(data); }
    CK_RV verify_final(bytes sig) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        if (sig.data() == nullptr) return CKR_DATA_INVALID;
        if (sig.size() != k()) return CKR_SIGNATURE_LEN_RANGE;
        std::vector<uint8_t> mhash;
        if (CK_RV rv = message_hash(mhash); rv != CKR_OK) return rv;
        pkcs11_object* key = nullptr;
        if (CK_RV rv = load_key(key); rv != CKR_OK) return rv;
        const crypto::public_key* pub = nullptr;
        if (CK_RV rv = rsa().public_key(*key, pub); rv != CKR_OK) return rv;
        auto ok = pub->verify(
            crypto::rsa_params::pss(params_.hash, params_.mgf1, params_.salt_length), mhash, sig);
        if (!ok) return host_rv(ok.err());
        mark_finished();
        return *ok ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    CK_RV verify(bytes data, bytes sig) override { return shared_verify(data, sig); }

private:
    CK_RV begin_raw(CK_OBJECT_CLASS cls) {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        clear_input();
        mark_active();
        return CKR_OK;
    }
    CK_RV begin_pss(CK_OBJECT_CLASS cls) {
        if (params_rv_ != CKR_OK) return params_rv_;
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        // Hash, salt and framing must fit the key (SHA-512 with its own salt length does not
        // fit a 1024-bit key).
        if (!rsa::pss_fits(params_, bits())) return CKR_SIGNATURE_LEN_RANGE;
        clear_input();
        if (hashed_) {
            if (CK_RV rv = start_digest(*hashed_); rv != CKR_OK) return rv;
        }
        mark_active();
        return CKR_OK;
    }
    CK_RV take(bytes data) {
        if (hashed_) return update_digest(data);
        return buffer_input(data, crypto::max_digest_size);
    }
    // The hash the encoding covers: the digest of the data, or the caller's hash, which must
    // have the length of the parameter's hash.
    CK_RV message_hash(std::vector<uint8_t>& mhash) {
        if (hashed_) return finish_digest(mhash);
        const auto given = buffered().data();
        if (given.size() != crypto::digest_size(params_.hash)) return CKR_DATA_LEN_RANGE;
        mhash.assign(given.begin(), given.end());
        return CKR_OK;
    }

    std::optional<digest_alg> hashed_;
    rsa::pss_params params_;
    CK_RV params_rv_;
};

}  // namespace

std::unique_ptr<pkcs11_key_ctx> rsa::make_pss_ctx(const ctx_args& args,
                                                  std::optional<digest_alg> hashed) {
    return std::make_unique<pkcs11_hardware_rsa_pkcs_pss_ctx>(args, hashed);
}

}  // namespace halvesta::pkcs11
