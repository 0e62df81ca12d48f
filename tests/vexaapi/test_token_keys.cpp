// Against the token: RSA and EC key pairs generated and imported (wrapped), public keys read
// back, signatures checked and ciphertexts made on the host with mbed TLS.
#include <mbedtls/ecdsa.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cstdio>

#include "protocol/key_blob.h"
#include "protocol/random.h"
#include "tests/vexaapi/token_fixture.h"

namespace halvesta::vexaapi::test {
namespace {

constexpr uint32_t sha256_scheme = 0x40000013;

std::string to_hex_prefix(const std::vector<uint8_t>& v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X", v[0], v[1], v[2], v[3]);
    return buf;
}

std::array<uint8_t, 32> digest_of(std::string_view text) {
    std::array<uint8_t, 32> d{};
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data(), 0);
    return d;
}

std::vector<uint8_t> mpi_bytes(const mbedtls_mpi& x) {
    std::vector<uint8_t> out(mbedtls_mpi_size(&x));
    mbedtls_mpi_write_binary(&x, out.data(), out.size());
    return out;
}

struct rsa_key {
    mbedtls_rsa_context ctx;
    rsa_key() { mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0); }
    ~rsa_key() { mbedtls_rsa_free(&ctx); }

    // From a host public blob read back from the token.
    explicit rsa_key(std::span<const uint8_t> blob) : rsa_key() {
        const auto b = protocol::decode_rsa_public_blob(blob, protocol::key_size_order::host).value();
        const auto n = protocol::strip_leading_zeros(b.modulus);
        const auto e = protocol::strip_leading_zeros(b.exponent);
        EXPECT_EQ(mbedtls_rsa_import_raw(&ctx, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0, e.data(),
                                         e.size()), 0);
        EXPECT_EQ(mbedtls_rsa_complete(&ctx), 0);
    }

    bool verifies(std::span<const uint8_t, 32> digest, std::span<const uint8_t> sig) {
        return sig.size() == mbedtls_rsa_get_len(&ctx) &&
               mbedtls_rsa_pkcs1_verify(&ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, 32,
                                        digest.data(), sig.data()) == 0;
    }
};

struct ec_key {
    mbedtls_ecp_keypair kp;
    ec_key() { mbedtls_ecp_keypair_init(&kp); }
    ~ec_key() { mbedtls_ecp_keypair_free(&kp); }

    explicit ec_key(std::span<const uint8_t> blob) : ec_key() {
        const auto b = protocol::decode_ec_public_blob(blob, protocol::key_size_order::host).value();
        EXPECT_EQ(b.key_bits, 256u);
        mbedtls_ecp_group_load(&kp.grp, MBEDTLS_ECP_DP_SECP256R1);
        mbedtls_mpi_read_binary(&kp.Q.X, b.x.data(), b.x.size());
        mbedtls_mpi_read_binary(&kp.Q.Y, b.y.data(), b.y.size());
        mbedtls_mpi_lset(&kp.Q.Z, 1);
    }

    bool verifies(std::span<const uint8_t, 32> digest, std::span<const uint8_t> rs) {
        if (rs.size() != 64) return false;
        mbedtls_mpi r, s;
        mbedtls_mpi_init(&r);
        mbedtls_mpi_init(&s);
        mbedtls_mpi_read_binary(&r, rs.data(), 32);
        mbedtls_mpi_read_binary(&s, rs.data() + 32, 32);
        const bool ok = mbedtls_ecdsa_verify(&kp.grp, digest.data(), 32, &kp.Q, &r, &s) == 0;
        mbedtls_mpi_free(&r);
        mbedtls_mpi_free(&s);
        return ok;
    }
};

class vexaapi_token_keys : public token_test {
protected:
    void make_files(uint16_t pub, uint16_t pri) {
        ASSERT_EQ(vexaapi_create_file(dev, structure_public_key, pub, 0, 0, 0, nullptr, 0xFF, 0x11, 0x11), 0u);
        ASSERT_EQ(vexaapi_create_file(dev, structure_private_key, pri, 0, 0, 0, nullptr, 0x00, 0x11, 0x11), 0u);
    }

