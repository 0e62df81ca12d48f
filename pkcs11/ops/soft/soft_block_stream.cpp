// The host block-cipher context's data path: updates pass whole blocks and keep the rest aside,
// the final pads (encryption) or checks and strips the padding (decryption), and a
// single-part call is one update and the final.
#include "pkcs11/ops/soft/soft_block.h"

#include "crypto/secure.h"
#include "pkcs11/ops/soft/soft_support.h"

#include <cstring>

namespace halvesta::pkcs11 {

namespace {

std::size_t round_down(std::size_t n, std::size_t b) {
    return n / b * b;
}

}  // namespace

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
        *out_len = ck_ulong(need);
        return CKR_OK;
    }
    if (*out_len < need) {
        *out_len = ck_ulong(need);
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
    *out_len = ck_ulong(need);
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
        *out_len = ck_ulong(length);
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
    *out_len = ck_ulong(length);
    return CKR_OK;
}

// Single-part: the whole output's length is settled (or asked for) first, then one update
// and the final write it.
CK_RV pkcs11_soft_block_ctx::single(std::span<const uint8_t> in, CK_BYTE_PTR out,
                                    CK_ULONG_PTR out_len) {
    if (CK_RV rv = require_active(); rv != CKR_OK) return rv;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    const std::size_t n = pending_len_ + in.size();
    // Without padding the output is as long as the input, which must be whole blocks; padded
    // encryption adds 1 to a whole block.
    std::size_t length = n;
    if (!decrypting() && padding_) {
        length = round_down(n, block_) + block_;
    } else if (!padding_ && n % block_ != 0) {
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

}  // namespace halvesta::pkcs11
