// Outside bytes into the RSA block decoders: an opened X9.31 signature, a block the token's raw
// private operation gave for OAEP, data that may begin with a DigestInfo, and the PSS and OAEP
// parameters a caller passes (without the label pointer). The first byte picks the entry
// point; the second picks the OAEP hashes. A block that decodes must give back what encoding
// it again makes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "pkcs11/ops/rsa/rsa_encoding.h"
#include "pkcs11/ops/rsa/rsa_params.h"

namespace {

using namespace halvesta::pkcs11;
using halvesta::crypto::digest_alg;

void require(bool ok) {
    if (!ok) std::abort();
}

void x931(std::span<const uint8_t> em) {
    std::span<const uint8_t> payload;
    if (rsa::x931_payload(em, payload) != CKR_OK) return;
    require(payload.data() >= em.data() && payload.data() + payload.size() < em.data() + em.size());
    std::vector<uint8_t> again(em.size());
    require(rsa::x931_encode(payload, again) == CKR_OK);
    require(std::equal(again.begin(), again.end(), em.begin()));
}

void oaep(uint8_t pick, std::span<const uint8_t> em) {
    constexpr digest_alg algs[] = {digest_alg::sha1, digest_alg::sha224, digest_alg::sha256,
                                   digest_alg::sha384, digest_alg::sha512};
    rsa::oaep_params p;
    p.hash = algs[pick % 5];
    p.mgf1 = algs[(pick / 5) % 5];
    if (pick & 0x80) p.label = {'l', 'a', 'b'};
    std::vector<uint8_t> message;
    const CK_RV rv = rsa::oaep_decode(p, em, message);
    require(rv == CKR_OK || rv == CKR_ENCRYPTED_DATA_INVALID);
    if (rv == CKR_OK) require(message.size() <= rsa::oaep_room(p, em.size()));
}

void digest_info(std::span<const uint8_t> data) {
    const auto split = rsa::split_digest_info(data);
    require(split.remainder.data() + split.remainder.size() == data.data() + data.size());
    require(split.algorithm != 0 || split.remainder.size() == data.size());
}

void params(std::span<const uint8_t> bytes) {
    rsa::pss_params pss;
    if (rsa::read_pss_params(bytes, true, std::nullopt, pss) == CKR_OK)
        require(pss.salt_length <= 512);
    // OAEP parameters with no label: the pointer field is cleared before reading.
    if (bytes.size() == sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
        CK_RSA_PKCS_OAEP_PARAMS o;
        std::memcpy(&o, bytes.data(), sizeof o);
        o.pSourceData = nullptr;
        const auto* p = reinterpret_cast<const uint8_t*>(&o);
        rsa::oaep_params out;
        if (rsa::read_oaep_params({p, sizeof o}, true, out) == CKR_OK) require(out.label.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::span<const uint8_t> rest(data + 2, size - 2);
    switch (data[0] % 4) {
        case 0: x931(rest); break;
        case 1: oaep(data[1], rest); break;
        case 2: digest_info(rest); break;
        default: params(rest); break;
    }
    return 0;
}
