#pragma once
// The operation context: one object per cryptographic operation (or key-management call), made
// for one mechanism, one key and one token, held in a session slot for the length of the
// operation. Every family of mechanisms derives from pkcs11_key_ctx and overrides the
// operations it serves; the base answers the rest.

#include "pkcs11/cryptoki.h"
#include "pkcs11/sessions/operation_context.h"

#include <cstdint>
#include <span>
#include <vector>

namespace halvesta::pkcs11 {

class pkcs11_object;
class pkcs11_token;

// Which operation a context in a session slot was started for: encryption and decryption
// share one slot, signing and verifying another, and a call of the other kind finds no
// operation.
enum class op_kind : uint8_t { none, encrypt, decrypt, digest, sign, verify };

// The result a family gives an operation it does not serve for this mechanism.
inline constexpr CK_RV refused = CKR_MECHANISM_INVALID;

// What a context is made from. The mechanism's parameter is copied: it is read only while the
// creating call runs, but the context keeps its own copy.
struct ctx_args {
    const CK_MECHANISM& mechanism;
    pkcs11_object* key;  // nullptr for key-pair generation and digests
    pkcs11_token& token;
};

// The length rule of every single-part and final output: no buffer asks for the length (it is
// stored, and the call succeeds without doing the work); a buffer below `needed` stores the
// length and gives CKR_BUFFER_TOO_SMALL. Returns true when the work is to be done.
bool output_fits(CK_BYTE_PTR out, CK_ULONG_PTR out_len, size_t needed, CK_RV& rv);

class pkcs11_key_ctx : public pkcs11_context {
public:
    explicit pkcs11_key_ctx(const ctx_args& args);
    ~pkcs11_key_ctx() override;

    CK_MECHANISM_TYPE mechanism() const { return type_; }
    std::span<const uint8_t> parameter() const { return parameter_; }
    bool parameter_given() const { return parameter_given_; }
    bool active() const { return active_ && !finished_; }
    bool finished() const { return finished_; }
    op_kind kind() const { return kind_; }
    void set_kind(op_kind kind) { kind_ = kind; }
    // Whether an update of the session's operation took input: a single-part call may no
    // longer run on it.
    bool updated() const { return updated_; }
    void mark_updated() { updated_ = true; }

    // Encryption.
    virtual CK_RV encrypt_init();
    virtual CK_RV encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                 CK_ULONG_PTR out_len);
    virtual CK_RV encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    virtual CK_RV encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    // Decryption.
    virtual CK_RV decrypt_init();
    virtual CK_RV decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                 CK_ULONG_PTR out_len);
    virtual CK_RV decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    virtual CK_RV decrypt(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    // Digests (C_DigestKey feeds digest_update too).
    virtual CK_RV digest_init();
    virtual CK_RV digest_update(std::span<const uint8_t> data);
    virtual CK_RV digest_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    virtual CK_RV digest(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    // Signatures.
    virtual CK_RV sign_init();
    virtual CK_RV sign_update(std::span<const uint8_t> data);
    virtual CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len);
    virtual CK_RV sign(std::span<const uint8_t> data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len);
    virtual CK_RV verify_init();
    virtual CK_RV verify(std::span<const uint8_t> data, std::span<const uint8_t> sig);
    virtual CK_RV verify_update(std::span<const uint8_t> data);
    virtual CK_RV verify_final(std::span<const uint8_t> sig);
    // Key management: the context is made for the call and deleted after it.
    virtual CK_RV generate_key(pkcs11_object& key);
    virtual CK_RV generate_key_pair(pkcs11_object& public_key, pkcs11_object& private_key);
    virtual CK_RV wrap_key(pkcs11_object& key, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    virtual CK_RV unwrap_key(std::span<const uint8_t> wrapped, pkcs11_object& key);
    virtual CK_RV derive_key(pkcs11_object& key);

    // The handle of the key the context was made for (CK_INVALID_HANDLE: none).
    CK_OBJECT_HANDLE key_handle() const { return key_handle_; }

protected:
    // The key the context was made for, looked up again in the token's object list (it may
    // have left the list since: logout, destroy); nullptr then, or when there was none.
    pkcs11_object* key() const;
    pkcs11_token& token() const { return token_; }

    void mark_active() {
        active_ = true;
        finished_ = false;
    }
    void mark_finished() {
        if (finished_) return;
        active_ = false;
        finished_ = true;
    }
    // The base rule of every update: an active operation that has not finished.
    CK_RV require_active() const {
        return active() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    }

    // The single-part bodies that are init, update and final in a row (stopping at the first
    // failure). A family that signs or verifies that way forwards sign and verify to these.
    CK_RV shared_sign(std::span<const uint8_t> data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len);
    CK_RV shared_verify(std::span<const uint8_t> data, std::span<const uint8_t> sig);

private:
    CK_MECHANISM_TYPE type_;
    std::vector<uint8_t> parameter_;
    bool parameter_given_;
    CK_OBJECT_HANDLE key_handle_;
    pkcs11_token& token_;
    bool active_ = false;
    bool finished_ = false;
    op_kind kind_ = op_kind::none;
    bool updated_ = false;
};

}  // namespace halvesta::pkcs11
