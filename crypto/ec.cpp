/*
 * Supports three NIST prime curves through a table that gives each curve its OpenSSL group name,
 * NID, coordinate size and DER-encoded object identifier, looked up by enum value. curve_params
 * builds a parameters-only key per curve once; ec_public_key copies it, sets a peer point and runs
 * a quick public check. An ecdh_key comes from generate, which runs key generation from those
 * parameters, or from from_private, which computes the public point itself and assembles the key
 * pair from parameters. Both cache the uncompressed public point. derive imports the peer point
 * through ec_public_key before running the OpenSSL derivation.
 */
#include "crypto/ec.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>

#include "crypto/secure.h"

namespace halvesta::crypto {
namespace {

// size is the byte length of one coordinate, and oid_der is the full DER encoding that is matched
// against caller input.
struct curve_row {
    curve c;
    const char* name;
    int nid;
    size_t size;
    std::span<const uint8_t> oid_der;
};

// Complete encodings, tag and length bytes included, compared byte for byte by curve_of_params.
constexpr uint8_t oid_p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t oid_p384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t oid_p521[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

constexpr std::array<curve_row, 3> curve_table{{
    {curve::p256, "P-256", NID_X9_62_prime256v1, 32, oid_p256},
    {curve::p384, "P-384", NID_secp384r1, 48, oid_p384},
    {curve::p521, "P-521", NID_secp521r1, 66, oid_p521},
}};

// Null when the value is out of range or the row at that index belongs to another curve.
const curve_row* row_of(curve c) noexcept {
    const auto i = static_cast<size_t>(c);
    return i < curve_table.size() && curve_table[i].c == c ? &curve_table[i] : nullptr;
}

// The caller owns the returned key. On any failed step it gets null with the error queue cleared.
EVP_PKEY* make_params(const char* name) noexcept {
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* params = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), name) != 1 ||
        EVP_PKEY_paramgen(ctx.get(), &params) != 1) {
        ossl::clear_errors();
        return nullptr;
    }
    return params;
}

// Our public point as OpenSSL encodes it (uncompressed).
result<std::vector<uint8_t>> point_of(EVP_PKEY* key, curve c) {
    // Uncompressed size is 1 + 2 × coordinate size: 65 bytes for P-256, 133 for P-521.
    std::vector<uint8_t> point(1 + 2 * coordinate_size(c));
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &n) != 1 ||
        n != point.size() || point[0] != 0x04) {
        ossl::clear_errors();
        return error::backend;
    }
    return point;
}

}  // namespace

size_t coordinate_size(curve c) noexcept {
    const auto* r = row_of(c);
    return r ? r->size : 0;
}

const char* curve_name(curve c) noexcept {
    const auto* r = row_of(c);
    // An unknown curve gives an empty string, never null.
    return r ? r->name : "";
}

std::optional<curve> curve_of_params(std::span<const uint8_t> der) noexcept {
    // Equality of the whole span: input with trailing bytes after the encoding matches no curve.
    for (const auto& r : curve_table)
        if (std::ranges::equal(der, r.oid_der)) return r.c;
    return std::nullopt;
}

std::optional<curve> curve_of_key(const EVP_PKEY* key) noexcept {
    std::array<char, 64> name{};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, name.data(), name.size(), &len) != 1) {
        ossl::clear_errors();
        return std::nullopt;
    }
    // OpenSSL reports either the standard name ("secp384r1") or the NIST one ("P-384").
    int nid = OBJ_sn2nid(name.data());
    if (nid == NID_undef) nid = EC_curve_nist2nid(name.data());
    // NID_undef never matches a row, so an unknown name gives nullopt.
    for (const auto& r : curve_table)
        if (nid != NID_undef && nid == r.nid) return r.c;
    return std::nullopt;
}

