/*
 * Provides AES in ECB and CBC with optional padding, either streaming through aes_cipher (start,
 * any number of update calls, then one finish) or in one call through aes_crypt, which is built on
 * it, plus AES key wrap and unwrap. All nine AES cipher objects are fetched once from OpenSSL's
 * default library context and chosen by form and key length. OpenSSL errors are cleared and
 * reported as the module's own error values, and the one-call functions wipe their output buffer
 * when a step fails.
 */
#include "crypto/cipher.h"

#include <array>
#include <limits>

#include "crypto/secure.h"

namespace halvesta::crypto {
namespace {

// AES-128/192/256 in ECB, CBC and key-wrap form, fetched once per process.
enum class aes_form : uint8_t { ecb, cbc, wrap };

const EVP_CIPHER* aes(aes_form form, size_t key_size) noexcept {
    static const char* const names[3][3] = {
        {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
        {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
        {"AES-128-WRAP", "AES-192-WRAP", "AES-256-WRAP"},
    };
    static const auto fetched = [] {
        std::array<std::array<EVP_CIPHER*, 3>, 3> c{};
        for (size_t f = 0; f < 3; ++f)
            for (size_t k = 0; k < 3; ++k)
                c[f][k] = EVP_CIPHER_fetch(nullptr, names[f][k], nullptr);
        ossl::clear_errors();
        return c;
    }();
    size_t k = 0;
    // Key length picks the column, 16 → 0, 24 → 1, 32 → 2; any other length yields nullptr.
    switch (key_size) {
        case 16: k = 0; break;
        case 24: k = 1; break;
        case 32: k = 2; break;
        default: return nullptr;
    }
    return fetched[static_cast<size_t>(form)][k];
}

bool fits_int(size_t n) noexcept {
    // The margin keeps the input length, plus the block or 8 bytes the output can grow by, inside
    // int range.
    return n <= static_cast<size_t>(std::numeric_limits<int>::max() - 32);
}

result<std::vector<uint8_t>> wrap_op(std::span<const uint8_t> kek, std::span<const uint8_t> in,
                                     direction dir) {
    const EVP_CIPHER* c = aes(aes_form::wrap, kek.size());
    // A valid AES key length with no cipher means the wrap form could not be fetched; any other
    // length is the caller's error.
    if (c == nullptr)
        return kek.size() == 16 || kek.size() == 24 || kek.size() == 32 ? error::unsupported
                                                                        : error::invalid_argument;
    if (!fits_int(in.size())) return error::bad_length;
    ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), c, kek.data(), nullptr,
                                   dir == direction::encrypt ? 1 : 0, nullptr) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    // Wrapping adds 8 bytes and unwrapping removes 8, so in.size() + 8 is enough both ways: a
    // 16-byte key wraps to 24, and 24 wrapped bytes unwrap to n = 16.
    std::vector<uint8_t> out(in.size() + 8);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        n <= 0) {
        // Sizes were checked by the caller: a refused unwrap is a failed integrity check.
        ossl::clear_errors();
        wipe(out);
        return dir == direction::decrypt ? error::integrity : error::backend;
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

result<aes_cipher> aes_cipher::start(aes_mode mode, direction dir, std::span<const uint8_t> key,
                                     std::span<const uint8_t> iv, bool padding) {
    const EVP_CIPHER* c = aes(mode == aes_mode::ecb ? aes_form::ecb : aes_form::cbc, key.size());
    if (c == nullptr) return error::invalid_argument;
    if (iv.size() != (mode == aes_mode::cbc ? aes_block : 0)) return error::invalid_argument;
    ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), c, key.data(), iv.empty() ? nullptr : iv.data(),
                           dir == direction::encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    return aes_cipher(std::move(ctx), dir, padding);
}

result<size_t> aes_cipher::update(std::span<const uint8_t> in, std::span<uint8_t> out) {
    // Once finish has run, every further call is refused.
    if (finished_) return error::invalid_argument;
    if (!fits_int(in.size())) return error::bad_length;
    // OpenSSL may emit a block held back from an earlier call along with this input, so out needs
    // one block more than in.
    if (out.size() < in.size() + aes_block) return error::bad_length;
    if (in.empty()) return size_t{0};
    int n = 0;
    if (EVP_CipherUpdate(ctx_.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    return static_cast<size_t>(n);
}

result<size_t> aes_cipher::finish(std::span<uint8_t> out) {
    if (finished_) return error::invalid_argument;
    if (out.size() < aes_block) return error::bad_length;
    // Marked finished before the final call, so even a failed finish ends the object's use.
    finished_ = true;
    int n = 0;
    if (EVP_CipherFinal_ex(ctx_.get(), out.data(), &n) != 1) {
        ossl::clear_errors();
        // OpenSSL refuses a partial last block, and on decryption with padding a bad pad.
        if (padding_ && dir_ == direction::decrypt) return error::bad_padding;
        return error::bad_length;
    }
    return static_cast<size_t>(n);
}

result<std::vector<uint8_t>> aes_crypt(aes_mode mode, direction dir, std::span<const uint8_t> key,
                                       std::span<const uint8_t> iv, std::span<const uint8_t> in,
                                       bool padding) {
    auto c = aes_cipher::start(mode, dir, key, iv, padding);
    if (!c) return c.err();
    // One block of slack serves both calls: 20 bytes CBC-encrypted with padding give 16 from
    // update and 16 from finish, 32 of the 36 allocated.
    std::vector<uint8_t> out(in.size() + aes_block);
    auto n = c->update(in, out);
    if (!n) {
        wipe(out);
        return n.err();
    }
    auto last = c->finish(std::span(out).subspan(*n));
    if (!last) {
        wipe(out);
        return last.err();
    }
    out.resize(*n + *last);
    return out;
}

result<std::vector<uint8_t>> aes_key_wrap(std::span<const uint8_t> kek,
                                          std::span<const uint8_t> key) {
    // A key to wrap is whole 8-byte units of at least 16 bytes; wrapping adds 8, hence 24 as the
    // unwrap minimum.
    if (key.size() % 8 != 0 || key.size() < 16) return error::bad_length;
    return wrap_op(kek, key, direction::encrypt);
}

result<std::vector<uint8_t>> aes_key_unwrap(std::span<const uint8_t> kek,
                                            std::span<const uint8_t> wrapped) {
    if (wrapped.size() % 8 != 0 || wrapped.size() < 24) return error::bad_length;
    return wrap_op(kek, wrapped, direction::decrypt);
}

}  // namespace halvesta::crypto
