// The seven RSA context classes. Encryption and verification run on the host with the key
// object's public numbers; decryption and signing are token commands on the key's private-key
// file. What a class does not serve is refused (CKR_MECHANISM_INVALID).
#include "pkcs11/ops/rsa/rsa_ctx.h"

#include "crypto/secure.h"
#include "pkcs11/ops/rsa/rsa_ctx_base.h"
#include "pkcs11/ops/rsa/rsa_encoding.h"
#include "pkcs11/ops/rsa/rsa_params.h"

#include <algorithm>
#include <array>

namespace halvesta::pkcs11 {

namespace {

using crypto::digest_alg;
using bytes = std::span<const uint8_t>;

// What a CKM_RSA_PKCS or CKM_RSA_X_509 signature collects before its final.
constexpr std::size_t raw_input_max = 256;
// X9.31 input beyond this can never fit a block.
constexpr std::size_t x931_input_max = 512;
constexpr std::size_t pkcs1_overhead = 11;

struct hash_row {
    CK_MECHANISM_TYPE mechanism;
    digest_alg digest;
};

constexpr std::array<hash_row, 12> hash_rows{{
    {CKM_MD5_RSA_PKCS, digest_alg::md5},
    {CKM_SHA1_RSA_PKCS, digest_alg::sha1},
    {CKM_SHA224_RSA_PKCS, digest_alg::sha224},
    {CKM_SHA256_RSA_PKCS, digest_alg::sha256},
    {CKM_SHA384_RSA_PKCS, digest_alg::sha384},
    {CKM_SHA512_RSA_PKCS, digest_alg::sha512},
    {CKM_SHA1_RSA_PKCS_PSS, digest_alg::sha1},
    {CKM_SHA224_RSA_PKCS_PSS, digest_alg::sha224},
    {CKM_SHA256_RSA_PKCS_PSS, digest_alg::sha256},
    {CKM_SHA384_RSA_PKCS_PSS, digest_alg::sha384},
    {CKM_SHA512_RSA_PKCS_PSS, digest_alg::sha512},
    {CKM_SHA1_RSA_X9_31, digest_alg::sha1},
}};

std::optional<digest_alg> hash_of(CK_MECHANISM_TYPE mechanism) {
    for (const auto& r : hash_rows)
        if (r.mechanism == mechanism) return r.digest;
    return std::nullopt;
}

// ---- CKM_RSA_PKCS: PKCS #1 v1.5 on raw data (a DigestInfo the caller made is recognised)

class pkcs11_hardware_rsa_pkcs_ctx : public rsa_ctx_base {
public:
    using rsa_ctx_base::rsa_ctx_base;

    CK_RV encrypt_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV encrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return host_encrypt(crypto::rsa_params::pkcs1(), room(), in, out, out_len);
    }
    CK_RV decrypt_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV decrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return token_decrypt(decryption::pkcs1, in, out, out_len);
    }

    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV sign_update(bytes data) override { return buffer_input(data, raw_input_max); }
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        // A whole DigestInfo of a digest the token knows goes as that digest; anything else
        // is padded as it is (the same signature either way).
        const auto split = rsa::split_digest_info(buffered().data());
        const auto d = rsa::digest_of(split.algorithm);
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
        return host_verify_pkcs1(std::nullopt, buffered().data(), sig);
    }
    CK_RV verify(bytes data, bytes sig) override { return shared_verify(data, sig); }

    CK_RV generate_key_pair(pkcs11_object& public_key, pkcs11_object& private_key) override {
        return rsa().generate_key_pair(public_key, private_key);
    }
    CK_RV wrap_key(pkcs11_object& wrapped, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return wrap_with(crypto::rsa_params::pkcs1(), pkcs1_overhead, wrapped, out, out_len);
    }
    CK_RV unwrap_key(bytes in, pkcs11_object& key) override {
        return unwrap_with(decryption::pkcs1, in, key);
    }

