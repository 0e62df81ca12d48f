// The token cipher's card sequences for data: each call that reaches the token loads the
// operation's key again, feeds back the block the token held, then streams 1024-byte pieces.
#include "pkcs11/ops/token_cryption_handler.h"

#include "pkcs11/ops/token_session_keys.h"
#include "pkcs11/slots/token.h"
#include "vexaapi/vexaapi.h"

#include <algorithm>
#include <array>

namespace halvesta::pkcs11 {

// Resets all restart state for a new operation and must come before update, final or single; until
// then load_ is empty and resume returns CKR_OPERATION_NOT_INITIALIZED. A non-empty IV selects CBC
// and is the first chaining block.
void pkcs11_token_cryption_handler::start(std::size_t block, bool decrypting, bool padding,
                                          std::span<const uint8_t> iv, loader load) {
    buffer_.clear();
    block_ = block;
    decrypting_ = decrypting;
    padding_ = padding;
    cbc_ = !iv.empty();
    chain_.assign(iv.begin(), iv.end());
    held_.clear();
    load_ = std::move(load);
}

// With 16-byte blocks: encrypting 1050 bytes sends 1024 plus one block of the 26 left, so 1040;
// encrypting 1040 sends only 1024, since a remainder of exactly one block is not more than a
// block. Decrypting 1040 first sets 16 aside, leaving 1024.
std::size_t pkcs11_token_cryption_handler::sendable(std::size_t available) const {
    // Decryption always keeps one block for the final command.
    if (decrypting_) available = available > block_ ? available - block_ : 0;
    const std::size_t pieces = available / token_cipher_piece * token_cipher_piece;
    const std::size_t rest = available % token_cipher_piece;
    // A remainder of at most one block waits for more input or the final.
    return pieces + (rest > block_ ? rest / block_ * block_ : 0);
}

// Counts the buffered bytes plus the new ones before anything is appended. Padded decryption with
// 16-byte blocks: a first update sending 1024 with nothing held gives 0 + 1024 - 16 = 1008, and a
// later one sending 32 with a block held gives 32.
std::size_t pkcs11_token_cryption_handler::update_output(std::size_t n) const {
    const std::size_t sent = sendable(buffer_.size() + n);
    // Padded decryption: the token holds the last block it was given back.
    if (decrypting_ && padding_) return sent == 0 ? 0 : held_.size() + sent - block_;
    return sent;
}

// Padded encryption rounds the rest down to blocks and adds a whole padding block: 20 buffered
// bytes give 32, and so do 16.
std::size_t pkcs11_token_cryption_handler::final_bound() const {
    const std::size_t r = buffer_.size();
    if (decrypting_) return held_.size() + r;
    return padding_ ? r / block_ * block_ + block_ : r;
}

CK_RV pkcs11_token_cryption_handler::resume(device::device_base& device) {
    if (!load_) return CKR_OPERATION_NOT_INITIALIZED;
    // The loader starts the cipher from chain_, which is the block before the held one, so feeding
    // the held block back rebuilds the token's state.
    if (CK_RV rv = load_(device, chain_); rv != CKR_OK) return rv;
    if (held_.empty()) return CKR_OK;
    // The block the token held back before the restart goes in again; it gives no output.
    std::array<uint8_t, 16> none{};
    std::size_t produced = 0;
    if (const uint32_t rc = send(device, false, held_, none.data(), none.size(), produced); rc != 0)
        return data_rv(rc, data_kind());
    // Output from the re-fed block means the token's state differs from the one tracked here.
    return produced == 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

void pkcs11_token_cryption_handler::advance(std::span<const uint8_t> sent,
                                            std::span<const uint8_t> output) {
    const auto last_block = [this](std::span<const uint8_t> s) {
        return std::vector<uint8_t>(s.end() - static_cast<std::ptrdiff_t>(block_), s.end());
    };
    // last_block needs a whole block, so with fewer bytes the state is left as it was.
    if (sent.size() < block_) return;
    if (decrypting_ && padding_) {
        // The token now holds the last block sent; a restart starts from the block before it.
        if (cbc_) {
            // With 16-byte blocks, after 48 bytes are sent the chaining block is bytes 16 to 31
            // and the held block is bytes 32 to 47. With one block sent, the block held before is
            // the one preceding it; with none held, the IV stays.
            if (sent.size() >= 2 * block_)
                chain_ = last_block(sent.first(sent.size() - block_));
            else if (!held_.empty())
                chain_ = held_;
        }
        held_ = last_block(sent);
        return;
    }
    if (!cbc_) return;
    // Unpadded CBC restarts from the last ciphertext block: the last one sent when decrypting, the
    // last one returned when encrypting.
    if (decrypting_)
        chain_ = last_block(sent);
    else if (output.size() >= block_)
        chain_ = last_block(output);
}

uint32_t pkcs11_token_cryption_handler::send(device::device_base& device, bool final,
                                             std::span<const uint8_t> in, uint8_t* out,
                                             std::size_t capacity, std::size_t& produced) {
    std::array<uint8_t, 1> none{};
    // A null or zero-sized output still gets a one-byte scratch pointer. produced stays 0 unless
    // the command succeeds.
    if (out == nullptr || capacity == 0) out = none.data();
    auto length = static_cast<uint32_t>(std::min<std::size_t>(capacity, UINT32_MAX));
    const auto n = static_cast<uint32_t>(in.size());
    uint32_t rc = 0;
    if (decrypting_)
        rc = final ? vexaapi::vexaapi_sym_decrypt_final(&device, in.data(), n, out, &length)
                   : vexaapi::vexaapi_sym_decrypt_update(&device, in.data(), n, out, &length);
    else
        rc = final ? vexaapi::vexaapi_sym_encrypt_final(&device, in.data(), n, out, &length)
                   : vexaapi::vexaapi_sym_encrypt_update(&device, in.data(), n, out, &length);
    produced = rc == 0 ? length : 0;
    return rc;
}

CK_RV pkcs11_token_cryption_handler::update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    const std::size_t need = update_output(in.size());
    // The length query and the short-buffer case both return before buffering, so the input is not
    // taken.
    if (out == nullptr) {
        *out_len = ck_ulong(need);
        return CKR_OK;
    }
    if (*out_len < need) {
        *out_len = ck_ulong(need);
        return CKR_BUFFER_TOO_SMALL;
    }
    buffer_.append(in);
    const std::size_t sent = sendable(buffer_.size());
    // Input that is only buffered never touches the card.
    if (sent == 0) {
        *out_len = 0;
        return CKR_OK;
    }
    // The key load, the re-fed block and every piece share one transaction, so no other command
    // reaches the slot between them.
    card_transaction card(token_);
    if (CK_RV rv = card.begin(); rv != CKR_OK) return rv;
    if (CK_RV rv = resume(card.device()); rv != CKR_OK) return rv;
    const std::span<const uint8_t> data = buffer_.data().first(sent);
    std::size_t done = 0;
    for (std::size_t at = 0; at < sent; at += token_cipher_piece) {
        std::size_t produced = 0;
        if (const uint32_t rc = send(card.device(), false,
                                     data.subspan(at, std::min(token_cipher_piece, sent - at)),
                                     out + done, *out_len - done, produced);
            rc != 0)
            return data_rv(rc, data_kind());
        done += produced;
    }
    // advance gets the whole sent span because padded CBC decryption needs the block before the
    // last. The buffer is consumed only after every piece succeeded.
    advance(data, std::span<const uint8_t>(out, done));
    buffer_.consume(sent);
    *out_len = ck_ulong(done);
    return CKR_OK;
}

CK_RV pkcs11_token_cryption_handler::final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    CK_RV rv = CKR_OK;
    if (!output_fits(out, out_len, final_bound(), rv)) return rv;
    card_transaction card(token_);
    if (CK_RV begun = card.begin(); begun != CKR_OK) return begun;
    if (CK_RV resumed = resume(card.device()); resumed != CKR_OK) return resumed;
    std::size_t produced = 0;
    const uint32_t rc = send(card.device(), true, buffer_.data(), out, *out_len, produced);
    // Both are cleared even when the token refuses the final command.
    buffer_.clear();
    held_.clear();
    if (rc != 0) return data_rv(rc, data_kind());
    *out_len = ck_ulong(produced);
    return CKR_OK;
}

