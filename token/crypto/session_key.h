// Session keys: generation and import of key values of the token's symmetric key types,
// and a streaming ECB/CBC cipher with optional PKCS padding.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/sym_keys.h"
#include "token/crypto/error.h"
#include "token/crypto/secret.h"

namespace halvesta::token::crypto {

// The key types are the protocol's table (protocol/sym_keys.h).
using sym_key_type = protocol::sym_key_info;
using protocol::sym_chaining;
using protocol::sym_family;

class session_key {
public:
    // Fresh value from the CSPRNG. Types not in the table, or flagged 0, are
    // error::unsupported_algorithm.
    static result<session_key> generate(uint32_t type);
    // A given value (already unwrapped); its length must be the type's key length.
    static result<session_key> import(uint32_t type, std::span<const uint8_t> value);

    // Stored form: type (4 bytes, big-endian) then the value.
    static result<session_key> load(std::span<const uint8_t> stored);
    secret_bytes serialize() const;

    uint32_t type() const noexcept { return type_->id; }
    const sym_key_type& info() const noexcept { return *type_; }
    std::span<const uint8_t> value() const noexcept { return value_.view(); }

private:
    session_key(const sym_key_type* t, secret_bytes v) : type_(t), value_(std::move(v)) {}

    const sym_key_type* type_;
    secret_bytes value_;
};

enum class sym_direction : uint8_t { encrypt, decrypt };

// Mode values of "SymCryptInit" (P1).
inline constexpr uint8_t sym_mode_no_padding = 0;
inline constexpr uint8_t sym_mode_pkcs_padding = 1;

// One streaming operation. update() returns whole blocks only (on decryption with padding the
// last block is held back for finish()); finish() takes optional last input and closes the
// operation: without padding the total must be a multiple of the block size
// (error::bad_input_length), with padding encryption pads and decryption checks and strips
// the padding (error::bad_padding). After finish(), or after an error, the cipher is spent
// (error::bad_state).
class sym_cipher {
public:
    // CBC needs an IV of exactly one block; ECB takes none (error::bad_iv). Mode other than 0
    // or 1: error::unsupported_algorithm.
    static result<sym_cipher> start(const session_key& key, sym_direction dir, uint8_t mode,
                                    std::span<const uint8_t> iv);

    result<std::vector<uint8_t>> update(std::span<const uint8_t> in);
    result<std::vector<uint8_t>> finish(std::span<const uint8_t> in = {});

    size_t block_size() const noexcept { return block_; }
    sym_direction direction() const noexcept { return dir_; }
    bool spent() const noexcept { return !ctx_; }

    sym_cipher(sym_cipher&&) noexcept;
    sym_cipher& operator=(sym_cipher&&) noexcept;
    ~sym_cipher();

private:
    struct ctx_deleter {
        void operator()(EVP_CIPHER_CTX* c) const noexcept;
    };
    sym_cipher(std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> ctx, sym_direction dir, size_t block)
        : ctx_(std::move(ctx)), dir_(dir), block_(block) {}

    std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> ctx_;
    sym_direction dir_;
    size_t block_;
    bool padded_ = false;
    size_t fed_ = 0;  // input bytes taken so far
};

}  // namespace halvesta::token::crypto
