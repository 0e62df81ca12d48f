#include "pkcs11/ops/token_cipher.h"

#include "crypto/secure.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/ops/secret_vector.h"
#include "pkcs11/ops/soft/soft_support.h"
#include "pkcs11/ops/token_session_keys.h"
#include "pkcs11/slots/token.h"
#include "protocol/algorithms.h"
#include "vexaapi/vexaapi.h"

#include <array>
#include <bit>

namespace halvesta::pkcs11 {

namespace {

namespace alg = protocol::alg;

// A key the token generated is always this long (its generic secret); AES uses all of it,
// triple-DES the first 24 bytes.
constexpr CK_ULONG generated_key_length = 32;
constexpr std::size_t known_value_max = 64;

// The token's key type for a mechanism and key length.
struct token_type {
    uint32_t id = 0;
    std::size_t block = 0;
    bool cbc = false;
    bool padding = false;
};

CK_RV token_type_of(CK_MECHANISM_TYPE m, std::size_t key_length, token_type& out) {
    switch (m) {
        case CKM_AES_ECB:
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD: {
            out.block = 16;
            out.cbc = m != CKM_AES_ECB;
            out.padding = m == CKM_AES_CBC_PAD;
            switch (key_length) {
                case 16: out.id = out.cbc ? alg::aes128_cbc : alg::aes128_ecb; break;
                case 24: out.id = out.cbc ? alg::aes192_cbc : alg::aes192_ecb; break;
                case 32: out.id = out.cbc ? alg::aes256_cbc : alg::aes256_ecb; break;
                default: return CKR_KEY_SIZE_RANGE;
            }
            return CKR_OK;
        }
        case CKM_DES3_ECB:
        case CKM_DES3_CBC:
        case CKM_DES3_CBC_PAD:
            if (key_length < 24) return CKR_KEY_SIZE_RANGE;
            out.block = 8;
            out.cbc = m != CKM_DES3_ECB;
            out.padding = m == CKM_DES3_CBC_PAD;
            out.id = out.cbc ? alg::des3_cbc : alg::des3_ecb;
            return CKR_OK;
        default:
            // Generating a key names no cipher: there is nothing to encrypt with.
            return CKR_MECHANISM_INVALID;
    }
}

// A key whose value lives only in the token: generated there, no CKA_VALUE on the host.
bool generated_in_token(const pkcs11_object& key) {
    return key.attributes().is_true(CKA_LOCAL) && !key.attributes().has(CKA_VALUE);
}

// DES keys carry odd parity in the lowest bit of each byte.
uint8_t odd_parity(uint8_t b) {
    const uint8_t high = b & 0xFE;
    return static_cast<uint8_t>(high | ((std::popcount(high) % 2 == 0) ? 1 : 0));
}

// The session-key slot a key's record number names, or its failure.
CK_RV slot_attribute(const pkcs11_object& key, CK_ULONG& out) {
    if (!key.attributes().has(CKA_SESSION_KEY_SLOT)) return CKR_ATTRIBUTE_TYPE_INVALID;
    const std::optional<CK_ULONG> v = key.attributes().ulong_value(CKA_SESSION_KEY_SLOT);
    if (!v) return CKR_BUFFER_TOO_SMALL;
    out = *v;
    return CKR_OK;
}

}  // namespace

bool token_cipher_key(const pkcs11_object* key) {
    return key != nullptr && key->object_class() == CKO_SECRET_KEY &&
           key->attributes().ulong_value(CKA_KEY_TYPE) == CKK_GENERIC_SECRET;
}

// ---- the handler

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

CK_RV pkcs11_token_cryption_handler::ready() {
    card_transaction card(token_);
    if (CK_RV rv = card.begin(); rv != CKR_OK) return rv;
    return resume(card.device());
}

std::size_t pkcs11_token_cryption_handler::sendable(std::size_t available) const {
    // Decryption always keeps one block for the final command.
    if (decrypting_) available = available > block_ ? available - block_ : 0;
    const std::size_t pieces = available / token_cipher_piece * token_cipher_piece;
    const std::size_t rest = available % token_cipher_piece;
    // A remainder of at most one block waits for more input or the final.
    return pieces + (rest > block_ ? rest / block_ * block_ : 0);
}

std::size_t pkcs11_token_cryption_handler::update_output(std::size_t n) const {
    const std::size_t sent = sendable(buffer_.size() + n);
    // Padded decryption: the token holds the last block it was given back.
    if (decrypting_ && padding_) return sent == 0 ? 0 : held_.size() + sent - block_;
    return sent;
}

std::size_t pkcs11_token_cryption_handler::final_bound() const {
    const std::size_t r = buffer_.size();
    if (decrypting_) return held_.size() + r;
    return padding_ ? r / block_ * block_ + block_ : r;
}

CK_RV pkcs11_token_cryption_handler::resume(device::device_base& device) {
    if (!load_) return CKR_OPERATION_NOT_INITIALIZED;
    if (CK_RV rv = load_(device, chain_); rv != CKR_OK) return rv;
    if (held_.empty()) return CKR_OK;
    // The block the token held back before the restart goes in again; it gives no output.
    std::array<uint8_t, 16> none{};
    std::size_t produced = 0;
    if (const uint32_t rc = send(device, false, held_, none.data(), none.size(), produced); rc != 0)
        return device_rv(rc);
    return produced == 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

void pkcs11_token_cryption_handler::advance(std::span<const uint8_t> sent,
                                            std::span<const uint8_t> output) {
    const auto last_block = [this](std::span<const uint8_t> s) {
        return std::vector<uint8_t>(s.end() - static_cast<std::ptrdiff_t>(block_), s.end());
    };
    if (sent.size() < block_) return;
    if (decrypting_ && padding_) {
        // The token now holds the last block sent; a restart starts from the block before it.
        if (cbc_) {
            if (sent.size() >= 2 * block_)
                chain_ = last_block(sent.first(sent.size() - block_));
            else if (!held_.empty())
                chain_ = held_;
        }
        held_ = last_block(sent);
        return;
    }
    if (!cbc_) return;
    if (decrypting_)
        chain_ = last_block(sent);
    else if (output.size() >= block_)
        chain_ = last_block(output);
}

uint32_t pkcs11_token_cryption_handler::send(device::device_base& device, bool final,
                                             std::span<const uint8_t> in, uint8_t* out,
                                             std::size_t capacity, std::size_t& produced) {
    std::array<uint8_t, 1> none{};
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
    if (out == nullptr) {
        *out_len = need;
        return CKR_OK;
    }
    if (*out_len < need) {
        *out_len = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    buffer_.append(in);
    const std::size_t sent = sendable(buffer_.size());
    if (sent == 0) {
        *out_len = 0;
        return CKR_OK;
    }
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
            return device_rv(rc);
        done += produced;
    }
    advance(data, std::span<const uint8_t>(out, done));
    buffer_.consume(sent);
    *out_len = done;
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
    buffer_.clear();
    held_.clear();
    if (rc != 0) return device_rv(rc);
    *out_len = produced;
    return CKR_OK;
}

CK_RV pkcs11_token_cryption_handler::single(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    const std::size_t n = in.size();
    const std::size_t bound = decrypting_ ? n : (padding_ ? n / block_ * block_ + block_ : n);
    CK_RV rv = CKR_OK;
    if (!output_fits(out, out_len, bound, rv)) return rv;
    card_transaction card(token_);
    if (CK_RV begun = card.begin(); begun != CKR_OK) return begun;
    if (CK_RV resumed = resume(card.device()); resumed != CKR_OK) return resumed;
    // Encryption sends the whole pieces as updates and the rest (maybe nothing) with the
    // final; decryption keeps its last piece, a whole one when n is a multiple, for the final.
    std::size_t last = n % token_cipher_piece;
    if (decrypting_ && last == 0 && n > 0) last = token_cipher_piece;
    const std::size_t body = n - last;
    std::size_t done = 0;
    for (std::size_t at = 0; at < body; at += token_cipher_piece) {
        std::size_t produced = 0;
        if (const uint32_t rc = send(card.device(), false, in.subspan(at, token_cipher_piece),
                                     out + done, *out_len - done, produced);
            rc != 0)
            return device_rv(rc);
        done += produced;
    }
    std::size_t produced = 0;
    if (const uint32_t rc =
            send(card.device(), true, in.subspan(body), out + done, *out_len - done, produced);
        rc != 0)
        return device_rv(rc);
    *out_len = done + produced;
    return CKR_OK;
}

// ---- the context

pkcs11_corvane_symetric_ctx::pkcs11_corvane_symetric_ctx(const ctx_args& args)
    : pkcs11_key_ctx(args), handler_(args.token) {}

CK_RV pkcs11_corvane_symetric_ctx::init(bool decrypting) {
    const pkcs11_object* k = key();
    if (k == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (k->object_class() != CKO_SECRET_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const bool in_token = generated_in_token(*k);
    const std::span<const uint8_t> value = k->attributes().bytes(CKA_VALUE);
    const std::size_t key_length =
        in_token ? k->attributes().ulong_value(CKA_VALUE_LEN).value_or(generated_key_length)
                 : value.size();
    token_type type;
    if (CK_RV rv = token_type_of(mechanism(), key_length, type); rv != CKR_OK) return rv;
    // The IV: one block for the CBC types, none for ECB.
    const std::span<const uint8_t> iv = type.cbc ? parameter() : std::span<const uint8_t>();
    if (type.cbc && iv.size() != type.block) return CKR_MECHANISM_PARAM_INVALID;
    if (in_token) {
        CK_ULONG slot = 0;
        if (CK_RV rv = slot_attribute(*k, slot); rv != CKR_OK) return rv;
    } else {
        if (!k->attributes().has(CKA_VALUE)) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (value.size() > known_value_max) return CKR_BUFFER_TOO_SMALL;
    }
    token_type_ = type.id;
    in_token_ = in_token;
    padding_ = type.padding;
    handler_.start(type.block, decrypting, type.padding, iv,
                   [this](device::device_base& device, std::span<const uint8_t> restart_iv) {
                       return load(device, restart_iv);
                   });
    if (CK_RV rv = handler_.ready(); rv != CKR_OK) return rv;
    decrypting_ = decrypting;
    mark_active();
    return CKR_OK;
}

// The operation's own key into the working slot, looked up again (it may have been destroyed
// since), then the slot's cipher started with `iv`.
CK_RV pkcs11_corvane_symetric_ctx::load(device::device_base& device,
                                        std::span<const uint8_t> iv) const {
    const pkcs11_object* k = key();
    if (k == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (in_token_) {
        // The slot takes the mechanism's key type, then the key's own saved bytes.
        const std::optional<uint8_t> number = owned_saved_number(*k);
        if (!number) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (uint32_t rc = vexaapi::vexaapi_gen_session_key(&device, token_cipher_slot, token_type_);
            rc != 0)
            return device_rv(rc);
        if (uint32_t rc = vexaapi::vexaapi_load_session(&device, token_cipher_slot, *number);
            rc != 0)
            return device_rv(rc);
    } else {
        const std::span<const uint8_t> value = k->attributes().bytes(CKA_VALUE);
        if (value.empty() || value.size() > known_value_max) return CKR_KEY_HANDLE_INVALID;
        std::array<uint8_t, known_value_max> bytes{};
        std::copy(value.begin(), value.end(), bytes.begin());
        std::size_t length = value.size();
        if (token_type_ == alg::des3_ecb || token_type_ == alg::des3_cbc) {
            length = 24;
            for (std::size_t i = 0; i < length; ++i) bytes[i] = odd_parity(bytes[i]);
        }
        const uint32_t rc = vexaapi::vexaapi_import_wrapped_session_key(
            &device, 1, token_cipher_slot, token_type_, bytes.data(),
            static_cast<uint32_t>(length));
        crypto::wipe(bytes);
        if (rc != 0) return device_rv(rc);
    }
    if (uint32_t rc = vexaapi::vexaapi_sym_crypt_init(&device, token_cipher_slot, padding_ ? 1 : 0,
                                                      iv.empty() ? nullptr : iv.data(),
                                                      static_cast<uint32_t>(iv.size()));
        rc != 0)
        return device_rv(rc);
    return CKR_OK;
}

CK_RV pkcs11_corvane_symetric_ctx::step(bool decrypting, std::span<const uint8_t> in,
                                        CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (decrypting != decrypting_) return CKR_OPERATION_NOT_INITIALIZED;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return handler_.update(in, out, out_len);
}

CK_RV pkcs11_corvane_symetric_ctx::ending(bool decrypting, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (decrypting != decrypting_) return CKR_OPERATION_NOT_INITIALIZED;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = handler_.final(out, out_len);
    if (out != nullptr && rv != CKR_BUFFER_TOO_SMALL) mark_finished();
    return rv;
}

CK_RV pkcs11_corvane_symetric_ctx::whole(bool decrypting, std::span<const uint8_t> in,
                                         CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (decrypting != decrypting_) return CKR_OPERATION_NOT_INITIALIZED;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = handler_.single(in, out, out_len);
    if (out != nullptr && rv != CKR_BUFFER_TOO_SMALL) mark_finished();
    return rv;
}

CK_RV pkcs11_corvane_symetric_ctx::encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                                  CK_ULONG_PTR out_len) {
    return step(false, in, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                                  CK_ULONG_PTR out_len) {
    return step(true, in, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return ending(false, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return ending(true, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                           CK_ULONG_PTR out_len) {
    return whole(false, in, out, out_len);
}
CK_RV pkcs11_corvane_symetric_ctx::decrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                           CK_ULONG_PTR out_len) {
    return whole(true, in, out, out_len);
}

CK_RV pkcs11_corvane_symetric_ctx::generate_key(pkcs11_object& key) {
    if (mechanism() != CKM_GENERIC_SECRET_KEY_GEN) return CKR_MECHANISM_INVALID;
    CK_ULONG slot = 0;
    if (CK_RV rv = slot_attribute(key, slot); rv != CKR_OK) return rv;
    pkcs11_attribute_mgr& a = key.attributes();
    if (a.has(CKA_VALUE_LEN) && a.ulong_value(CKA_VALUE_LEN) != generated_key_length)
        return CKR_KEY_SIZE_RANGE;
    // A token key owns the number of its record; a session key is given one of its own.
    if (key.is_token() && slot >= token_secret_records) return CKR_ATTRIBUTE_VALUE_INVALID;
    card_transaction card(token());
    if (CK_RV rv = card.begin(); rv != CKR_OK) return rv;
    device::device_base* device = &card.device();
    // The PIN list is asked for first; only its success matters.
    uint32_t count = 8;
    std::array<uint32_t, 8> ids{};
    std::array<uint8_t, 8> counters{};
    if (uint32_t rc =
            vexaapi::vexaapi_list_pin_info(device, 3, &count, ids.data(), counters.data());
        rc != 0)
        return device_rv(rc);
    uint8_t number = saved_key_number(slot);
    if (!key.is_token()) {
        if (CK_RV rv = choose_session_number(token(), *device, token_cipher_slot, number);
            rv != CKR_OK)
            return rv;
    }
    if (uint32_t rc = vexaapi::vexaapi_gen_session_key(device, token_cipher_slot, 0); rc != 0)
        return device_rv(rc);
    if (uint32_t rc = vexaapi::vexaapi_save_session(device, token_cipher_slot, number); rc != 0)
        return device_rv(rc);
    if (!key.is_token()) {
        a.set_ulong(CKA_SESSION_KEY_SLOT, CK_ULONG{number} - 3u);
        own_session_number(token(), number, key.handle());
    }
    a.remove(CKA_VALUE);
    a.set_ulong(CKA_VALUE_LEN, generated_key_length);
    a.set_bool(CKA_LOCAL, true);
    return store_changed_key(token(), key);
}

CK_RV pkcs11_corvane_symetric_ctx::wrap_key(pkcs11_object& key, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    if (CK_RV rv = encrypt_init(); rv != CKR_OK) return rv;
    if (key.attributes().flag(CKA_TOKEN) != std::optional<bool>(true))
        return CKR_FUNCTION_NOT_SUPPORTED;
    std::span<const uint8_t> value;
    if (CK_RV rv = key_value(&key, SIZE_MAX, value); rv != CKR_OK) return rv;
    return encrypt(value, out, out_len);
}

CK_RV pkcs11_corvane_symetric_ctx::unwrap_key(std::span<const uint8_t> wrapped,
                                              pkcs11_object& key) {
    if (CK_RV rv = decrypt_init(); rv != CKR_OK) return rv;
    secret_vector plain(wrapped.size());
    auto length = static_cast<CK_ULONG>(plain.size());
    CK_RV rv = decrypt(wrapped, plain.data(), &length);
    if (rv == CKR_OK) rv = fill_unwrapped_key(key, std::span(plain).first(length));
    return rv;
}

}  // namespace halvesta::pkcs11