    std::vector<uint8_t> public_blob(uint16_t pub, uint32_t expected_alg) {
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
        EXPECT_EQ(vexaapi_sign(dev, pri, sha256_scheme, digest.data(), 32, sig.data(), &length, &header), 0u);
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
    EXPECT_EQ(to_hex_prefix(blob), "00 08 00 00") << "2048 bits, little-endian on the host";
    rsa_key pub(blob);
    const auto digest = digest_of("a message to sign");
    const auto sig = sign(0x0031, digest);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(pub.verifies(digest, sig));

    const auto secret = bytes_of("session secret");
    std::vector<uint8_t> ct(256);
    ASSERT_EQ(mbedtls_rsa_pkcs1_encrypt(&pub.ctx, protocol::mbedtls_random, nullptr, MBEDTLS_RSA_PUBLIC,
                                        secret.size(), secret.data(), ct.data()),
              0);
    std::vector<uint8_t> plain(256);
    uint32_t length = 256;
    ASSERT_EQ(vexaapi_asym_crypt(dev, 0x0031, ct.data(), 256, plain.data(), &length), 0u);
    plain.resize(length);
    EXPECT_EQ(plain, secret);

    uint32_t small = 255;
    EXPECT_EQ(vexaapi_sign(dev, 0x0031, sha256_scheme, digest.data(), 32, plain.data(), &small), 3u);
}

TEST_F(vexaapi_token_keys, GeneratedEcKeySigns) {
    make_files(0x0022, 0x0032);
    ASSERT_EQ(vexaapi_gen_keypair(dev, 0x0022, 0x0032, 0x40001010, 0, 3), 0u);
    const auto blob = public_blob(0x0022, 0x40001010);
    ASSERT_EQ(blob.size(), 144u);
    ec_key pub(blob);
    const auto digest = digest_of("an EC message");
    EXPECT_TRUE(pub.verifies(digest, sign(0x0032, digest)));
}

TEST_F(vexaapi_token_keys, ImportedKeysSignAsTheirOwners) {
    {  // RSA 1024, generated here, imported wrapped.
        rsa_key key;
        ASSERT_EQ(mbedtls_rsa_gen_key(&key.ctx, protocol::mbedtls_random, nullptr, 1024, 65537), 0);
        mbedtls_mpi n, p, q, d, e, dp, dq, qp;
        for (auto* m : {&n, &p, &q, &d, &e, &dp, &dq, &qp}) mbedtls_mpi_init(m);
        ASSERT_EQ(mbedtls_rsa_export(&key.ctx, &n, &p, &q, &d, &e), 0);
        ASSERT_EQ(mbedtls_rsa_export_crt(&key.ctx, &dp, &dq, &qp), 0);
        protocol::rsa_public_blob pub{1024, {}, {}};
        protocol::rsa_private_blob pri;
        pri.key_bits = 1024;
        ASSERT_TRUE(protocol::right_align(pub.modulus, mpi_bytes(n)));
        ASSERT_TRUE(protocol::right_align(pub.exponent, mpi_bytes(e)));
        ASSERT_TRUE(protocol::right_align(pri.private_exponent, mpi_bytes(d)));
        ASSERT_TRUE(protocol::right_align(pri.prime1, mpi_bytes(p)));
        ASSERT_TRUE(protocol::right_align(pri.prime2, mpi_bytes(q)));
        ASSERT_TRUE(protocol::right_align(pri.exponent1, mpi_bytes(dp)));
        ASSERT_TRUE(protocol::right_align(pri.exponent2, mpi_bytes(dq)));
        ASSERT_TRUE(protocol::right_align(pri.coefficient, mpi_bytes(qp)));
        for (auto* m : {&n, &p, &q, &d, &e, &dp, &dq, &qp}) mbedtls_mpi_free(m);
        const auto pub_blob = protocol::encode_rsa_public_blob(pub, protocol::key_size_order::host);
        const auto pri_blob = protocol::encode_rsa_private_blob(pri, protocol::key_size_order::host);

        make_files(0x0023, 0x0033);
        ASSERT_EQ(vexaapi_import_key_pair(dev, 0x0023, 0x0033, 0x40001000, pub_blob.data(), 264, pri_blob.data(), 904),
                  0u);
        EXPECT_EQ(public_blob(0x0023, 0x40001000), std::vector<uint8_t>(pub_blob.begin(), pub_blob.end()));
        const auto digest = digest_of("imported RSA");
        EXPECT_TRUE(key.verifies(digest, sign(0x0033, digest)));
    }
    {  // EC P-256.
        ec_key key;
        ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &key.kp, protocol::mbedtls_random, nullptr), 0);
        protocol::ec_public_blob pub{256, {}, {}};
        protocol::ec_private_blob pri{256, {}};
        ASSERT_TRUE(protocol::right_align(pub.x, mpi_bytes(key.kp.Q.X)));
        ASSERT_TRUE(protocol::right_align(pub.y, mpi_bytes(key.kp.Q.Y)));
        ASSERT_TRUE(protocol::right_align(pri.value, mpi_bytes(key.kp.d)));
        const auto pub_blob = protocol::encode_ec_public_blob(pub, protocol::key_size_order::host);
        const auto pri_blob = protocol::encode_ec_private_blob(pri, protocol::key_size_order::host);

        make_files(0x0024, 0x0034);
        ASSERT_EQ(vexaapi_import_key_pair(dev, 0x0024, 0x0034, 0x40001010, pub_blob.data(), 144, pri_blob.data(), 72),
                  0u);
        const auto digest = digest_of("imported EC");
        EXPECT_TRUE(key.verifies(digest, sign(0x0034, digest)));
    }
}

}  // namespace
}  // namespace halvesta::vexaapi::test
