/*
 * Builds public keys from the card's RSA and EC public blobs, stores and reloads them as DER
 * SubjectPublicKeyInfo, and turns them back into blobs. Import first checks the blob's range and
 * shape, then goes through detail::rsa_key or ec_key, so each public_key holds an EVP_PKEY of a
 * table algorithm. Export reads the numbers back with get_bn and right-aligns them in fixed-size
 * blob fields. load refuses any stored key that this export cannot represent. pkey_ref shares one
 * EVP_PKEY through OpenSSL reference counting.
 */
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>
#include <variant>

#include "token/crypto/asym_key.h"
#include "token/crypto/pkey_build.h"

namespace halvesta::token::crypto {
namespace {

// An empty prefix counts as all zero, so a pad of zero bytes passes.
bool all_zero(std::span<const uint8_t> b) noexcept {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// Requires both a known id and the expected kind, so an EC id given to the RSA import is reported
// as unsupported instead of being parsed as RSA.
const asym_algorithm* algorithm_of_kind(uint32_t id, key_kind kind) noexcept {
    const auto* alg = find_asym_algorithm(id);
    return alg && alg->kind == kind ? alg : nullptr;
}

// Point 04 || X || Y from the blob's right-aligned coordinates; empty when a coordinate does
// not fit the curve's size.
std::vector<uint8_t> point_from_blob(const protocol::ec_public_blob& b, size_t w) {
    // pad is the field size minus the curve's coordinate size w, and only the last w bytes of each
    // coordinate are kept. E.g. with w = 32 the point is 1 + 32 + 32 = 65 bytes.
    const size_t pad = protocol::ec_public_layout::coordinate_size - w;
    if (!all_zero(std::span(b.x).first(pad)) || !all_zero(std::span(b.y).first(pad))) return {};
    std::vector<uint8_t> point{0x04};
    point.insert(point.end(), b.x.begin() + static_cast<std::ptrdiff_t>(pad), b.x.end());
    point.insert(point.end(), b.y.begin() + static_cast<std::ptrdiff_t>(pad), b.y.end());
    return point;
}

}  // namespace

// A copy takes its own reference on the shared EVP_PKEY. A null pointer is copied without one.
pkey_ref::pkey_ref(const pkey_ref& o) noexcept : p_(o.p_) {
    if (p_) EVP_PKEY_up_ref(p_);
}

// Drops this holder's reference. EVP_PKEY_free accepts null.
pkey_ref::~pkey_ref() {
    EVP_PKEY_free(p_);
}

// Decodes the bytes in the given size order and hands the structured blob to the builder for that
// kind. A decode failure is a length error.
result<public_key> public_key::from_blob(uint32_t algorithm, std::span<const uint8_t> blob,
                                         protocol::key_size_order order) {
    const auto* alg = find_asym_algorithm(algorithm);
    if (!alg) return error::unsupported_algorithm;
    if (alg->kind == key_kind::rsa) {
        auto b = protocol::decode_rsa_public_blob(blob, order);
        if (!b) return error::bad_input_length;
        return from_rsa_blob(algorithm, *b);
    }
    auto b = protocol::decode_ec_public_blob(blob, order);
    if (!b) return error::bad_input_length;
    return from_ec_blob(algorithm, *b);
}

result<public_key> public_key::from_rsa_blob(uint32_t algorithm,
                                             const protocol::rsa_public_blob& b) {
    const auto* alg = algorithm_of_kind(algorithm, key_kind::rsa);
    if (!alg) return error::unsupported_algorithm;
    if (b.key_bits != alg->bits) return error::bad_key_size;
    // The modulus has exactly the algorithm's size: right-aligned, top bit set.
    const size_t pad = b.modulus.size() - alg->size_bytes;
    // E.g. for a 2048-bit algorithm, 256 bytes remain after the pad and the first of them must
    // have its top bit set. A 2047-bit modulus is therefore a size error.
    if (!all_zero(std::span(b.modulus).first(pad)) || (b.modulus[pad] & 0x80) == 0)
        return error::bad_key_size;
    // An even modulus cannot be the product of two odd primes, so it is refused as a bad key.
    if ((b.modulus.back() & 1) == 0) return error::bad_key;
    // Odd public exponent of at least 3.
    const auto e = protocol::strip_leading_zeros(b.exponent);
    // Stripping leading zeros makes the size test exact. e = 1 is a single byte below 3 and is
    // refused, e = 3 passes, and 65537 (bytes 01 00 01) passes on oddness.
    if (e.empty() || (e.back() & 1) == 0 || (e.size() == 1 && e[0] < 3)) return error::bad_key;

    auto n_bn = detail::bn_from(b.modulus);
    auto e_bn = detail::bn_from(b.exponent);
    if (!n_bn || !e_bn) return error::backend;
    // Only n and e are set. The other fields stay null, which marks a public-only key.
    auto key = detail::rsa_key({.n = n_bn.get(), .e = e_bn.get()});
    if (!key) return key.err();
    return public_key(alg, std::move(*key));
}

result<public_key> public_key::from_ec_blob(uint32_t algorithm, const protocol::ec_public_blob& b) {
    const auto* alg = algorithm_of_kind(algorithm, key_kind::ec);
    if (!alg) return error::unsupported_algorithm;
    if (b.key_bits != alg->bits) return error::bad_key_size;
    const auto point = point_from_blob(b, alg->size_bytes);
    if (point.empty()) return error::bad_key;
    auto key = detail::ec_key(alg->curve, point, nullptr);
    if (!key) return key.err();
    // On the curve, not the point at infinity, in the prime-order subgroup.
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
    if (!ctx) return error::backend;
    // The failed check leaves errors on the OpenSSL queue. They are cleared so later calls do not
    // see them.
    if (EVP_PKEY_public_check(ctx.get()) != 1) {
        ossl::clear_errors();
        return error::bad_key;
    }
    return public_key(alg, std::move(*key));
}

// d2i_PUBKEY advances p past what it consumed, so comparing p with the end of the input rejects
// trailing bytes.
result<public_key> public_key::load(std::span<const uint8_t> stored) {
    const unsigned char* p = stored.data();
    EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(stored.size()));
    if (!raw) {
        ossl::clear_errors();
        return error::bad_stored_key;
    }
    pkey_ref key(raw);
    const auto* alg = detail::algorithm_of(raw);
    if (!alg || p != stored.data() + stored.size()) return error::bad_stored_key;
    public_key k(alg, std::move(key));
    // Every stored key must fit the blob layouts it is exported in.
    if (!k.export_blob(protocol::key_size_order::wire)) return error::bad_stored_key;
    return k;
}

// Produces the form load reads. i2d_PUBKEY allocates the buffer, which is copied and then freed.
result<std::vector<uint8_t>> public_key::serialize() const {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) return error::backend;
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

namespace {

using public_blob = std::variant<protocol::rsa_public_blob, protocol::ec_public_blob>;

// Copies a number right-aligned into a blob field.
bool put_number(std::span<uint8_t> field, const BIGNUM* v) {
    // BN_bn2binpad returns -1 when the number needs more bytes than the field, so an oversized
    // value is reported instead of being truncated.
    return BN_bn2binpad(v, field.data(), static_cast<int>(field.size())) >= 0;
}

// Reads the numbers back with get_bn: n and e for RSA, the affine X and Y for EC. Both export
// paths share this one extraction through the variant.
result<public_blob> blob_of(EVP_PKEY* key, const asym_algorithm& alg) {
    if (alg.kind == key_kind::rsa) {
        auto n = detail::get_bn(key, OSSL_PKEY_PARAM_RSA_N);
        auto e = detail::get_bn(key, OSSL_PKEY_PARAM_RSA_E);
        if (!n || !e) return error::backend;
        protocol::rsa_public_blob b;
        b.key_bits = alg.bits;
        if (!put_number(b.modulus, n.get()) || !put_number(b.exponent, e.get()))
            return error::bad_key;
        return public_blob(b);
    }
    auto x = detail::get_bn(key, OSSL_PKEY_PARAM_EC_PUB_X);
    auto y = detail::get_bn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) return error::backend;
    protocol::ec_public_blob b;
    b.key_bits = alg.bits;
    if (!put_number(b.x, x.get()) || !put_number(b.y, y.get())) return error::bad_key;
    return public_blob(b);
}

}  // namespace

// Encodes whichever blob blob_of produced, in the requested size order.
result<std::vector<uint8_t>> public_key::export_blob(protocol::key_size_order order) const {
    auto b = blob_of(key_.get(), *alg_);
    if (!b) return b.err();
    if (const auto* rsa = std::get_if<protocol::rsa_public_blob>(&*b)) {
        const auto bytes = protocol::encode_rsa_public_blob(*rsa, order);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    const auto bytes =
        protocol::encode_ec_public_blob(std::get<protocol::ec_public_blob>(*b), order);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Wraps the same blob with the algorithm id and the two caller-given bytes, always encoded in wire
// order.
result<std::vector<uint8_t>> public_key::export_answer(uint8_t byte4, uint8_t byte5) const {
    auto b = blob_of(key_.get(), *alg_);
    if (!b) return b.err();
    const protocol::export_public_answer a{alg_->id, byte4, byte5, *b};
    return protocol::encode_export_public_answer(a, protocol::key_size_order::wire);
}

}  // namespace halvesta::token::crypto
