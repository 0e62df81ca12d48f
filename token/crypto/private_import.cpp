// Private keys: generation, import from the private blobs, stored form.
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "token/crypto/asym_key.h"
#include "token/crypto/pkey_build.h"
#include "token/crypto/rsa_check.h"

namespace halvesta::token::crypto {
namespace {

// An empty span counts as all zero, so a zero-length padding prefix always passes. Used to check
// that the bytes a blob field holds beyond the algorithm's size are zero.
bool all_zero(std::span<const uint8_t> b) noexcept {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

using encoder_ctx_ptr =
    std::unique_ptr<OSSL_ENCODER_CTX, ossl::deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;
using decoder_ctx_ptr =
    std::unique_ptr<OSSL_DECODER_CTX, ossl::deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// Uncompressed public point scalar * G on the curve.
std::vector<uint8_t> public_point(const char* curve, const BIGNUM* scalar) {
    // OBJ_txt2nid maps the table's curve name to an OpenSSL identifier. An unknown name gives no
    // group and an empty result, which callers report as a backend failure.
    ossl::ec_group_ptr group(EC_GROUP_new_by_curve_name(OBJ_txt2nid(curve)));
    if (!group) return {};
    ossl::ec_point_ptr pt(EC_POINT_new(group.get()));
    // A secure BN_CTX is used because the scalar being multiplied is secret.
    ossl::bn_ctx_ptr ctx(BN_CTX_secure_new());
    if (!pt || !ctx ||
        EC_POINT_mul(group.get(), pt.get(), scalar, nullptr, nullptr, ctx.get()) != 1)
        return {};
    // The first call, with a null buffer, only asks for the encoded length, and the second writes
    // the point. For w-byte coordinates that length is 1 + 2w, e.g. 65 for a 32-byte curve. A
    // short second write also gives an empty result.
    const size_t len = EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED,
                                          nullptr, 0, ctx.get());
    std::vector<uint8_t> out(len);
    if (len == 0 || EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED,
                                       out.data(), out.size(), ctx.get()) != len)
        return {};
    return out;
}

// Scalar in [1, order).
bool scalar_in_range(const char* curve, const BIGNUM* d) {
    // Zero, a negative value, or anything at or above the group order fails. For example, d equal
    // to the order would make the public point the point at infinity.
    ossl::ec_group_ptr group(EC_GROUP_new_by_curve_name(OBJ_txt2nid(curve)));
    if (!group) return false;
    return !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, EC_GROUP_get0_order(group.get())) < 0;
}

}  // namespace

// Generates a fresh pair with OpenSSL's quick keygen: RSA with the table's bit count, or EC on the
// table's named curve. The returned EVP_PKEY is adopted by pkey_ref without an extra reference.
// Unknown ids give unsupported_algorithm.
result<private_key> private_key::generate(uint32_t algorithm) {
    const auto* alg = find_asym_algorithm(algorithm);
    if (!alg) return error::unsupported_algorithm;
    // Clearing the error queue first keeps older errors from being read as this keygen's failure.
    ossl::clear_errors();
    EVP_PKEY* key = alg->kind == key_kind::rsa
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{alg->bits})
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", alg->curve);
    if (!key) return error::backend;
    return private_key(alg, pkey_ref(key));
}

