/*
 * Reads RSA and EC keys through OpenSSL's parameter interface into the byte forms used for PKCS
 * #11 attributes. public_facts_of gives type, size and either the RSA modulus and exponent or the
 * curve's encoded identifier and uncompressed point. key_id_of hashes one of these with SHA-1, and
 * same_public_key compares facts with bytes read from token objects. private_key_material adds the
 * private parts as attribute type and value pairs and cleanses them when destroyed. Only the two
 * curves in the table are accepted.
 */
#include "mgrlib/keys.h"

#include "mgrlib/errors.h"
#include "mgrlib/halvesta_mgrlib.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace halvesta::mgrlib {
namespace {

// BN_clear_free zeroes the number before freeing it, as private key parts pass through bn_ptr.
struct bn_clear_t {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_clear_t>;

// names holds the two names that curve_of matches against the group name; oid is the DER object
// identifier written as CKA_EC_PARAMS.
struct curve {
    std::string_view names[2];
    int bits;
    std::vector<uint8_t> oid;
};
const curve curves[] = {
    {{"prime256v1", "P-256"}, 256, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
    {{"secp521r1", "P-521"}, 521, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}},
};

// Null when the key lacks the parameter; the returned number is owned and cleared on release.
bn_ptr bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return bn_ptr(bn);
}

// Big-endian unsigned bytes; a width left-pads with zeros, so a P-521 private value always takes
// 66 bytes. A number too large for the width fails with unsupported_key.
std::vector<uint8_t> bytes_of(const BIGNUM* bn, int width = 0) {
    const int size = width > 0 ? width : BN_num_bytes(bn);
    std::vector<uint8_t> out(static_cast<size_t>(size));
    const int written = width > 0 ? BN_bn2binpad(bn, out.data(), width) : BN_bn2bin(bn, out.data());
    require(written == size, errc::unsupported_key);
    return out;
}

// A group name that fails to fit in the buffer fails the query; a name in neither table entry
// gives unsupported_key.
const curve& curve_of(EVP_PKEY* key) {
    char name[64] = {};
    size_t length = 0;
    require(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                           &length) == 1,
            errc::unsupported_key);
    for (const curve& c : curves)
        if (c.names[0] == name || c.names[1] == name) return c;
    fail(errc::unsupported_key);
}

std::vector<uint8_t> sha1(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out(SHA_DIGEST_LENGTH);
    SHA1(bytes.data(), bytes.size(), out.data());
    return out;
}

// Keeps at least one byte: 00 00 05 becomes 05 and a lone 00 stays. BN_bn2bin output has no
// leading zeros, while token bytes may.
std::span<const uint8_t> without_leading_zeros(std::span<const uint8_t> bytes) {
    size_t skip = 0;
    while (skip + 1 < bytes.size() && bytes[skip] == 0) ++skip;
    return bytes.subspan(skip);
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

public_key_facts public_facts_of(EVP_PKEY* key) {
    require(key != nullptr, errc::unsupported_key);
    public_key_facts facts;
    // For EC the curve table's size replaces this value.
    facts.bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: {
            facts.type = HMGR_KEY_RSA;
            const bn_ptr n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
            const bn_ptr e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
            require(n && e, errc::unsupported_key);
            facts.modulus = bytes_of(n.get());
            facts.exponent = bytes_of(e.get());
            return facts;
        }
        case EVP_PKEY_EC: {
            facts.type = HMGR_KEY_ECC;
            const curve& c = curve_of(key);
            facts.bits = c.bits;
            facts.ec_params = c.oid;
            // 160 bytes holds the largest accepted point, 133 bytes for P-521; a first byte of
            // 0x04 requires the uncompressed form.
            uint8_t point[160];
            size_t length = 0;
            require(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                                    sizeof point, &length) == 1 &&
                        length > 0 && point[0] == 0x04,
                    errc::unsupported_key);
            facts.ec_point.assign(point, point + length);
            return facts;
        }
        default: fail(errc::unsupported_key);
    }
}

std::vector<uint8_t> key_id_of(const public_key_facts& facts) {
    return facts.type == HMGR_KEY_RSA ? sha1(facts.modulus) : sha1(facts.ec_point);
}

bool same_public_key(const public_key_facts& facts, std::span<const uint8_t> modulus,
                     std::span<const uint8_t> ec_point) {
    if (facts.type == HMGR_KEY_RSA)
        return !modulus.empty() && same_bytes(without_leading_zeros(modulus), facts.modulus);
    if (ec_point.empty()) return false;
    if (same_bytes(ec_point, facts.ec_point)) return true;
    // DER OCTET STRING around the point (short or one-byte long form).
    const size_t header = ec_point.size() > 2 && ec_point[1] == 0x81 ? 3 : 2;
    return ec_point.size() > header && ec_point[0] == 0x04 &&
           same_bytes(ec_point.subspan(header), facts.ec_point);
}

// RSA keys get modulus, public exponent and the six private parts, each required; EC keys get the
// curve identifier and the private scalar.
private_key_material::private_key_material(EVP_PKEY* key) : facts_(public_facts_of(key)) {
    if (facts_.type == HMGR_KEY_RSA) {
        const std::pair<CK_ATTRIBUTE_TYPE, const char*> parts[] = {
            {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
            {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
            {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
            {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
            {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
            {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
        };
        values_.emplace_back(CKA_MODULUS, facts_.modulus);
        values_.emplace_back(CKA_PUBLIC_EXPONENT, facts_.exponent);
        for (const auto& [type, name] : parts) {
            const bn_ptr bn = bn_param(key, name);
            require(bn != nullptr, errc::unsupported_key);
            values_.emplace_back(type, bytes_of(bn.get()));
        }
        return;
    }
    const bn_ptr d = bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
    require(d != nullptr, errc::unsupported_key);
    values_.emplace_back(CKA_EC_PARAMS, facts_.ec_params);
    // The scalar is padded to the curve's byte length: (256+7)/8 = 32, (521+7)/8 = 66.
    values_.emplace_back(CKA_VALUE, bytes_of(d.get(), (facts_.bits + 7) / 8));
}

// OPENSSL_cleanse zeroes every value, public parts included, before the vectors are freed.
private_key_material::~private_key_material() {
    for (auto& [type, value] : values_) OPENSSL_cleanse(value.data(), value.size());
}

}  // namespace halvesta::mgrlib
