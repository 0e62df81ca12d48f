// Against the token: RSA and EC key pairs generated and imported (wrapped), public keys read
// back, signatures checked and ciphertexts made on the host with the crypto helpers.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>

#include "crypto/digest.h"
#include "crypto/ossl.h"
#include "crypto/public_key.h"
#include "protocol/key_blob.h"
#include "tests/vexaapi/token_fixture.h"

namespace halvesta::vexaapi::test {
namespace {

// Every vexaapi_sign call in this file passes this scheme with a 32-byte SHA-256 digest.
constexpr uint32_t sha256_scheme = 0x40000013;

// Formats the first four bytes as "XX XX XX XX", 11 characters plus the terminator, which fits in
// 16. v must hold at least four bytes.
std::string to_hex_prefix(const std::vector<uint8_t>& v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X", v[0], v[1], v[2], v[3]);
    return buf;
}

// Copies the SHA-256 result into a fixed 32-byte array, which is the type the verify helpers take.
// The result is dereferenced without a check.
std::array<uint8_t, 32> digest_of(std::string_view text) {
    const auto d =
        crypto::digest(crypto::digest_alg::sha256,
                       std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::array<uint8_t, 32> out{};
    std::copy(d->begin(), d->end(), out.begin());
    return out;
}

// One named number of an OpenSSL key, big-endian without leading zeros.
std::vector<uint8_t> number_of(EVP_PKEY* key, const char* name) {
    // BN_num_bytes gives the shortest length. For example, the exponent 65537 comes out as the 3
    // bytes 01 00 01. bn_ptr takes ownership of the BIGNUM from OpenSSL.
    BIGNUM* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
    ossl::bn_ptr v(raw);
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(v.get())));
    BN_bn2bin(v.get(), out.data());
    return out;
}

// This is the padding and digest pair that rsa_verifies checks signatures with.
const auto pkcs1_sha256 = crypto::rsa_params::pkcs1(crypto::digest_alg::sha256);

crypto::public_key rsa_from_blob(std::span<const uint8_t> blob) {
    // value() assumes the blob decodes. The host-order decoder matches the order the token's blobs
    // are read back in.
    const auto b = protocol::decode_rsa_public_blob(blob, protocol::key_size_order::host).value();
    return std::move(crypto::public_key::rsa(b.modulus, b.exponent).value());
}

crypto::public_key ec_from_blob(std::span<const uint8_t> blob) {
    // The coordinates may be wider than 32 bytes, so only the last 32 of each are used. They are
    // placed after 0x04 to make a 65-byte uncompressed P-256 point.
    const auto b = protocol::decode_ec_public_blob(blob, protocol::key_size_order::host).value();
    EXPECT_EQ(b.key_bits, 256u);
    std::vector<uint8_t> point{0x04};
    point.insert(point.end(), b.x.end() - 32, b.x.end());
    point.insert(point.end(), b.y.end() - 32, b.y.end());
    return std::move(crypto::public_key::ec(crypto::curve::p256, point).value());
}

bool rsa_verifies(const crypto::public_key& key, std::span<const uint8_t, 32> digest,
                  std::span<const uint8_t> sig) {
    // The result is true only when the verify call itself succeeded and the signature matched.
    const auto ok = key.verify(pkcs1_sha256, digest, sig);
    return ok && *ok;
}

bool ec_verifies(const crypto::public_key& key, std::span<const uint8_t, 32> digest,
                 std::span<const uint8_t> rs) {
    const auto ok = key.verify_ecdsa(digest, rs);
    return ok && *ok;
}

class vexaapi_token_keys : public token_test {
protected:
    // Both files are created with size 0. The public-key file passes 0xFF and the private one 0x00
    // in the same argument position.
    void make_files(uint16_t pub, uint16_t pri) {
        ASSERT_EQ(
            vexaapi_create_file(dev, structure_public_key, pub, 0, 0, 0, nullptr, 0xFF, 0x11, 0x11),
            0u);
        ASSERT_EQ(vexaapi_create_file(dev, structure_private_key, pri, 0, 0, 0, nullptr, 0x00, 0x11,
                                      0x11),
                  0u);
    }

    std::vector<uint8_t> public_blob(uint16_t pub, uint32_t expected_alg) {
        // 264 bytes is exactly the size of the RSA 2048 blob, and the blob is trimmed to the
        // returned length, which is 144 for EC.
        std::vector<uint8_t> blob(264);
        uint32_t length = static_cast<uint32_t>(blob.size());
        uint32_t alg = 0;
        EXPECT_EQ(vexaapi_read_public_key(dev, pub, &alg, blob.data(), &length), 0u);
        EXPECT_EQ(alg, expected_alg);
        blob.resize(length);
        return blob;
    }

