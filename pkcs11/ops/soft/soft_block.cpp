#include "pkcs11/ops/soft/soft_block.h"

#include "crypto/secure.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/ops/secret_vector.h"
#include "pkcs11/ops/soft/soft_support.h"

#include <cstring>
#include <vector>

namespace halvesta::pkcs11 {

namespace {

using crypto::block_alg;
using crypto::direction;

constexpr std::size_t key_value_max = 256;

bool des_size(std::size_t n) {
    return n == 8;
}
bool des3_size(std::size_t n) {
    return n == 16 || n == 24;
}
bool aes_size(std::size_t n) {
    return n == 16 || n == 24 || n == 32;
}
bool rc2_size(std::size_t n) {
    return n >= 1 && n <= crypto::rc2_max_key;
}
bool rc4_size(std::size_t n) {
    return n >= 1 && n <= crypto::rc4_max_key;
}

bool (*size_rule(block_alg alg))(std::size_t) {
    switch (alg) {
        case block_alg::des: return des_size;
        case block_alg::des3: return des3_size;
        case block_alg::aes: return aes_size;
        case block_alg::rc2: return rc2_size;
    }
    return des_size;
}

// RC2's mechanism parameters in the platform's ABI: the effective key bits, and for CBC the
// IV after them.
struct rc2_cbc_params {
    CK_ULONG effective_bits;
    CK_BYTE iv[8];
};

std::size_t round_down(std::size_t n, std::size_t b) {
    return n / b * b;
}

// The key bytes the cipher takes from a key value, in a wiped holder.
struct key_bytes {
    std::array<uint8_t, crypto::rc2_max_key> bytes{};
    std::size_t size = 0;
    ~key_bytes() { crypto::wipe(bytes); }
    std::span<const uint8_t> view() const { return std::span(bytes).first(size); }
};

CK_RV cipher_key(block_alg alg, std::span<const uint8_t> value, key_bytes& out) {
    switch (alg) {
        case block_alg::des:
            if (value.size() < 8) return CKR_KEY_SIZE_RANGE;
            out.size = 8;
            break;
        case block_alg::des3:
            // Keys 1 to 3 are bytes 0-7, 8-15 and 16-23; a 16-byte value leaves the third
            // key all zeros.
            if (value.size() < 16) return CKR_KEY_SIZE_RANGE;
            out.size = 24;
            break;
        case block_alg::aes:
            if (!aes_size(value.size())) return CKR_KEY_SIZE_RANGE;
            out.size = value.size();
            break;
        case block_alg::rc2:
            if (value.empty()) return CKR_KEY_SIZE_RANGE;
            out.size = std::min(value.size(), crypto::rc2_max_key);
            break;
    }
    std::memcpy(out.bytes.data(), value.data(), std::min(out.size, value.size()));
    return CKR_OK;
}

}  // namespace

// DES wraps too: the mechanism list advertises wrapping for it.
const block_family des_family{block_alg::des,  CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD,
                              CKM_DES_KEY_GEN, 8,           true,        true};
const block_family des3_family{block_alg::des3,  CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD,
                               CKM_DES3_KEY_GEN, 24,           false,        true};
const block_family aes_family{block_alg::aes,  CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD,
                              CKM_AES_KEY_GEN, 0,           true,        true};
const block_family rc2_family{block_alg::rc2,  CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC2_CBC_PAD,
                              CKM_RC2_KEY_GEN, 0,           false,       false};

pkcs11_soft_block_ctx::pkcs11_soft_block_ctx(const ctx_args& args, const block_family& family)
    : pkcs11_key_ctx(args), family_(family), block_(crypto::block_size(family.alg)) {}

pkcs11_soft_block_ctx::~pkcs11_soft_block_ctx() {
    crypto::wipe(pending_);
}

CK_RV pkcs11_soft_block_ctx::setup(direction dir) {
    cipher_.reset();
    crypto::wipe(pending_);
    pending_len_ = 0;
    const CK_MECHANISM_TYPE m = mechanism();
    if (m != family_.ecb && m != family_.cbc && m != family_.cbc_pad) return CKR_MECHANISM_INVALID;
    const bool cbc = m != family_.ecb;

    std::span<const uint8_t> value;
    if (CK_RV rv = key_value(key(), key_value_max, value); rv != CKR_OK) return rv;
    key_bytes k;
    if (CK_RV rv = cipher_key(family_.alg, value, k); rv != CKR_OK) return rv;

    // The IV (CBC) and RC2's effective key bits, from the mechanism parameter.
    std::array<uint8_t, 16> iv{};
    std::size_t bits = crypto::rc2_max_effective_bits;
    const std::span<const uint8_t> p = parameter();
    if (family_.alg == block_alg::rc2) {
        CK_ULONG given_bits = 0;
        if (parameter_given()) {
            if (p.size() != (cbc ? sizeof(rc2_cbc_params) : sizeof(CK_ULONG)))
                return CKR_MECHANISM_PARAM_INVALID;
            std::memcpy(&given_bits, p.data(), sizeof given_bits);
            if (cbc) std::memcpy(iv.data(), p.data() + offsetof(rc2_cbc_params, iv), 8);
        }
        if (given_bits != 0 && given_bits <= crypto::rc2_max_effective_bits) bits = given_bits;
    } else if (cbc) {
        if (!parameter_given()) {
            // AES alone has a default IV of zeros; DES and triple-DES need theirs.
            if (family_.alg != block_alg::aes) return CKR_MECHANISM_PARAM_INVALID;
        } else {
            if (p.size() != block_) return CKR_MECHANISM_PARAM_INVALID;
            std::memcpy(iv.data(), p.data(), block_);
        }
    }
    auto c = crypto::block_cipher::start(family_.alg,
                                         cbc ? crypto::chaining::cbc : crypto::chaining::ecb, dir,
                                         k.view(), std::span(iv).first(cbc ? block_ : 0), bits);
    if (!c) return soft_rv(c.err());
    cipher_.emplace(std::move(*c));
    padding_ = m == family_.cbc_pad;
    dir_ = dir;
    mark_active();
    return CKR_OK;
}

CK_RV pkcs11_soft_block_ctx::encrypt_init() {
    return setup(direction::encrypt);
}

CK_RV pkcs11_soft_block_ctx::decrypt_init() {
    return setup(direction::decrypt);
}

std::size_t pkcs11_soft_block_ctx::update_output(std::size_t n) const {
    std::size_t m = (pending_len_ + n) / block_;
    // Padded decryption keeps its last whole block back for the final.
    if (decrypting() && padding_ && m > 0) --m;
    return m * block_;
}

// Whole blocks go straight from the input to the output; only a partial block (or the block a
// padded decryption holds back) is copied aside.
CK_RV pkcs11_soft_block_ctx::update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                    CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    const std::size_t need = update_output(in.size());
    if (out == nullptr) {
        *out_len = need;
        return CKR_OK;
    }
    if (*out_len < need) {
        *out_len = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::size_t done = 0;
    std::size_t used = 0;
    if (pending_len_ > 0 && need > 0) {
        const std::size_t head = std::min(need, (pending_len_ + block_ - 1) / block_ * block_);
        const std::size_t from_pending = std::min(head, pending_len_);
        const std::size_t from_in = head - from_pending;
        crypto::wiped<std::array<uint8_t, 32>> joined;
        std::memcpy(joined.value.data(), pending_.data(), from_pending);
        if (from_in > 0) std::memcpy(joined.value.data() + from_pending, in.data(), from_in);
        auto s = cipher_->process(std::span(joined.value).first(head), std::span(out, head));
        if (!s) return soft_rv(s.err());
        std::memmove(pending_.data(), pending_.data() + from_pending, pending_len_ - from_pending);
        crypto::wipe(std::span(pending_).subspan(pending_len_ - from_pending, from_pending));
        pending_len_ -= from_pending;
        used = from_in;
        done = head;
    }
    if (const std::size_t direct = need - done; direct > 0) {
        auto s = cipher_->process(in.subspan(used, direct), std::span(out + done, direct));
        if (!s) return soft_rv(s.err());
        used += direct;
    }
    const std::size_t rest = in.size() - used;
    if (rest > 0) std::memcpy(pending_.data() + pending_len_, in.data() + used, rest);
    pending_len_ += rest;
    *out_len = need;
    return CKR_OK;
}

CK_RV pkcs11_soft_block_ctx::final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    const std::size_t r = pending_len_;
    // The pending plaintext (or the held-back block), wiped on every way out.
    crypto::wiped<std::array<uint8_t, 32>> held;
    std::array<uint8_t, 32>& last = held.value;
    std::memcpy(last.data(), pending_.data(), r);
    if (!decrypting()) {
        if (!padding_ && r % block_ != 0) {
            mark_finished();
            return CKR_DATA_LEN_RANGE;
        }
        const std::size_t length = padding_ ? round_down(r, block_) + block_ : r;
        CK_RV rv = CKR_OK;
        if (!output_fits(out, out_len, length, rv)) return rv;
        // PKCS padding: p bytes of value p, 1 to a whole block.
        std::memset(last.data() + r, static_cast<int>(length - r), length - r);
        auto s = cipher_->process(std::span(last).first(length), std::span(out, length));
        mark_finished();
        if (!s) return soft_rv(s.err());
        *out_len = length;
        return CKR_OK;
    }
    if (r % block_ != 0) {
        mark_finished();
        return CKR_DATA_LEN_RANGE;
    }
    CK_RV rv = CKR_OK;
    if (!output_fits(out, out_len, r, rv)) return rv;
    auto s = cipher_->process(std::span(last).first(r), std::span(last).first(r));
    mark_finished();
    if (!s) return soft_rv(s.err());
    std::size_t length = r;
    if (padding_) {
        // The last byte names the pad length; every pad byte must carry it. Checked without
        // branching on the bytes, so the answer's timing tells nothing about them.
        const uint8_t v = r > 0 ? last[r - 1] : 0;
        unsigned bad = (v == 0 || v > block_ || r == 0) ? 1u : 0u;
        for (std::size_t i = 0; i < block_ && i < r; ++i) {
            const unsigned in_pad = i < v ? 1u : 0u;
            bad |= in_pad & (last[r - 1 - i] != v ? 1u : 0u);
        }
        if (bad != 0) return CKR_ENCRYPTED_DATA_INVALID;
        length = r - v;
    }
    std::memcpy(out, last.data(), length);
    *out_len = length;
    return CKR_OK;
}