EVP_PKEY* curve_params(curve c) noexcept {
    // Made once per process: building the group is the costly part of a key generation.
    static const auto params = [] {
        std::array<EVP_PKEY*, curve_table.size()> p{};
        for (size_t i = 0; i < curve_table.size(); ++i) p[i] = make_params(curve_table[i].name);
        return p;
    }();
    const auto i = static_cast<size_t>(c);
    // Indexes by enum value without row_of's check; an out-of-range value gives null.
    return i < params.size() ? params[i] : nullptr;
}

result<ossl::pkey_ptr> ec_public_key(curve c, std::span<const uint8_t> point) {
    EVP_PKEY* params = curve_params(c);
    if (params == nullptr) return error::unsupported;
    if (point.empty() || point[0] == 0x00) return error::bad_key;  // the point at infinity
    // The point is set on a copy, so the shared parameters key is never changed.
    ossl::pkey_ptr key(EVP_PKEY_dup(params));
    if (!key) {
        ossl::clear_errors();
        return error::backend;
    }
    // Decoding refuses coordinates not below the prime and points off the curve.
    if (EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1) {
        ossl::clear_errors();
        return error::bad_key;
    }
    ossl::pkey_ctx_ptr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The quick check omits the full public check's multiplication by the group order.
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
        ossl::clear_errors();
        return error::bad_key;
    }
    return key;
}

result<ecdh_key> ecdh_key::adopt(curve c, ossl::pkey_ptr key) {
    // The point is read back from OpenSSL, so public_point() always agrees with the key.
    auto point = point_of(key.get(), c);
    if (!point) return point.err();
    return ecdh_key(c, std::move(key), std::move(*point));
}

result<ecdh_key> ecdh_key::generate(curve c) {
    EVP_PKEY* params = curve_params(c);
    if (params == nullptr) return error::unsupported;
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    return adopt(c, ossl::pkey_ptr(key));
}

result<ecdh_key> ecdh_key::from_private(curve c, std::span<const uint8_t> scalar) {
    const auto* row = row_of(c);
    if (row == nullptr) return error::unsupported;
    // A shorter scalar is accepted as having leading zero bytes dropped; P-521 takes up to 66
    // bytes.
    if (scalar.empty() || scalar.size() > row->size) return error::bad_length;
    ossl::ec_group_ptr group(EC_GROUP_new_by_curve_name(row->nid));
    ossl::bn_ptr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    ossl::bn_ctx_ptr bn_ctx(BN_CTX_new());
    if (!group || !d || !bn_ctx) {
        ossl::clear_errors();
        return error::backend;
    }
    // The scalar must lie in 1 to order − 1; zero or anything at or above the group order is
    // bad_key.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return error::bad_key;
    ossl::ec_point_ptr q(EC_POINT_new(group.get()));
    std::vector<uint8_t> point(1 + 2 * row->size);
    // The public point d·G is computed here and must fill exactly 1 + 2 × coordinate size bytes.
    if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                           point.size(), bn_ctx.get()) != point.size()) {
        ossl::clear_errors();
        return error::backend;
    }
    // The builder carries the group name, the public point and the private scalar, and
    // EVP_PKEY_KEYPAIR imports both halves, so point_ and the key agree.
    ossl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, row->name, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
        return error::backend;
    ossl::params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    return ecdh_key(c, ossl::pkey_ptr(key), std::move(point));
}

status ecdh_key::derive(std::span<const uint8_t> peer_point, std::span<uint8_t> z) const {
    // Checked before any work: for P-384, z must be exactly 48 bytes.
    if (z.size() != coordinate_size(curve_)) return error::bad_length;
    // The import performs the range, curve and infinity checks; its bad_key or unsupported passes
    // through unchanged.
    auto peer = ec_public_key(curve_, peer_point);
    if (!peer) return peer.err();
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    size_t n = z.size();
    // The peer was checked on import; OpenSSL's own peer validation would add a full
    // multiplication by the group order, which a curve of cofactor 1 does not need.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer->get(), 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), z.data(), &n) != 1 || n != z.size()) {
        ossl::clear_errors();
        // On failure z is wiped, so the caller never holds a partly written secret.
        wipe(z);
        return error::backend;
    }
    return {};
}

}  // namespace halvesta::crypto
