/*
 * Decodes DER into an OpenSSL RSA key pair and copies its eight numbers out as big-endian bytes.
 * rsa_private_numbers wipes them when it is destroyed, so a partly filled result is wiped on
 * failure too.
 */
#include "crypto/rsa_private.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>

#include "crypto/ossl.h"
#include "crypto/secure.h"

namespace halvesta::crypto {
namespace {

// OpenSSL allocates the BIGNUM, which bn_ptr clears and frees; the vector is sized to the
// significant bytes, so a zero number gives an empty vector.
bool number(const EVP_PKEY* key, const char* name, std::vector<uint8_t>& out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    ossl::bn_ptr bn(raw);
    out.resize(static_cast<size_t>(BN_num_bytes(bn.get())));
    return BN_bn2bin(bn.get(), out.data()) == static_cast<int>(out.size());
}

}  // namespace

rsa_private_numbers::~rsa_private_numbers() {
    for (auto* v : {&n, &e, &d, &p, &q, &dp, &dq, &qinv}) wipe(*v);
}

result<rsa_private_numbers> parse_rsa_private_der(std::span<const uint8_t> der) {
    EVP_PKEY* raw = nullptr;
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", nullptr, "RSA",
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (dctx == nullptr) {
        ossl::clear_errors();
        return error::backend;
    }
    const unsigned char* at = der.data();
    size_t left = der.size();
    // Empty input is refused before decoding. left ends as the count of unused bytes; any left
    // over, or a key that is not RSA, gives bad_key.
    const bool decoded = !der.empty() && OSSL_DECODER_from_data(dctx, &at, &left) == 1;
    OSSL_DECODER_CTX_free(dctx);
    ossl::pkey_ptr key(raw);
    if (!decoded || !key || left != 0 || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        ossl::clear_errors();
        return error::bad_key;
    }
    rsa_private_numbers out;
    // Stops at the first missing number, e.g. for a key without its CRT numbers.
    const bool all = number(key.get(), OSSL_PKEY_PARAM_RSA_N, out.n) &&
                     number(key.get(), OSSL_PKEY_PARAM_RSA_E, out.e) &&
                     number(key.get(), OSSL_PKEY_PARAM_RSA_D, out.d) &&
                     number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, out.p) &&
                     number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, out.q) &&
                     number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, out.dp) &&
                     number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, out.dq) &&
                     number(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, out.qinv);
    ossl::clear_errors();
    if (!all) return error::bad_key;
    return out;
}

}  // namespace halvesta::crypto