protected:
    CK_RV begin(CK_OBJECT_CLASS cls) {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        clear_input();
        mark_active();
        return CKR_OK;
    }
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
        if (!output_fits(sig, sig_len, static_cast<CK_ULONG>(k()), rv)) return rv;
        std::vector<uint8_t> hash;
        if (rv = finish_digest(hash); rv != CKR_OK) return rv;
        return token_sign_pkcs1(digest_, hash, sig, sig_len);
    }
    CK_RV verify_init() override { return begin_digest(CKO_PUBLIC_KEY); }
    CK_RV verify_update(bytes data) override { return update_digest(data); }
    CK_RV verify_final(bytes sig) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        if (sig.size() != k()) return CKR_SIGNATURE_LEN_RANGE;
        std::vector<uint8_t> hash;
        if (CK_RV rv = finish_digest(hash); rv != CKR_OK) return rv;
        return host_verify_pkcs1(digest_, hash, sig);
    }

    CK_RV generate_key_pair(pkcs11_object&, pkcs11_object&) override { return refused; }
    CK_RV wrap_key(pkcs11_object&, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV unwrap_key(bytes, pkcs11_object&) override { return refused; }

private:
    CK_RV begin_digest(CK_OBJECT_CLASS cls) {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        if (CK_RV rv = start_digest(digest_); rv != CKR_OK) return rv;
        mark_active();
        return CKR_OK;
    }
    digest_alg digest_;
};

// ---- CKM_RSA_X_509: the raw operation both ways

class pkcs11_hardware_rsa_raw_ctx final : public rsa_ctx_base {
public:
    using rsa_ctx_base::rsa_ctx_base;

    CK_RV encrypt_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV encrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return raw_encrypt(in, out, out_len);
    }
    CK_RV decrypt_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV decrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return token_decrypt(decryption::raw, in, out, out_len);
    }

    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV sign_update(bytes data) override { return buffer_input(data, raw_input_max); }
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv = CKR_OK;
        if (!output_fits(sig, sig_len, static_cast<CK_ULONG>(k()), rv)) return rv;
        std::vector<uint8_t> block;
        if (rv = padded_input(block); rv != CKR_OK) return rv;
        return token_sign_block(block, sig, sig_len);
    }
    CK_RV sign(bytes data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        return shared_sign(data, sig, sig_len);
    }
    CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV verify_update(bytes data) override { return buffer_input(data, raw_input_max); }
    CK_RV verify_final(bytes sig) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        std::vector<uint8_t> block;
        std::vector<uint8_t> opened;
        if (CK_RV rv = padded_input(block); rv != CKR_OK) return rv;
        if (CK_RV rv = open_signature(sig, opened); rv != CKR_OK) return rv;
        clear_input();
        mark_finished();
        return crypto::equal_ct(block, opened) ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    CK_RV verify(bytes data, bytes sig) override { return shared_verify(data, sig); }

private:
    CK_RV begin(CK_OBJECT_CLASS cls) {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        clear_input();
        mark_active();
        return CKR_OK;
    }
    // The input as a k-byte number: shorter input is padded on the left with zeros.
    CK_RV padded_input(std::vector<uint8_t>& block) const {
        const auto in = buffered().data();
        if (in.size() > k()) return CKR_DATA_LEN_RANGE;
        block.assign(k(), 0);
        std::copy(in.begin(), in.end(), block.end() - static_cast<std::ptrdiff_t>(in.size()));
        return CKR_OK;
    }
};

// ---- CKM_RSA_PKCS_OAEP: encryption on the host, the raw private operation on the token and
// OAEP decoding on the host, with the caller's hash, generator and label

class pkcs11_hardware_rsa_pkcs_oaep_ctx final : public pkcs11_hardware_rsa_pkcs_ctx {
public:
    explicit pkcs11_hardware_rsa_pkcs_oaep_ctx(const ctx_args& args)
        : pkcs11_hardware_rsa_pkcs_ctx(args),
          params_rv_(rsa::read_oaep_params(parameter(), parameter_given(), params_)) {}

