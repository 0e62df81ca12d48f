#pragma once
// What the RSA contexts share: the key and its size, the handler, the input buffer and the
// running digest, and the operation bodies more than one class uses.

#include "crypto/digest.h"
#include "crypto/public_key.h"
#include "pkcs11/ops/data_buffer.h"
#include "pkcs11/ops/key_ctx.h"
#include "pkcs11/ops/rsa/rsa_token.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace halvesta::pkcs11 {

class rsa_ctx_base : public pkcs11_key_ctx {
public:
    explicit rsa_ctx_base(const ctx_args& args) : pkcs11_key_ctx(args), rsa_(args.token) {}
    ~rsa_ctx_base() override;

    // Multi-part encryption and decryption of one block: updates collect the input (at most
    // k bytes, no output), the final runs the class's single-part operation on it.
    CK_RV encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) override;
    CK_RV encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;
    CK_RV decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                         CK_ULONG_PTR out_len) override;
    CK_RV decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) override;

protected:
    // The key (looked up again) and its size in k(). CKR_KEY_HANDLE_INVALID once the key has
    // left the token's object list; the size's own failures.
    CK_RV load_key(pkcs11_object*& key);
    // load_key, and the key must be of class `cls` (CKR_TEMPLATE_INCONSISTENT otherwise).
    CK_RV load_key(CK_OBJECT_CLASS cls, pkcs11_object*& key);
    CK_RV load_key(CK_OBJECT_CLASS cls) {
        pkcs11_object* key = nullptr;
        return load_key(cls, key);
    }
    std::size_t k() const { return k_; }
    std::size_t bits() const { return bits_; }
    pkcs11_token_rsa_handler& rsa() { return rsa_; }

    // ---- Input collected across updates (the classes without a digest)
    CK_RV buffer_input(std::span<const uint8_t> data, std::size_t limit);
    const data_buffer& buffered() const { return buffer_; }
    void clear_input() { buffer_.clear(); }

    // ---- The running digest (the hashing classes)
    CK_RV start_digest(crypto::digest_alg d);
    CK_RV update_digest(std::span<const uint8_t> data);
    CK_RV finish_digest(std::vector<uint8_t>& hash);

    // ---- Bodies shared by several classes. Each checks the input first, then the output
    // (output_fits), then works; success marks the operation finished.

    // Host encryption with padding p; `room` is the longest input the padding carries.
    CK_RV host_encrypt(const crypto::rsa_params& p, std::size_t room,
                       std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    // The raw public operation on an input of at most k bytes (left-padded with zeros).
    CK_RV raw_encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    // Private-key decryptions of a k-byte block. A length query or a too-small buffer before
    // the token has run answers k; once the plaintext is known, its exact length. The
    // plaintext is kept until delivered, so a short buffer keeps the operation and the next
    // call hands it over without asking the token again.
    enum class decryption { pkcs1, raw, oaep };
    CK_RV token_decrypt(decryption how, std::span<const uint8_t> in, CK_BYTE_PTR out,
                        CK_ULONG_PTR out_len);
    // The plaintext of an OAEP class (overridden there).
    virtual CK_RV oaep_open(pkcs11_object& key, std::span<const uint8_t> in,
                            std::vector<uint8_t>& plain);

    // PKCS #1 v1.5 signature of `digest` (d) or of raw data (nullopt) on the token.
    CK_RV token_sign_pkcs1(std::optional<crypto::digest_alg> d, std::span<const uint8_t> input,
                           CK_BYTE_PTR sig, CK_ULONG_PTR sig_len);
    // The raw private operation on a k-byte encoded block into the signature.
    CK_RV token_sign_block(std::span<const uint8_t> block, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len);
    // PKCS #1 v1.5 verification on the host.
    CK_RV host_verify_pkcs1(std::optional<crypto::digest_alg> d, std::span<const uint8_t> input,
                            std::span<const uint8_t> sig);
    // The raw public operation on a signature of k bytes.
    CK_RV open_signature(std::span<const uint8_t> sig, std::vector<uint8_t>& block);
    // n - x for an opened block x of k bytes (X9.31 signers may give n - s for s).
    CK_RV modulus_minus(std::vector<uint8_t>& block);

    // Key wrapping with the context's (public) key; unwrapping with its private key.
    CK_RV wrap_with(const crypto::rsa_params& p, std::size_t overhead, pkcs11_object& wrapped,
                    CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV unwrap_with(decryption how, std::span<const uint8_t> in, pkcs11_object& key);

private:
    pkcs11_token_rsa_handler rsa_;
    std::size_t bits_ = 0;
    std::size_t k_ = 0;
    data_buffer buffer_;
    std::optional<crypto::hasher> hash_;
    std::optional<std::vector<uint8_t>> plain_;  // a decryption not yet handed over
};

}  // namespace halvesta::pkcs11