CK_RV pkcs11_soft_block_ctx::encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    if (decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return update(in, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::decrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                            CK_ULONG_PTR out_len) {
    if (!decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return update(in, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return final(out, out_len);
}

CK_RV pkcs11_soft_block_ctx::decrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (!decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return final(out, out_len);
}

// Single-part: the whole output's length is settled (or asked for) first, then one update
// and the final write it.
CK_RV pkcs11_soft_block_ctx::single(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                    CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    const std::size_t n = pending_len_ + in.size();
    std::size_t length = n;
    if (!decrypting()) {
        if (family_.whole_input_rule) {
            if (!padding_ && n % block_ != 0) return CKR_DATA_LEN_RANGE;
            if (padding_) length = round_down(n, block_) + block_;
        } else {
            length = round_down(n, block_) + block_;
        }
    } else if (family_.whole_input_rule && n % block_ != 0) {
        return CKR_DATA_LEN_RANGE;
    }
    CK_RV rv = CKR_OK;
    if (!output_fits(out, out_len, length, rv)) return rv;
    CK_ULONG first = *out_len;
    if (rv = update(in, out, &first); rv != CKR_OK) return rv;
    CK_ULONG second = *out_len - first;
    if (rv = final(out + first, &second); rv != CKR_OK) return rv;
    *out_len = first + second;
    return CKR_OK;
}

CK_RV pkcs11_soft_block_ctx::encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                     CK_ULONG_PTR out_len) {
    if (decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return single(in, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::decrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                     CK_ULONG_PTR out_len) {
    if (!decrypting()) return CKR_OPERATION_NOT_INITIALIZED;
    return single(in, out, out_len);
}

CK_RV generate_secret(pkcs11_token& token, pkcs11_object& key, std::size_t default_length,
                      bool (*size_ok)(std::size_t)) {
    pkcs11_attribute_mgr& a = key.attributes();
    // CKA_VALUE_LEN, or the family's default when it has one and the template gives no
    // usable length.
    std::size_t length = default_length;
    if (a.has(CKA_VALUE_LEN)) {
        if (const std::optional<CK_ULONG> n = a.ulong_value(CKA_VALUE_LEN))
            length = *n;
        else if (default_length == 0)
            return CKR_BUFFER_TOO_SMALL;
    } else if (default_length == 0) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (length > key_value_max) return CKR_KEY_SIZE_RANGE;
    if (!size_ok(length)) return CKR_KEY_SIZE_RANGE;
    secret_vector bytes(length);
    if (CK_RV rv = token_random_bytes(token, bytes); rv != CKR_OK) return rv;
    a.set(CKA_VALUE, bytes);
    a.set_ulong(CKA_VALUE_LEN, static_cast<CK_ULONG>(length));
    return store_changed_key(token, key);
}

CK_RV pkcs11_soft_block_ctx::generate_key(pkcs11_object& key) {
    if (mechanism() != family_.key_gen) return CKR_MECHANISM_INVALID;
    return generate_secret(token(), key, family_.default_key_length, size_rule(family_.alg));
}

CK_RV pkcs11_soft_block_ctx::wrap_key(pkcs11_object& key, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (!family_.wraps) return pkcs11_key_ctx::wrap_key(key, out, out_len);
    if (family_.alg == block_alg::aes && key.object_class() == CKO_PRIVATE_KEY)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (CK_RV rv = encrypt_init(); rv != CKR_OK) return rv;
    std::span<const uint8_t> value;
    if (CK_RV rv = key_value(&key, SIZE_MAX, value); rv != CKR_OK) return rv;
    return encrypt(value, out, out_len);
}

CK_RV pkcs11_soft_block_ctx::unwrap_key(std::span<const uint8_t> wrapped, pkcs11_object& key) {
    if (!family_.wraps) return pkcs11_key_ctx::unwrap_key(wrapped, key);
    if (CK_RV rv = decrypt_init(); rv != CKR_OK) return rv;
    secret_vector plain(wrapped.size());
    auto length = static_cast<CK_ULONG>(plain.size());
    CK_RV rv = decrypt(wrapped, plain.data(), &length);
    if (rv == CKR_OK) rv = fill_unwrapped_key(key, std::span(plain).first(length));
    return rv;
}

// ---- RC4

CK_RV pkcs11_soft_rc4_ctx::setup() {
    cipher_.reset();
    if (mechanism() != CKM_RC4) return CKR_MECHANISM_INVALID;
    std::span<const uint8_t> value;
    if (CK_RV rv = key_value(key(), crypto::rc4_max_key, value); rv != CKR_OK) return rv;
    auto c = crypto::rc4_cipher::start(value);
    if (!c) return soft_rv(c.err());
    cipher_.emplace(std::move(*c));
    mark_active();
    return CKR_OK;
}

CK_RV pkcs11_soft_rc4_ctx::stream(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                  CK_ULONG_PTR out_len) {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    if (!output_fits(out, out_len, in.size(), rv)) return rv;
    auto s = cipher_->process(in, std::span(out, in.size()));
    if (!s) return soft_rv(s.err());
    *out_len = in.size();
    return CKR_OK;
}

CK_RV pkcs11_soft_rc4_ctx::encrypt_update(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                          CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    return stream(in, out, out_len);
}

CK_RV pkcs11_soft_rc4_ctx::encrypt(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                   CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    CK_RV rv = stream(in, out, out_len);
    if (rv == CKR_OK && out != nullptr) mark_finished();
    return rv;
}

CK_RV pkcs11_soft_rc4_ctx::encrypt_final(CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    *out_len = 0;
    // A final without a buffer is a length query and leaves the stream open.
    if (out != nullptr) mark_finished();
    return CKR_OK;
}

CK_RV pkcs11_soft_rc4_ctx::generate_key(pkcs11_object& key) {
    if (mechanism() != CKM_RC4_KEY_GEN) return CKR_MECHANISM_INVALID;
    return generate_secret(token(), key, 0, rc4_size);
}

}  // namespace halvesta::pkcs11