    CK_RV encrypt_init() override { return begin_oaep(CKO_PUBLIC_KEY); }
    CK_RV encrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return host_encrypt(host_params(), rsa::oaep_room(params_, k()), in, out, out_len);
    }
    CK_RV decrypt_init() override { return begin_oaep(CKO_PRIVATE_KEY); }
    CK_RV decrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return token_decrypt(decryption::oaep, in, out, out_len);
    }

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
        const std::size_t overhead = 2 * crypto::digest_size(params_.hash) + 2;
        return wrap_with(host_params(), overhead, wrapped, out, out_len);
    }
    CK_RV unwrap_key(bytes in, pkcs11_object& key) override {
        if (params_rv_ != CKR_OK) return params_rv_;
        return unwrap_with(decryption::oaep, in, key);
    }

protected:
    CK_RV oaep_open(pkcs11_object& key, bytes in, std::vector<uint8_t>& plain) override {
        std::vector<uint8_t> em(in.begin(), in.end());
        CK_RV rv = rsa().token_private(key, em, token_data::ciphertext);
        if (rv == CKR_OK) rv = rsa::oaep_decode(params_, em, plain);
        crypto::wipe(em);
        return rv;
    }

private:
    CK_RV begin_oaep(CK_OBJECT_CLASS cls) {
        if (params_rv_ != CKR_OK) return params_rv_;
        if (CK_RV rv = begin(cls); rv != CKR_OK) return rv;
        // A hash too long for the key leaves no room for any message.
        return rsa::oaep_room(params_, k()) > 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    }
    crypto::rsa_params host_params() const {
        return crypto::rsa_params::oaep(params_.hash, params_.mgf1, params_.label);
    }
    rsa::oaep_params params_;
    CK_RV params_rv_;
};

// ---- PSS: the hashing mechanisms digest on the host, CKM_RSA_PKCS_PSS takes the caller's
// hash; the block is encoded on the host and signed with the raw private operation;
// verification checks the whole encoding (OpenSSL)

class pkcs11_hardware_rsa_pkcs_pss_ctx final : public rsa_ctx_base {
public:
    explicit pkcs11_hardware_rsa_pkcs_pss_ctx(const ctx_args& args)
        : rsa_ctx_base(args),
          hashed_(hash_of(args.mechanism.mechanism)),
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

// ---- ANSI X9.31: the framing on the host, the raw private operation on the token

class pkcs11_hardware_rsa_x931_ctx : public rsa_ctx_base {
public:
    using rsa_ctx_base::rsa_ctx_base;