    std::vector<uint8_t> sign(uint16_t pri, std::span<const uint8_t, 32> digest) {
        std::vector<uint8_t> sig(512);
        uint32_t length = static_cast<uint32_t>(sig.size());
        uint32_t header = 0;
        // header must come back equal to the signature length, as the message on the check below
        // notes.
        EXPECT_EQ(
            vexaapi_sign(dev, pri, sha256_scheme, digest.data(), 32, sig.data(), &length, &header),
            0u);
        sig.resize(length);
        EXPECT_EQ(header, length) << "the token puts the result length first";
        return sig;
    }
};

TEST_F(vexaapi_token_keys, GeneratedRsaKeySignsAndDecrypts) {
    make_files(0x0021, 0x0031);
    ASSERT_EQ(vexaapi_gen_keypair(dev, 0x0021, 0x0031, 0x40001001, 0, 3), 0u);
    const auto blob = public_blob(0x0021, 0x40001001);
    ASSERT_EQ(blob.size(), 264u);
    // The first four bytes 00 08 00 00 are 0x00000800 read little-endian, which is 2048.
    EXPECT_EQ(to_hex_prefix(blob), "00 08 00 00") << "2048 bits, little-endian on the host";
    const auto pub = rsa_from_blob(blob);
    const auto digest = digest_of("a message to sign");
    const auto sig = sign(0x0031, digest);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(rsa_verifies(pub, digest, sig));

    const auto secret = bytes_of("session secret");
    // The host encrypts with PKCS#1 padding. The token decrypts with the private file 0x0031 and
    // must give back the same bytes.
    auto encrypted = pub.encrypt(crypto::rsa_params::pkcs1(), secret);
    ASSERT_TRUE(encrypted);
    const auto& ct = *encrypted;
    ASSERT_EQ(ct.size(), 256u);
    std::vector<uint8_t> plain(256);
    uint32_t length = 256;
    ASSERT_EQ(vexaapi_asym_crypt(dev, 0x0031, ct.data(), 256, plain.data(), &length), 0u);
    plain.resize(length);
    EXPECT_EQ(plain, secret);

    // The signature needs 256 bytes, so a capacity of 255 returns status 3.
    uint32_t small = 255;
    EXPECT_EQ(vexaapi_sign(dev, 0x0031, sha256_scheme, digest.data(), 32, plain.data(), &small),
              3u);
}

TEST_F(vexaapi_token_keys, GeneratedEcKeySigns) {
    make_files(0x0022, 0x0032);
    // The EC public blob is 144 bytes and goes through ec_from_blob.
    ASSERT_EQ(vexaapi_gen_keypair(dev, 0x0022, 0x0032, 0x40001010, 0, 3), 0u);
    const auto blob = public_blob(0x0022, 0x40001010);
    ASSERT_EQ(blob.size(), 144u);
    const auto pub = ec_from_blob(blob);
    const auto digest = digest_of("an EC message");
    EXPECT_TRUE(ec_verifies(pub, digest, sign(0x0032, digest)));
}

TEST_F(vexaapi_token_keys, ImportedKeysSignAsTheirOwners) {
    {  // RSA 1024, generated here, imported wrapped.
        // OpenSSL generates the 1024-bit key. Each of its numbers is put into its blob field with
        // protocol::right_align, and every one of those calls must succeed.
        ossl::pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
        ASSERT_TRUE(key);
        protocol::rsa_public_blob pub{1024, {}, {}};
        protocol::rsa_private_blob pri;
        pri.key_bits = 1024;
        ASSERT_TRUE(
            protocol::right_align(pub.modulus, number_of(key.get(), OSSL_PKEY_PARAM_RSA_N)));
        ASSERT_TRUE(
            protocol::right_align(pub.exponent, number_of(key.get(), OSSL_PKEY_PARAM_RSA_E)));
        ASSERT_TRUE(protocol::right_align(pri.private_exponent,
                                          number_of(key.get(), OSSL_PKEY_PARAM_RSA_D)));
        ASSERT_TRUE(
            protocol::right_align(pri.prime1, number_of(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1)));
        ASSERT_TRUE(
            protocol::right_align(pri.prime2, number_of(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2)));
        ASSERT_TRUE(protocol::right_align(pri.exponent1,
                                          number_of(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1)));
        ASSERT_TRUE(protocol::right_align(pri.exponent2,
                                          number_of(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2)));
        ASSERT_TRUE(protocol::right_align(pri.coefficient,
                                          number_of(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)));
        const auto pub_blob = protocol::encode_rsa_public_blob(pub, protocol::key_size_order::host);
        const auto pri_blob =
            protocol::encode_rsa_private_blob(pri, protocol::key_size_order::host);

        make_files(0x0023, 0x0033);
        // The sizes 264 and 904 are passed as fixed values even for a 1024-bit key. The public
        // blob read back must equal the one imported, byte for byte.
        ASSERT_EQ(vexaapi_import_key_pair(dev, 0x0023, 0x0033, 0x40001000, pub_blob.data(), 264,
                                          pri_blob.data(), 904),
                  0u);
        EXPECT_EQ(public_blob(0x0023, 0x40001000),
                  std::vector<uint8_t>(pub_blob.begin(), pub_blob.end()));
        const auto digest = digest_of("imported RSA");
        EXPECT_TRUE(rsa_verifies(rsa_from_blob(pub_blob), digest, sign(0x0033, digest)));
    }
    {  // EC P-256.
        // The EC import follows the same path as the RSA one: the public X and Y and the private
        // value go into host-order blobs of 144 and 72 bytes.
        ossl::pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ASSERT_TRUE(key);
        protocol::ec_public_blob pub{256, {}, {}};
        protocol::ec_private_blob pri{256, {}};
        ASSERT_TRUE(protocol::right_align(pub.x, number_of(key.get(), OSSL_PKEY_PARAM_EC_PUB_X)));
        ASSERT_TRUE(protocol::right_align(pub.y, number_of(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y)));
        ASSERT_TRUE(
            protocol::right_align(pri.value, number_of(key.get(), OSSL_PKEY_PARAM_PRIV_KEY)));
        const auto pub_blob = protocol::encode_ec_public_blob(pub, protocol::key_size_order::host);
        const auto pri_blob = protocol::encode_ec_private_blob(pri, protocol::key_size_order::host);

        make_files(0x0024, 0x0034);
        ASSERT_EQ(vexaapi_import_key_pair(dev, 0x0024, 0x0034, 0x40001010, pub_blob.data(), 144,
                                          pri_blob.data(), 72),
                  0u);
        const auto digest = digest_of("imported EC");
        EXPECT_TRUE(ec_verifies(ec_from_blob(pub_blob), digest, sign(0x0034, digest)));
    }
}

}  // namespace
}  // namespace halvesta::vexaapi::test