// Takes the modulus and public exponent from the already built public key and the private numbers
// from the blob. The blob carries either all five CRT fields or none. With none, complete_rsa_key
// recovers p and q from n, e and d. Either way the numbers are checked for consistency before an
// EVP_PKEY is built.
result<private_key> private_key::import_rsa(uint32_t algorithm, const protocol::rsa_private_blob& b,
                                            const public_key& pub) {
    const auto* alg = find_asym_algorithm(algorithm);
    if (!alg || alg->kind != key_kind::rsa) return error::unsupported_algorithm;
    // A public key of another algorithm, or a blob announcing another bit count, is reported as a
    // size mismatch rather than a bad key.
    if (pub.algorithm() != algorithm || b.key_bits != alg->bits) return error::bad_key_size;
    // A private exponent wider than the key is refused at once; everything else is left to the
    // consistency check.
    const size_t d_pad = b.private_exponent.size() - alg->size_bytes;
    if (!all_zero(std::span(b.private_exponent).first(d_pad))) return error::bad_key;
    const std::array<const protocol::rsa_private_blob::crt_field*, 5> crt{
        &b.prime1, &b.prime2, &b.exponent1, &b.exponent2, &b.coefficient};
    // A field counts as present when any of its bytes is non-zero. A mix of present and absent
    // fields is refused, which keeps the all-or-nothing rule that rsa_private_numbers states.
    const bool none =
        std::all_of(crt.begin(), crt.end(), [](const auto* f) { return all_zero(*f); });
    const bool all =
        std::none_of(crt.begin(), crt.end(), [](const auto* f) { return all_zero(*f); });
    if (!none && !all) return error::bad_key;

    detail::rsa_private_numbers k;
    // n and e are read back from the public key's EVP_PKEY, which ties the private key to that
    // exact modulus. A null from any conversion is a backend error, not a bad key.
    k.n = detail::get_bn(pub.evp(), OSSL_PKEY_PARAM_RSA_N);
    k.e = detail::get_bn(pub.evp(), OSSL_PKEY_PARAM_RSA_E);
    k.d = detail::bn_from(b.private_exponent);
    if (!k.n || !k.e || !k.d) return error::backend;
    // The five CRT values are loaded only when all are present. complete_rsa_key then compares
    // them with values it computes itself.
    if (all) {
        k.p = detail::bn_from(b.prime1);
        k.q = detail::bn_from(b.prime2);
        k.dp = detail::bn_from(b.exponent1);
        k.dq = detail::bn_from(b.exponent2);
        k.qinv = detail::bn_from(b.coefficient);
        if (!k.p || !k.q || !k.dp || !k.dq || !k.qinv) return error::backend;
    }
    // After this call p, q, dp, dq and qinv are all set, whether recovered or verified, so every
    // pointer passed to rsa_key below is non-null.
    if (auto s = detail::complete_rsa_key(k); !s) return s.err();
    // rsa_key receives raw pointers, and the bn_ptr owners in k stay alive until the call returns.
    auto key = detail::rsa_key({k.n.get(), k.e.get(), k.d.get(), k.p.get(), k.q.get(), k.dp.get(),
                                k.dq.get(), k.qinv.get()});
    if (!key) return key.err();
    return private_key(alg, std::move(*key));
}

// The blob's scalar must lie in [1, order). The public point is recomputed from it, and the key is
// built from both. pub is optional. When it is given, its algorithm must match and its exported
// blob must equal the one derived from the scalar.
result<private_key> private_key::import_ec(uint32_t algorithm, const protocol::ec_private_blob& b,
                                           const public_key* pub) {
    const auto* alg = find_asym_algorithm(algorithm);
    if (!alg || alg->kind != key_kind::ec) return error::unsupported_algorithm;
    if (b.key_bits != alg->bits || (pub && pub->algorithm() != algorithm))
        return error::bad_key_size;
    // Only the last size_bytes bytes of the field may be non-zero, e.g. the last 32 bytes for a
    // 32-byte curve.
    if (!all_zero(std::span(b.value).first(b.value.size() - alg->size_bytes)))
        return error::bad_key;
    auto d = detail::bn_from(b.value);
    if (!d) return error::backend;
    if (!scalar_in_range(alg->curve, d.get())) return error::bad_key;
    // The point is derived from the scalar rather than taken from pub, so a key can be built
    // without a public key.
    const auto point = public_point(alg->curve, d.get());
    if (point.empty()) return error::backend;
    auto key = detail::ec_key(alg->curve, point, d.get());
    if (!key) return key.err();
    private_key k(alg, std::move(*key));
    if (pub) {
        // The pair's public key must be this scalar's point.
        auto mine = k.public_part();
        if (!mine) return mine.err();
        // Both sides are exported in wire order, so both coordinates are compared in one fixed
        // layout whatever encoding the caller's public key came from.
        auto a = mine->export_blob(protocol::key_size_order::wire);
        auto other = pub->export_blob(protocol::key_size_order::wire);
        if (!a || !other) return error::backend;
        if (*a != *other) return error::bad_key;
    }
    return k;
}

