// Private-key operations: CardSignData and CardRSADecrypt on a container's key files, and the
// DH agreement functions, which this card does not support. CryptoAPI keeps numbers
// little-endian, the token big-endian: inputs and results are reversed on the way.
#include <algorithm>
#include <array>
#include <vector>

#include "cardfs/container_record.h"
#include "cardfs/layout.h"
#include "minidriver/card_files.h"
#include "minidriver/card_functions.h"
#include "minidriver/card_io.h"
#include "minidriver/container_edit.h"
#include "minidriver/entry.h"
#include "minidriver/pss.h"
#include "minidriver/results.h"
#include "minidriver/sign_algorithms.h"
#include "minidriver/tray.h"
#include "protocol/algorithms.h"
#include "vexaapi/vexaapi.h"

namespace halvesta::minidriver {

namespace vx = vexaapi;

namespace {

constexpr DWORD all_flags = 0xFFFFFFFF;
constexpr ALG_ID no_hash_alg = 0xFFFFFFFF;
constexpr size_t max_result = 512;  // RSA-2048 and P-521 results with room to spare
constexpr DWORD signing_info_v2 = 2;
constexpr DWORD decrypt_info_v2 = 2;

// Key specs a signing request may name: 1, 2, 3, 5, 6, 8.
bool signing_key_spec(DWORD spec) noexcept {
    return spec >= 1 && spec <= 8 && spec != 4 && spec != 7;
}

uint16_t private_fid(uint32_t n, uint32_t spec) noexcept {
    const auto ids = cardfs::key_files_of(n, spec);
    return ids ? ids->private_id : uint16_t{0};
}

// The padding information of a version-2 request, when it says it has one.
const WCHAR* padding_alg_name(const CARD_SIGNING_INFO& info) noexcept {
    return static_cast<const PKCS1_PADDING_INFO*>(info.pPaddingInfo)->pszAlgId;
}

// The token's signature algorithm id for an RSA key, or an error code.
struct chosen_id {
    uint32_t id = 0;
    DWORD error = sc::success;
};

chosen_id choose_rsa_id(const CARD_SIGNING_INFO& info) noexcept {
    if (const sign_algorithm* a = find_by_alg_id(info.aiHashAlg)) return {a->token_id};
    if (signs_as_given(info.aiHashAlg)) return {0};
    const bool has_padding = info.dwVersion >= signing_info_v2 &&
                             (info.dwSigningFlags & card_padding_info_present) != 0 &&
                             info.pPaddingInfo != nullptr;
    if (!has_padding) return {0, sc::e_invalid_parameter};
    if (info.dwPaddingType != card_padding_pkcs1 && info.dwPaddingType != card_padding_pss)
        return {0};
    const WCHAR* name = padding_alg_name(info);
    if (name == nullptr) return {0};
    if (const sign_algorithm* a = find_by_name(name)) return {a->token_id};
    return {0, sc::e_unsupported_feature};
}

DWORD op_result(uint32_t rc) noexcept {
    return scard_result(rc, {sc::f_internal_error, sc::f_internal_error, sc::f_internal_error,
                             sc::f_internal_error});
}

// The signature as the token gives it, or an error code.
DWORD sign_on_token(device_base& d, const CARD_SIGNING_INFO& info, const container_view& view,
                    std::vector<uint8_t>& out) {
    const uint32_t n = info.bContainerIndex;
    std::array<uint8_t, max_result> buffer{};
    uint32_t length = static_cast<uint32_t>(buffer.size());
    const std::span<const uint8_t> data(info.pbData, info.cbData);

    uint32_t rc = 0;
    bool reverse = true;
    if (view.key_type == cardfs::key_type_ec) {
        rc = vx::vexaapi_sign(&d, private_fid(n, key_spec_signature), protocol::alg::sha256,
                              data.data(), static_cast<uint32_t>(data.size()), buffer.data(),
                              &length);
        reverse = false;
    } else {
        const chosen_id chosen = choose_rsa_id(info);
        if (chosen.error != 0) return chosen.error;
        const bool pss =
            info.dwVersion >= signing_info_v2 && info.dwPaddingType == card_padding_pss;
        if (info.dwKeySpec != key_spec_exchange && info.dwKeySpec != key_spec_signature)
            return sc::f_internal_error;
        const uint16_t fid = private_fid(n, info.dwKeySpec);
        if (pss) {
            // The encoding needs its hash, whatever CRYPT_NOHASHOID says.
            const uint32_t bits = std::max(view.signature_bits, view.exchange_bits);
            const auto em = emsa_pss_encode(chosen.id, data, bits);
            if (em.empty()) return sc::e_invalid_parameter;
            const auto em_length = static_cast<uint32_t>(em.size());
            rc = info.dwKeySpec == key_spec_exchange
                     ? vx::vexaapi_asym_key_operation(&d, fid, em.data(), em_length, buffer.data(),
                                                      &length)
                     : vx::vexaapi_sign(&d, fid, 0, em.data(), em_length, buffer.data(), &length);
        } else {
            const uint32_t id = (info.dwSigningFlags & crypt_nohashoid) != 0 ? 0 : chosen.id;
            rc = vx::vexaapi_sign(&d, fid, id, data.data(), static_cast<uint32_t>(data.size()),
                                  buffer.data(), &length);
        }
    }
    if (rc != 0) return op_result(rc);
    out.assign(buffer.begin(), buffer.begin() + length);
    if (reverse) std::reverse(out.begin(), out.end());
    return sc::success;
}

// The length of a signature with the container's key for `key_spec` (EC keys sign with the
// signature key): r || s for EC, the modulus length for RSA; 0 when the sizes say nothing.
size_t signature_length(const container_view& view, DWORD key_spec) noexcept {
    if (view.key_type == cardfs::key_type_ec) {
        const uint16_t bits = std::max(view.signature_bits, view.exchange_bits);
        return bits == 256 ? 64 : bits == 521 ? 132 : 0;
    }
    return view.bits_of(key_spec) / 8u;
}

// The container's keys, from this context's cache when it has them (`cached` says so). Either
// way "mscp" is current afterwards: the key files are found by id there.
uint32_t container_keys(card_call& call, uint32_t n, container_view& view, bool& cached) {
    CardVendorContext& v = call.vendor;
    const auto bit = static_cast<uint8_t>(1u << n);
    cached = (v.keys_known & bit) != 0;
    if (cached) {
        const cached_container_keys& k = v.keys[n];
        view = {k.signature_bits, k.exchange_bits, k.key_type};
        return select_key_dir(*call.device);
    }
    if (const uint32_t rc = read_container_keys(*call.device, n, view); rc != 0) return rc;
    v.keys[n] = {view.signature_bits, view.exchange_bits, view.key_type};
    v.keys_known = static_cast<uint8_t>(v.keys_known | bit);
    return 0;
}

bool same_keys(const container_view& a, const container_view& b) noexcept {
    return a.signature_bits == b.signature_bits && a.exchange_bits == b.exchange_bits &&
           a.key_type == b.key_type;
}

// op(view) with container n's keys. When it fails with cached keys, the container is read
// again; op runs once more only when the keys read now differ from the cached ones (another
// program replaced them), so a refusal of the token is never asked twice.
template <class Op>
DWORD with_container_keys(card_call& call, uint32_t n, Op op) {
    container_view view;
    bool cached = false;
    if (container_keys(call, n, view, cached) != 0) return sc::f_internal_error;
    const DWORD rc = op(view);
    if (rc == 0 || !cached) return rc;
    forget_container_keys(call.vendor);
    container_view now;
    if (container_keys(call, n, now, cached) != 0 || same_keys(now, view)) return rc;
    return op(now);
}

// `notified`: the tray already heard of this signature (a second run tells it nothing new).
DWORD sign_with_keys(card_call& call, CARD_SIGNING_INFO* info, const container_view& view,
                     bool& notified) {
    device_base& d = *call.device;
    if (view.empty()) return sc::e_no_key_container;

    if ((info->dwSigningFlags & card_buffer_size_only) != 0) {
        if (info->dwKeySpec != key_spec_exchange && info->dwKeySpec != key_spec_signature)
            return sc::e_invalid_parameter;
        info->cbSignedData = view.bits_of(info->dwKeySpec) / 8u;
        return sc::success;
    }
    if (info->aiHashAlg == no_hash_alg) return sc::e_invalid_parameter;
    if (view.key_type != cardfs::key_type_rsa && view.key_type != cardfs::key_type_ec)
        return sc::e_no_key_container;
    if (view.key_type == cardfs::key_type_rsa) {
        if (const DWORD rc = choose_rsa_id(*info).error; rc != 0) return rc;
    }

    if (!notified) notify_tray(tray_message::sign_data);
    notified = true;
    std::vector<uint8_t> signature;
    if (const DWORD rc = sign_on_token(d, *info, view, signature); rc != 0) return rc;
    // The token signs with the key the container holds now; a signature of another length
    // than the keys read say means they changed (it would be taken apart wrongly).
    if (const size_t expected = signature_length(view, info->dwKeySpec);
        expected != 0 && signature.size() != expected)
        return sc::f_internal_error;
    BYTE* out = call.alloc(signature.size());
    if (out == nullptr) return sc::e_no_memory;
    std::copy(signature.begin(), signature.end(), out);
    info->pbSignedData = out;
    info->cbSignedData = static_cast<DWORD>(signature.size());
    return sc::success;
}

DWORD sign_data(card_call& call, CARD_SIGNING_INFO* info) {
    if (info == nullptr) return sc::e_invalid_parameter;
    if (info->dwVersion != 1 && info->dwVersion != signing_info_v2)
        return sc::error_revision_mismatch;
    if (info->pbData == nullptr) return sc::e_invalid_parameter;
    if (info->bContainerIndex >= key_containers) return sc::e_no_key_container;
    if (info->dwSigningFlags == all_flags || !signing_key_spec(info->dwKeySpec))
        return sc::e_invalid_parameter;
    if (!call.device) return sc::f_internal_error;
    // A size query is answered from the token's record, never from the cache.
    if ((info->dwSigningFlags & card_buffer_size_only) != 0) forget_container_keys(call.vendor);
    bool notified = false;
    return with_container_keys(call, info->bContainerIndex, [&](const container_view& view) {
        return sign_with_keys(call, info, view, notified);
    });
}

DWORD decrypt_with_keys(card_call& call, CARD_RSA_DECRYPT_INFO* info, const container_view& view) {
    device_base& d = *call.device;
    if (view.empty() || view.key_type != cardfs::key_type_rsa) return sc::e_no_key_container;
    const uint32_t bits = view.bits_of(info->dwKeySpec);
    if (bits == 0) return sc::e_invalid_parameter;
    const DWORD k = info->cbData;
    if (k != bits / 8) return sc::e_insufficient_buffer;

    std::vector<uint8_t> input(info->pbData, info->pbData + k);
    std::reverse(input.begin(), input.end());
    std::array<uint8_t, max_result> plain{};
    uint32_t m = static_cast<uint32_t>(plain.size());
    const uint32_t rc = vx::vexaapi_asym_crypt(
        &d, private_fid(info->bContainerIndex, info->dwKeySpec), input.data(), k, plain.data(), &m);
    if (rc != 0) return op_result(rc);
    // A PKCS #1 v1.5 plaintext leaves at least 11 bytes of the block.
    if (m + 3 > k) return sc::f_internal_error;

    BYTE* out = info->pbData;
    std::reverse_copy(plain.begin(), plain.begin() + m, out);
    if (info->dwVersion == decrypt_info_v2) {
        info->cbData = m;
        return sc::success;
    }
    // Version 1: the whole block again, little-endian, for the caller to take apart.
    out[m] = 0x00;
    std::fill(out + m + 1, out + k - 2, uint8_t{0x01});
    out[k - 2] = 0x02;
    out[k - 1] = 0x00;
    return sc::success;
}

DWORD rsa_decrypt(card_call& call, CARD_RSA_DECRYPT_INFO* info) {
    if (info == nullptr) return sc::e_invalid_parameter;
    if (info->dwVersion > decrypt_info_v2) return sc::error_revision_mismatch;
    if (info->dwVersion == decrypt_info_v2 && info->dwPaddingType != card_padding_pkcs1)
        return sc::e_invalid_parameter;
    if (info->bContainerIndex >= key_containers) return sc::e_no_key_container;
    if ((info->dwKeySpec != key_spec_exchange && info->dwKeySpec != key_spec_signature) ||
        info->pbData == nullptr)
        return sc::e_invalid_parameter;
    if (!call.device) return sc::f_internal_error;
    return with_container_keys(call, info->bContainerIndex, [&](const container_view& view) {
        return decrypt_with_keys(call, info, view);
    });
}

}  // namespace

DWORD CardSignData(CARD_DATA* pCardData, CARD_SIGNING_INFO* pInfo) {
    const DWORD rc = with_card(pCardData, [&](card_call& call) { return sign_data(call, pInfo); });
    notify_tray(rc == 0 ? tray_message::sign_ok : tray_message::sign_fail);
    return rc;
}

DWORD CardRSADecrypt(CARD_DATA* pCardData, CARD_RSA_DECRYPT_INFO* pInfo) {
    return with_card(pCardData, [&](card_call& call) { return rsa_decrypt(call, pInfo); });
}

DWORD CardConstructDHAgreement(CARD_DATA*, CARD_DH_AGREEMENT_INFO*) {
    return sc::e_unsupported_feature;
}

DWORD CardDeriveKey(CARD_DATA*, CARD_DERIVE_KEY*) {
    return sc::e_unsupported_feature;
}

DWORD CardDestroyDHAgreement(CARD_DATA*, BYTE, DWORD) {
    return sc::e_unsupported_feature;
}

}  // namespace halvesta::minidriver
