/*
 * Runs one streaming AES or triple-DES operation through OpenSSL's EVP cipher interface, chosen
 * from the key's family, key length and chaining. start checks the mode and IV, then sets up the
 * context with padding set explicitly. update and finish feed the context, and fed_ counts every
 * input byte so that finish can check block alignment. A null context marks the cipher as spent:
 * update releases it on an error, and finish on every path past its own call to update, after
 * which calls return error::bad_state.
 */
#include <limits>

#include "crypto/ossl.h"
#include "token/crypto/session_key.h"

namespace halvesta::token::crypto {
namespace {

// Largest input of one step; keeps every length well inside int.
constexpr size_t max_step_input = size_t{1} << 20;

// Triple-DES keys of 24 bytes get three-key EDE3 and any other length gets two-key EDE. AES is
// picked by key length, and any other AES length gives nullptr, which start reports as
// unsupported_algorithm.
const EVP_CIPHER* cipher_for(const sym_key_type& t) noexcept {
    const bool cbc = t.chaining == sym_chaining::cbc;
    if (t.family == sym_family::des3) {
        if (t.key_bytes == 24) return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
        return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    }
    switch (t.key_bytes) {
        case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default: return nullptr;
    }
}

}  // namespace

void sym_cipher::ctx_deleter::operator()(EVP_CIPHER_CTX* c) const noexcept {
    EVP_CIPHER_CTX_free(c);
}

sym_cipher::sym_cipher(sym_cipher&&) noexcept = default;
sym_cipher& sym_cipher::operator=(sym_cipher&&) noexcept = default;
sym_cipher::~sym_cipher() = default;

result<sym_cipher> sym_cipher::start(const session_key& key, sym_direction dir, uint8_t mode,
                                     std::span<const uint8_t> iv) {
    const auto& t = key.info();
    if (mode != sym_mode_no_padding && mode != sym_mode_pkcs_padding)
        return error::unsupported_algorithm;
    // CBC takes one block of IV, which is 16 bytes for the AES types and 8 for the triple-DES
    // ones. ECB must be given an empty span.
    const size_t want_iv = t.chaining == sym_chaining::cbc ? t.block_bytes : 0;
    if (iv.size() != want_iv) return error::bad_iv;
    const EVP_CIPHER* cipher = cipher_for(t);
    if (!cipher) return error::unsupported_algorithm;

    ossl::clear_errors();
    std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return error::backend;
    const int enc = dir == sym_direction::encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.value().data(),
                          iv.empty() ? nullptr : iv.data(), enc) != 1)
        return error::backend;
    // Set in both cases, because a fresh EVP context pads by default and mode 0 must turn that
    // off.
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), mode == sym_mode_pkcs_padding ? 1 : 0) != 1)
        return error::backend;
    sym_cipher c(std::move(ctx), dir, t.block_bytes);
    c.padded_ = mode == sym_mode_pkcs_padding;
    return c;
}

result<std::vector<uint8_t>> sym_cipher::update(std::span<const uint8_t> in) {
    if (!ctx_) return error::bad_state;
    if (in.size() > max_step_input) {
        ctx_.reset();
        return error::bad_input_length;
    }
    // One output call can write up to the input length plus one block, less one byte, so the extra
    // block is always room enough. The vector is then cut to the n bytes actually written.
    std::vector<uint8_t> out(in.size() + block_);
    int n = 0;
    // Empty input skips OpenSSL altogether and returns an empty vector.
    if (!in.empty() &&
        EVP_CipherUpdate(ctx_.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
        ctx_.reset();
        return error::backend;
    }
    fed_ += in.size();
    out.resize(static_cast<size_t>(n));
    return out;
}

result<std::vector<uint8_t>> sym_cipher::finish(std::span<const uint8_t> in) {
    auto head = update(in);
    if (!head) return head;
    auto ctx = std::move(ctx_);  // spent whatever happens below
    // Without padding, and for any decryption, the whole input must be whole blocks; padded
    // decryption also needs at least one block.
    const bool whole = fed_ % block_ == 0;
    // Example: AES with 20 bytes fed gives 20 % 16 = 4, so the input is refused unless this is
    // padded encryption, where the final call adds 12 bytes of padding and returns one more
    // 16-byte block.
    if ((!padded_ || dir_ == sym_direction::decrypt) && !whole) return error::bad_input_length;
    if (padded_ && dir_ == sym_direction::decrypt && fed_ == 0) return error::bad_input_length;
    std::vector<uint8_t> out = std::move(*head);
    const size_t before = out.size();
    out.resize(before + block_);
    int n = 0;
    // On padded decryption, this final call is the step that checks and strips the padding.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + before, &n) != 1) {
        ossl::clear_errors();
        return padded_ && dir_ == sym_direction::decrypt ? error::bad_padding : error::backend;
    }
    out.resize(before + static_cast<size_t>(n));
    return out;
}

}  // namespace halvesta::token::crypto
