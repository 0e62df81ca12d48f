#include "pkcs11/ops/token_cipher.h"

#include "crypto/secure.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/ops/soft/soft_support.h"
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

CK_RV connected(pkcs11_token& token, device::device_base*& device) {
    if (const uint32_t rc = token.connect(); rc != 0) return device_rv(rc);
    device = token.device();
    return CKR_OK;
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

uint8_t saved_key_number(CK_ULONG session_key_slot) {
    return static_cast<uint8_t>(static_cast<uint32_t>(session_key_slot) + 3u);
}

bool token_cipher_key(const pkcs11_object* key) {
    return key != nullptr && key->object_class() == CKO_SECRET_KEY &&
           key->attributes().ulong_value(CKA_KEY_TYPE) == CKK_GENERIC_SECRET;
}

// ---- the handler

void pkcs11_token_cryption_handler::start(std::size_t block, bool decrypting, bool padding) {
    buffer_.clear();
    block_ = block;
    decrypting_ = decrypting;
    padding_ = padding;
    token_held_ = 0;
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
    if (decrypting_ && padding_) return sent == 0 ? 0 : token_held_ + sent - block_;
    return sent;
}

std::size_t pkcs11_token_cryption_handler::final_bound() const {
    const std::size_t r = buffer_.size();
    if (decrypting_) return token_held_ + r;
    return padding_ ? r / block_ * block_ + block_ : r;
}

uint32_t pkcs11_token_cryption_handler::send(bool final, std::span<const uint8_t> in, uint8_t* out,
                                             std::size_t capacity, std::size_t& produced) {
    device::device_base* device = token_.device();
    std::array<uint8_t, 1> none{};
    if (out == nullptr || capacity == 0) out = none.data();
    auto length = static_cast<uint32_t>(std::min<std::size_t>(capacity, UINT32_MAX));
    const auto n = static_cast<uint32_t>(in.size());
    uint32_t rc = 0;
    if (decrypting_)
        rc = final ? vexaapi::vexaapi_sym_decrypt_final(device, in.data(), n, out, &length)
                   : vexaapi::vexaapi_sym_decrypt_update(device, in.data(), n, out, &length);
    else
        rc = final ? vexaapi::vexaapi_sym_encrypt_final(device, in.data(), n, out, &length)
                   : vexaapi::vexaapi_sym_encrypt_update(device, in.data(), n, out, &length);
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
    const std::span<const uint8_t> data = buffer_.data().first(sent);
    std::size_t done = 0;
    uint32_t rc = 0;
    for (std::size_t at = 0; at < sent && rc == 0; at += token_cipher_piece) {
        std::size_t produced = 0;
        rc = send(false, data.subspan(at, std::min(token_cipher_piece, sent - at)), out + done,
                  *out_len - done, produced);
        done += produced;
    }
    // What was sent is not sent again, whatever the token answered.
    buffer_.consume(sent);
    if (sent > 0 && decrypting_ && padding_) token_held_ = block_;
    if (rc != 0) return device_rv(rc);
    *out_len = done;
    return CKR_OK;
}

CK_RV pkcs11_token_cryption_handler::final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    CK_RV rv = CKR_OK;
    if (!output_fits(out, out_len, final_bound(), rv)) return rv;
    std::size_t produced = 0;
    const uint32_t rc = send(true, buffer_.data(), out, *out_len, produced);
    buffer_.clear();
    token_held_ = 0;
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
    // Encryption sends the whole pieces as updates and the rest (maybe nothing) with the
    // final; decryption keeps its last piece, a whole one when n is a multiple, for the final.
    std::size_t last = n % token_cipher_piece;
    if (decrypting_ && last == 0 && n > 0) last = token_cipher_piece;
    const std::size_t body = n - last;
    std::size_t done = 0;
    for (std::size_t at = 0; at < body; at += token_cipher_piece) {
        std::size_t produced = 0;
        if (const uint32_t rc = send(false, in.subspan(at, token_cipher_piece), out + done,
                                     *out_len - done, produced);
            rc != 0)
            return device_rv(rc);
        done += produced;
    }
    std::size_t produced = 0;
    if (const uint32_t rc = send(true, in.subspan(body), out + done, *out_len - done, produced);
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

    device::device_base* device = nullptr;
    if (CK_RV rv = connected(token(), device); rv != CKR_OK) return rv;
    if (in_token) {
        CK_ULONG slot = 0;
        if (CK_RV rv = slot_attribute(*k, slot); rv != CKR_OK) return rv;
        // The slot takes the mechanism's key type, then the saved key's bytes.
        if (uint32_t rc = vexaapi::vexaapi_gen_session_key(device, token_cipher_slot, type.id);
            rc != 0)
            return device_rv(rc);
        if (uint32_t rc =
                vexaapi::vexaapi_load_session(device, token_cipher_slot, saved_key_number(slot));
            rc != 0)
            return device_rv(rc);
    } else {
        if (!k->attributes().has(CKA_VALUE)) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (value.size() > known_value_max) return CKR_BUFFER_TOO_SMALL;
        std::array<uint8_t, known_value_max> bytes{};
        std::copy(value.begin(), value.end(), bytes.begin());
        std::size_t length = value.size();
        if (type.id == alg::des3_ecb || type.id == alg::des3_cbc) {
            length = 24;
            for (std::size_t i = 0; i < length; ++i) bytes[i] = odd_parity(bytes[i]);
        }
        const uint32_t rc = vexaapi::vexaapi_import_wrapped_session_key(
            device, 1, token_cipher_slot, type.id, bytes.data(), static_cast<uint32_t>(length));
        crypto::wipe(bytes);
        if (rc != 0) return device_rv(rc);
    }
    if (uint32_t rc = vexaapi::vexaapi_sym_crypt_init(
            device, token_cipher_slot, type.padding ? 1 : 0, iv.empty() ? nullptr : iv.data(),
            static_cast<uint32_t>(iv.size()));
        rc != 0)
        return device_rv(rc);
    handler_.start(type.block, decrypting, type.padding);
    decrypting_ = decrypting;
    mark_active();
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
    device::device_base* device = nullptr;
    if (CK_RV rv = connected(token(), device); rv != CKR_OK) return rv;
    // The PIN list is asked for first; only its success matters.
    uint32_t count = 8;
    std::array<uint32_t, 8> ids{};
    std::array<uint8_t, 8> counters{};
    if (uint32_t rc =
            vexaapi::vexaapi_list_pin_info(device, 3, &count, ids.data(), counters.data());
        rc != 0)
        return device_rv(rc);
    if (uint32_t rc = vexaapi::vexaapi_gen_session_key(device, token_cipher_slot, 0); rc != 0)
        return device_rv(rc);
    if (uint32_t rc =
            vexaapi::vexaapi_save_session(device, token_cipher_slot, saved_key_number(slot));
        rc != 0)
        return device_rv(rc);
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
    std::vector<uint8_t> plain(wrapped.size());
    auto length = static_cast<CK_ULONG>(plain.size());
    CK_RV rv = decrypt(wrapped, plain.data(), &length);
    if (rv == CKR_OK) rv = fill_unwrapped_key(key, std::span(plain).first(length));
    crypto::wipe(plain);
    return rv;
}

}  // namespace halvesta::pkcs11
