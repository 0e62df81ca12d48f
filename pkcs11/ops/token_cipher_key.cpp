// The token cipher's keys: which token key type a mechanism and key take, the operation's key
// loaded into the working slot (saved in the token, or imported by value), and keys generated
// and saved inside the token.
#include "pkcs11/ops/token_cipher.h"

#include "crypto/secure.h"
#include "pkcs11/device_result.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/ops/soft/soft_support.h"
#include "pkcs11/ops/token_session_keys.h"
#include "pkcs11/slots/token.h"
#include "protocol/algorithms.h"
#include "vexaapi/vexaapi.h"

#include <algorithm>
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
            // 16 bytes are two-key triple-DES; 24 or more give the three keys.
            if (key_length != 16 && key_length < 24) return CKR_KEY_SIZE_RANGE;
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

// ---- the context: its key chosen, loaded and generated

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
    // Nothing reaches the token yet: every data call loads the key into the working slot first
    // (another session or program may use the slot in between), so a load here would only be
    // repeated.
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
            // Two-key triple-DES: the third key is the first.
            if (length == 16) std::copy_n(bytes.begin(), 8, bytes.begin() + 16);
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

}  // namespace halvesta::pkcs11