    CK_RV encrypt_init() override { return refused; }
    CK_RV encrypt_update(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV encrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV encrypt(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV decrypt_init() override { return refused; }
    CK_RV decrypt_update(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV decrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV decrypt(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }

    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV sign_update(bytes data) override { return take(data); }
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv = CKR_OK;
        if (!output_fits(sig, sig_len, static_cast<CK_ULONG>(k()), rv)) return rv;
        std::vector<uint8_t> payload;
        if (rv = signed_payload(payload); rv != CKR_OK) return rv;
        std::vector<uint8_t> em(k());
        if (rv = rsa::x931_encode(payload, em); rv != CKR_OK) return rv;
        return token_sign_block(em, sig, sig_len);
    }
    CK_RV sign(bytes data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        return shared_sign(data, sig, sig_len);
    }
    CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV verify_update(bytes data) override { return take(data); }
    CK_RV verify_final(bytes sig) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        std::vector<uint8_t> opened;
        if (CK_RV rv = open_signature(sig, opened); rv != CKR_OK) return rv;
        // X9.31 blocks end in the nibble C; a signer that gave n - s opens to n - block.
        if ((opened.back() & 0x0F) != 0x0C) {
            if (CK_RV rv = modulus_minus(opened); rv != CKR_OK) return rv;
        }
        // A signature that opens to no X9.31 block is a bad signature.
        std::span<const uint8_t> payload;
        if (rsa::x931_payload(opened, payload) != CKR_OK) return CKR_SIGNATURE_INVALID;
        std::vector<uint8_t> expected;
        if (CK_RV rv = signed_payload(expected); rv != CKR_OK) return rv;
        clear_input();
        mark_finished();
        return crypto::equal_ct(payload, expected) ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    CK_RV verify(bytes data, bytes sig) override { return shared_verify(data, sig); }

    CK_RV generate_key_pair(pkcs11_object& public_key, pkcs11_object& private_key) override {
        return rsa().generate_key_pair(public_key, private_key);
    }
    CK_RV wrap_key(pkcs11_object&, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV unwrap_key(bytes, pkcs11_object&) override { return refused; }

protected:
    virtual CK_RV begin(CK_OBJECT_CLASS cls) {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        clear_input();
        mark_active();
        return CKR_OK;
    }
    virtual CK_RV take(bytes data) { return buffer_input(data, x931_input_max); }
    // What the block carries: the collected data.
    virtual CK_RV signed_payload(std::vector<uint8_t>& payload) {
        const auto in = buffered().data();
        payload.assign(in.begin(), in.end());
        return CKR_OK;
    }
};

class pkcs11_hardware_rsa_sha_x931_ctx final : public pkcs11_hardware_rsa_x931_ctx {
public:
    pkcs11_hardware_rsa_sha_x931_ctx(const ctx_args& args, digest_alg d)
        : pkcs11_hardware_rsa_x931_ctx(args), digest_(d) {}

protected:
    CK_RV begin(CK_OBJECT_CLASS cls) override {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        if (CK_RV rv = start_digest(digest_); rv != CKR_OK) return rv;
        mark_active();
        return CKR_OK;
    }
    CK_RV take(bytes data) override { return update_digest(data); }
    // The digest followed by its identifier byte.
    CK_RV signed_payload(std::vector<uint8_t>& payload) override {
        if (CK_RV rv = finish_digest(payload); rv != CKR_OK) return rv;
        payload.push_back(rsa::x931_hash_id(digest_));
        return CKR_OK;
    }

private:
    digest_alg digest_;
};

}  // namespace

std::unique_ptr<pkcs11_key_ctx> make_rsa_ctx(const ctx_args& args) {
    const CK_MECHANISM_TYPE m = args.mechanism.mechanism;
    switch (m) {
        case CKM_RSA_PKCS_KEY_PAIR_GEN:
        case CKM_RSA_PKCS: return std::make_unique<pkcs11_hardware_rsa_pkcs_ctx>(args);
        case CKM_RSA_X_509: return std::make_unique<pkcs11_hardware_rsa_raw_ctx>(args);
        case CKM_RSA_PKCS_OAEP: return std::make_unique<pkcs11_hardware_rsa_pkcs_oaep_ctx>(args);
        case CKM_RSA_X9_31_KEY_PAIR_GEN:
        case CKM_RSA_X9_31: return std::make_unique<pkcs11_hardware_rsa_x931_ctx>(args);
        case CKM_SHA1_RSA_X9_31:
            return std::make_unique<pkcs11_hardware_rsa_sha_x931_ctx>(args, *hash_of(m));
        case CKM_RSA_PKCS_PSS:
        case CKM_SHA1_RSA_PKCS_PSS:
        case CKM_SHA224_RSA_PKCS_PSS:
        case CKM_SHA256_RSA_PKCS_PSS:
        case CKM_SHA384_RSA_PKCS_PSS:
        case CKM_SHA512_RSA_PKCS_PSS: return std::make_unique<pkcs11_hardware_rsa_pkcs_pss_ctx>(args);
        default: break;
    }
    if (const auto d = hash_of(m))
        return std::make_unique<pkcs11_hardware_shaxrsa_pkcs_ctx>(args, *d);
    return nullptr;
}

}  // namespace halvesta::pkcs11
