// The ANSI X9.31 RSA contexts: signing and verification only.
#include "pkcs11/ops/rsa/rsa_families.h"

#include "crypto/secure.h"
#include "pkcs11/ops/rsa/rsa_ctx_base.h"
#include "pkcs11/ops/rsa/rsa_encoding.h"

namespace halvesta::pkcs11 {

namespace {

using crypto::digest_alg;
using bytes = std::span<const uint8_t>;

// X9.31 input beyond this can never fit a block.
constexpr std::size_t x931_input_max = 512;

// ---- ANSI X9.31: the framing on the host, the raw private operation on the token

class pkcs11_hardware_rsa_x931_ctx : public rsa_ctx_base {
public:
    using rsa_ctx_base::rsa_ctx_base;

    // X9.31 here signs and verifies only, so every encryption and decryption entry is refused,
    // including the multi-part ones.
    CK_RV encrypt_init() override { return refused; }
    CK_RV encrypt_update(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV encrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV encrypt(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV decrypt_init() override { return refused; }
    CK_RV decrypt_update(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV decrypt_final(CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV decrypt(bytes, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }

    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    // take is virtual: this class buffers up to 512 bytes, while the hashing subclass feeds a
    // digest.
    CK_RV sign_update(bytes data) override { return take(data); }
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv = CKR_OK;
        // The length rule comes before the payload, so a size query leaves the input or digest in
        // place.
        if (!output_fits(sig, sig_len, static_cast<CK_ULONG>(k()), rv)) return rv;
        std::vector<uint8_t> payload;
        if (rv = signed_payload(payload); rv != CKR_OK) return rv;
        std::vector<uint8_t> em(k());
        // The payload is framed into a k-byte X9.31 block on the host, and the token applies the
        // raw private operation.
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
        // The signature is opened with the public operation on the host.
        if (CK_RV rv = open_signature(sig, opened); rv != CKR_OK) return rv;
        // X9.31 blocks end in the nibble C; a signer that gave n - s opens to n - block.
        if ((opened.back() & 0x0F) != 0x0C) {
            if (CK_RV rv = modulus_minus(opened); rv != CKR_OK) return rv;
        }
        // A signature that opens to no X9.31 block is a bad signature.
        std::span<const uint8_t> payload;
        if (rsa::x931_payload(opened, payload) != CKR_OK) return CKR_SIGNATURE_INVALID;
        std::vector<uint8_t> expected;
        // The expected payload is computed only after the block is found; for the hashing
        // subclass, this finishes the digest.
        if (CK_RV rv = signed_payload(expected); rv != CKR_OK) return rv;
        clear_input();
        mark_finished();
        // The payload is compared in constant time.
        return crypto::equal_ct(payload, expected) ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    CK_RV verify(bytes data, bytes sig) override { return shared_verify(data, sig); }

    // Both X9.31 kinds offer key-pair generation, since the subclass does not override it.
    CK_RV generate_key_pair(pkcs11_object& public_key, pkcs11_object& private_key) override {
        return rsa().generate_key_pair(public_key, private_key);
    }
    CK_RV wrap_key(pkcs11_object&, CK_BYTE_PTR, CK_ULONG_PTR) override { return refused; }
    CK_RV unwrap_key(bytes, pkcs11_object&) override { return refused; }

protected:
    // begin is virtual so the hashing subclass can start a digest instead of clearing buffered
    // input.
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
    // Input is not cleared here, because data goes to the digest rather than the buffer.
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
        // The identifier byte follows the digest. Verification compares against the same form, so
        // both sides carry it.
        payload.push_back(rsa::x931_hash_id(digest_));
        return CKR_OK;
    }

private:
    digest_alg digest_;
};

}  // namespace

// These factories build the plain and hashing X9.31 contexts declared in rsa_families.h.
std::unique_ptr<pkcs11_key_ctx> rsa::make_x931_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_hardware_rsa_x931_ctx>(args);
}

std::unique_ptr<pkcs11_key_ctx> rsa::make_sha_x931_ctx(const ctx_args& args, digest_alg d) {
    return std::make_unique<pkcs11_hardware_rsa_sha_x931_ctx>(args, d);
}

}  // namespace halvesta::pkcs11