// Dispatches on the algorithm kind to the matching blob decoder, and any decode failure is a
// length error. RSA needs pub because import_rsa reads n and e from it. Without pub the RSA import
// fails with bad_key.
result<private_key> private_key::from_blob(uint32_t algorithm, std::span<const uint8_t> blob,
                                           protocol::key_size_order order, const public_key* pub) {
    const auto* alg = find_asym_algorithm(algorithm);
    if (!alg) return error::unsupported_algorithm;
    if (alg->kind == key_kind::rsa) {
        auto b = protocol::decode_rsa_private_blob(blob, order);
        if (!b) return error::bad_input_length;
        if (!pub) return error::bad_key;
        return import_rsa(algorithm, *b, *pub);
    }
    auto b = protocol::decode_ec_private_blob(blob, order);
    if (!b) return error::bad_input_length;
    return import_ec(algorithm, *b, pub);
}

// Reads back what serialize writes: DER PrivateKeyInfo holding a full key pair. Every failure maps
// to bad_stored_key, including bytes left after the DER (left != 0) and a key outside the
// supported algorithms.
result<private_key> private_key::load(std::span<const uint8_t> stored) {
    EVP_PKEY* raw = nullptr;
    decoder_ctx_ptr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "PrivateKeyInfo", nullptr,
                                                       EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!dctx) return error::backend;
    const unsigned char* p = stored.data();
    size_t left = stored.size();
    const int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
    // raw is adopted right after decoding, so it is freed on every early return below. It may
    // still be null here.
    pkey_ref key(raw);
    ossl::clear_errors();
    if (ok != 1 || !raw || left != 0) return error::bad_stored_key;
    const auto* alg = detail::algorithm_of(raw);
    if (!alg) return error::bad_stored_key;
    private_key k(alg, std::move(key));
    // Deriving the public part runs public_key::load, which requires the key to fit the export
    // blob layouts. A stored key that cannot be exported is therefore rejected here.
    auto pub = k.public_part();
    if (!pub) return error::bad_stored_key;
    return k;
}

// Writes the whole key pair as DER PrivateKeyInfo, the form load expects. OpenSSL allocates der.
// Its bytes are copied into secret_bytes, and the buffer is then cleared and freed, so the only
// copy left is one that wipes itself on destruction.
result<secret_bytes> private_key::serialize() const {
    encoder_ctx_ptr ectx(OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "DER",
                                                       "PrivateKeyInfo", nullptr));
    if (!ectx) return error::backend;
    unsigned char* der = nullptr;
    size_t len = 0;
    if (OSSL_ENCODER_to_data(ectx.get(), &der, &len) != 1 || !der) {
        ossl::clear_errors();
        return error::backend;
    }
    secret_bytes out(std::span<const uint8_t>(der, len));
    OPENSSL_clear_free(der, len);
    return out;
}

// Goes through DER SubjectPublicKeyInfo and public_key::load rather than sharing the EVP_PKEY. The
// result therefore passes load's checks and holds a separate key object without the private part.
result<public_key> private_key::public_part() const {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) return error::backend;
    std::vector<uint8_t> spki(der, der + len);
    OPENSSL_free(der);
    return public_key::load(spki);
}

// An RSA signature is one modulus-sized block. An EC signature is r || s, each padded to the
// coordinate size, e.g. 64 bytes for a 32-byte curve.
size_t private_key::signature_size() const noexcept {
    return alg_->kind == key_kind::rsa ? alg_->size_bytes : 2 * alg_->size_bytes;
}

}  // namespace halvesta::token::crypto