CK_RV pkcs11_token_cryption_handler::single(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    const std::size_t n = in.size();
    // Padded encryption needs the input rounded down to blocks plus one block, so 20 bytes need
    // 32.
    const std::size_t bound = decrypting_ ? n : (padding_ ? n / block_ * block_ + block_ : n);
    CK_RV rv = CKR_OK;
    if (!output_fits(out, out_len, bound, rv)) return rv;
    card_transaction card(token_);
    if (CK_RV begun = card.begin(); begun != CKR_OK) return begun;
    if (CK_RV resumed = resume(card.device()); resumed != CKR_OK) return resumed;
    // Encryption sends the whole pieces as updates and the rest (maybe nothing) with the
    // final; decryption keeps its last piece, a whole one when n is a multiple, for the final.
    std::size_t last = n % token_cipher_piece;
    // n = 2048 decrypting sends one update and keeps 1024 for the final, while encrypting sends
    // two updates and an empty final. n = 1500 sends 1024 and finishes with 476 either way.
    if (decrypting_ && last == 0 && n > 0) last = token_cipher_piece;
    const std::size_t body = n - last;
    std::size_t done = 0;
    for (std::size_t at = 0; at < body; at += token_cipher_piece) {
        std::size_t produced = 0;
        if (const uint32_t rc = send(card.device(), false, in.subspan(at, token_cipher_piece),
                                     out + done, *out_len - done, produced);
            rc != 0)
            return data_rv(rc, data_kind());
        done += produced;
    }
    std::size_t produced = 0;
    if (const uint32_t rc =
            send(card.device(), true, in.subspan(body), out + done, *out_len - done, produced);
        rc != 0)
        return data_rv(rc, data_kind());
    *out_len = ck_ulong(done + produced);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
