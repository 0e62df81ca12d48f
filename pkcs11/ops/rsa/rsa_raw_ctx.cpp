// The raw RSA context (CKM_RSA_X_509): the public operation on the host, the private one on
// the token, on blocks of the key's size.
#include "pkcs11/ops/rsa/rsa_families.h"

#include "crypto/secure.h"
#include "pkcs11/ops/rsa/rsa_ctx_base.h"

#include <algorithm>

namespace halvesta::pkcs11 {

namespace {

using bytes = std::span<const uint8_t>;
using rsa::raw_input_max;

// ---- CKM_RSA_X_509: the raw operation both ways

class pkcs11_hardware_rsa_raw_ctx final : public rsa_ctx_base {
public:
    using rsa_ctx_base::rsa_ctx_base;

    CK_RV encrypt_init() override { return begin(CKO_PUBLIC_KEY); }
    // The public operation runs on the host with the key's numbers.
    CK_RV encrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return raw_encrypt(in, out, out_len);
    }
    CK_RV decrypt_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV decrypt(bytes in, CK_BYTE_PTR out, CK_ULONG_PTR out_len) override {
        return token_decrypt(decryption::raw, in, out, out_len);
    }

    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    // Up to raw_input_max (256) bytes are collected and signed as one block at final.
    CK_RV sign_update(bytes data) override { return buffer_input(data, raw_input_max); }
    CK_RV sign_final(CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv = CKR_OK;
        // The length rule comes first, so a size query neither consumes nor checks the collected
        // data.
        if (!output_fits(sig, sig_len, static_cast<CK_ULONG>(k()), rv)) return rv;
        std::vector<uint8_t> block;
        // The raw signature is the private operation applied directly to the zero-padded input
        // number.
        if (rv = padded_input(block); rv != CKR_OK) return rv;
        return token_sign_block(block, sig, sig_len);
    }
    CK_RV sign(bytes data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) override {
        return shared_sign(data, sig, sig_len);
    }
    CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV verify_update(bytes data) override { return buffer_input(data, raw_input_max); }
    // The signature is opened with the public operation and compared with the zero-padded input.
    CK_RV verify_final(bytes sig) override {
        if (!active()) return CKR_OPERATION_NOT_INITIALIZED;
        std::vector<uint8_t> block;
        std::vector<uint8_t> opened;
        if (CK_RV rv = padded_input(block); rv != CKR_OK) return rv;
        if (CK_RV rv = open_signature(sig, opened); rv != CKR_OK) return rv;
        // The collected data is dropped before the context finishes, whatever the comparison
        // gives.
        clear_input();
        mark_finished();
        // The comparison runs in constant time over the whole block.
        return crypto::equal_ct(block, opened) ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    CK_RV verify(bytes data, bytes sig) override { return shared_verify(data, sig); }

private:
    // Loads the key of the needed class, discards earlier input and marks the context active.
    CK_RV begin(CK_OBJECT_CLASS cls) {
        if (CK_RV rv = load_key(cls); rv != CKR_OK) return rv;
        clear_input();
        mark_active();
        return CKR_OK;
    }
    // The input as a k-byte number: shorter input is padded on the left with zeros.
    CK_RV padded_input(std::vector<uint8_t>& block) const {
        const auto in = buffered().data();
        // Input longer than the key is refused. For k = 128 with input AB CD EF, the block is 125
        // zero bytes followed by AB CD EF.
        if (in.size() > k()) return CKR_DATA_LEN_RANGE;
        block.assign(k(), 0);
        // The copy is aligned to the end of the block, so the zeros stay as the leading bytes.
        std::copy(in.begin(), in.end(), block.end() - static_cast<std::ptrdiff_t>(in.size()));
        return CKR_OK;
    }
};

}  // namespace

std::unique_ptr<pkcs11_key_ctx> rsa::make_raw_ctx(const ctx_args& args) {
    return std::make_unique<pkcs11_hardware_rsa_raw_ctx>(args);
}

}  // namespace halvesta::pkcs11
