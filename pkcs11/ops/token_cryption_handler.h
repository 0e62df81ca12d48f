#pragma once
// Streaming through the token's symmetric cipher: the session-key slot the token cipher works
// in, and the handler that sends data there in pieces and restarts the cipher where an
// operation stands.

#include "pkcs11/device_result.h"
#include "pkcs11/ops/data_buffer.h"
#include "pkcs11/ops/key_ctx.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace halvesta::device {
class device_base;
}

namespace halvesta::pkcs11 {

// The token's session-key slot every operation works in. Other sessions and programs use the
// same slot, and a power-off empties it: every call that reaches the token loads the
// operation's own key into it again and restarts the cipher where the operation stands, inside
// one card transaction.
inline constexpr uint8_t token_cipher_slot = 2;
// Most bytes one streaming command carries.
inline constexpr std::size_t token_cipher_piece = 1024;

// Streams data through the token's slot: buffering, 1024-byte pieces, the final command, and
// the state a restart needs (the chaining block of CBC, the block a padded decryption holds).
class pkcs11_token_cryption_handler {
public:
    // Puts the operation's key into the working slot and starts the slot's cipher with `iv`
    // (empty for ECB).
    using loader = std::function<CK_RV(device::device_base&, std::span<const uint8_t> iv)>;

    explicit pkcs11_token_cryption_handler(pkcs11_token& token) : token_(token) {}
    virtual ~pkcs11_token_cryption_handler() = default;

    void start(std::size_t block, bool decrypting, bool padding, std::span<const uint8_t> iv,
               loader load);
    // Exact output of an update over `n` more bytes, and what the update sends.
    std::size_t update_output(std::size_t n) const;
    // Most output the final can give.
    std::size_t final_bound() const;

    CK_RV update(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    CK_RV final(CK_BYTE_PTR out, CK_ULONG_PTR out_len);
    // One message: its whole pieces as updates, the last one with the final command.
    CK_RV single(std::span<const uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR out_len);

private:
    // Bytes of `available` the update sends now (whole pieces, then whole blocks beyond a block).
    std::size_t sendable(std::size_t available) const;
    // The key loaded and the cipher started where the operation stands.
    CK_RV resume(device::device_base& device);
    // The restart state after `sent` bytes went to the token and `output` came back.
    void advance(std::span<const uint8_t> sent, std::span<const uint8_t> output);
    uint32_t send(device::device_base& device, bool final, std::span<const uint8_t> in,
                  uint8_t* out, std::size_t capacity, std::size_t& produced);
    // What the data sent is, for the error of data the token refuses.
    token_data data_kind() const {
        return decrypting_ ? token_data::ciphertext : token_data::plain;
    }

    pkcs11_token& token_;
    loader load_;
    data_buffer buffer_;
    std::size_t block_ = 0;
    bool decrypting_ = false;
    bool padding_ = false;
    bool cbc_ = false;
    std::vector<uint8_t> chain_;  // CBC: the IV a restart starts with
    std::vector<uint8_t> held_;   // padded decryption: the ciphertext block the token holds back
};

}  // namespace halvesta::pkcs11
