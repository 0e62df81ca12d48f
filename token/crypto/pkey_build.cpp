/*
 * Builds OpenSSL keys from raw numbers and reads numbers back out of them. rsa_key and ec_key push
 * the given fields into a parameter builder, and from_params turns that into either a full key
 * pair or a public-only key. A field set that OpenSSL rejects becomes bad_key, while a failure to
 * allocate or set up becomes backend. bn_from, bn_bytes and get_bn convert between big-endian
 * bytes and BIGNUMs, and algorithm_of maps a loaded key back to the card's algorithm row.
 */
#include "token/crypto/pkey_build.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <array>
#include <cstring>

namespace halvesta::token::crypto::detail {
namespace {

// with_private selects EVP_PKEY_KEYPAIR so the private fields are taken in; otherwise only the
// public parts are imported.
result<pkey_ref> from_params(const char* type, OSSL_PARAM_BLD* bld, bool with_private) {
    ossl::params_ptr params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return error::backend;
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return error::backend;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        ossl::clear_errors();
        return error::bad_key;
    }
    // The new key's single reference passes to pkey_ref, which frees it when the last holder goes.
    return pkey_ref(key);
}

}  // namespace

ossl::bn_ptr bn_from(std::span<const uint8_t> big_endian) {
    return ossl::bn_ptr(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

// Left-pads with zeros to exactly width bytes, e.g. the value 0x0100 at width 4 gives 00 00 01 00;
// a value needing more than width bytes gives an empty vector, which callers must treat as
// failure.
std::vector<uint8_t> bn_bytes(const BIGNUM* n, size_t width) {
    std::vector<uint8_t> out(width);
    if (BN_bn2binpad(n, out.data(), static_cast<int>(width)) < 0) return {};
    return out;
}

// The caller owns the returned number; null when the key has no parameter of that name.
ossl::bn_ptr get_bn(EVP_PKEY* key, const char* name) {
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &v) != 1) {
        ossl::clear_errors();
        return nullptr;
    }
    return ossl::bn_ptr(v);
}

// Only non-null fields are pushed, so n and e alone give a public key, and the presence of d alone
// decides whether a key pair is requested.
result<pkey_ref> rsa_key(const rsa_numbers& v) {
    ossl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
    if (!bld) return error::backend;
    const std::array<std::pair<const char*, const BIGNUM*>, 8> fields{{
        {OSSL_PKEY_PARAM_RSA_N, v.n},
        {OSSL_PKEY_PARAM_RSA_E, v.e},
        {OSSL_PKEY_PARAM_RSA_D, v.d},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, v.p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, v.q},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, v.dp},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, v.dq},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, v.qinv},
    }};
    for (const auto& [name, value] : fields)
        if (value && OSSL_PARAM_BLD_push_BN(bld.get(), name, value) != 1) return error::backend;
    return from_params("RSA", bld.get(), v.d != nullptr);
}

// point is the encoded public point; a null scalar gives a public-only key, otherwise the pair.
result<pkey_ref> ec_key(const char* curve, std::span<const uint8_t> point, const BIGNUM* scalar) {
    ossl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
    if (!bld) return error::backend;
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1)
        return error::backend;
    if (scalar && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)
        return error::backend;
    return from_params("EC", bld.get(), scalar != nullptr);
}

// RSA keys map by modulus size, so only 1024 and 2048 bits are recognised; any other key type or
// size gives null.
const asym_algorithm* algorithm_of(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "RSA")) {
        const int bits = EVP_PKEY_get_bits(key);
        if (bits == 1024) return find_asym_algorithm(protocol::alg::rsa1024);
        if (bits == 2048) return find_asym_algorithm(protocol::alg::rsa2048);
        return nullptr;
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        // A group name longer than the buffer makes the call fail, which gives null.
        std::array<char, 64> name{};
        size_t len = 0;
        if (EVP_PKEY_get_group_name(key, name.data(), name.size(), &len) != 1) {
            ossl::clear_errors();
            return nullptr;
        }
        const int nid = OBJ_txt2nid(name.data());
        for (uint32_t id : {protocol::alg::ec256, protocol::alg::ec521}) {
            const auto* alg = find_asym_algorithm(id);
            // NIDs are compared rather than strings, so any name OpenSSL resolves to the same
            // curve matches; the NID_undef test keeps an unresolvable name from matching.
            if (nid != NID_undef && nid == OBJ_txt2nid(alg->curve)) return alg;
        }
    }
    return nullptr;
}

}  // namespace halvesta::token::crypto::detail
