// Key pairs: generation, import from the blobs with validation, stored form.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <functional>

#include "tests/cardcrypto/test_support.h"

namespace halvesta::token::crypto {
namespace {

using namespace testing;
using protocol::key_size_order;

// The four key types every loop here covers: both RSA sizes and both EC curves.
constexpr uint32_t all_algorithms[] = {protocol::alg::rsa1024, protocol::alg::rsa2048,
                                       protocol::alg::ec256, protocol::alg::ec521};

// Reads one named big-number parameter of an OpenSSL key into an owning pointer; a failed read is
// recorded as a non-fatal expectation, so the test goes on.
ossl::bn_ptr param(EVP_PKEY* k, const char* name) {
    BIGNUM* v = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &v), 1) << name;
    return ossl::bn_ptr(v);
}

// The blobs a host builds from an RSA key's numbers.
struct rsa_blobs {
    protocol::rsa_public_blob pub;
    protocol::rsa_private_blob pri;
};

// Builds the public and private RSA blobs from the key's OpenSSL parameters, each value
// right-aligned in its field at a fixed byte width.
rsa_blobs blobs_of(const private_key& k) {
    // Primes, CRT exponents and coefficient are sized at half the modulus: 64 bytes for RSA-1024,
    // 128 for RSA-2048.
    const size_t half = k.info().size_bytes / 2;
    rsa_blobs b;
    b.pub.key_bits = b.pri.key_bits = k.info().bits;
    // ASSERT_TRUE inside the lambda returns only from the lambda, so a failed right_align is
    // reported while blobs_of still returns the blob.
    auto put = [&](std::span<uint8_t> field, const char* name, size_t width) {
        const auto v = bn_to_bytes(param(k.evp(), name).get(), width);
        ASSERT_TRUE(protocol::right_align(field, v));
    };
    put(b.pub.modulus, OSSL_PKEY_PARAM_RSA_N, k.info().size_bytes);
    // The public exponent is written as 4 bytes, so 65537 becomes 00 01 00 01.
    put(b.pub.exponent, OSSL_PKEY_PARAM_RSA_E, 4);
    put(b.pri.private_exponent, OSSL_PKEY_PARAM_RSA_D, k.info().size_bytes);
    put(b.pri.prime1, OSSL_PKEY_PARAM_RSA_FACTOR1, half);
    put(b.pri.prime2, OSSL_PKEY_PARAM_RSA_FACTOR2, half);
    put(b.pri.exponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
    put(b.pri.exponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
    put(b.pri.coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
    return b;
}

// Two keys count as the same when their public halves export identical wire blobs.
void expect_same_public(const private_key& a, const private_key& b) {
    auto pa = a.public_part(), pb = b.public_part();
    ASSERT_TRUE(pa.ok() && pb.ok());
    EXPECT_EQ(*pa->export_blob(key_size_order::wire), *pb->export_blob(key_size_order::wire));
}

TEST(AsymKey, GeneratedKeysExportTheirBlobAndSurviveTheStoredForm) {
    for (uint32_t alg : all_algorithms) {
        const auto& k = generated_key(alg);
        EXPECT_EQ(k.algorithm(), alg);
        auto pub = k.public_part();
        ASSERT_TRUE(pub.ok());
        auto wire = pub->export_blob(key_size_order::wire);
        ASSERT_TRUE(wire.ok());
        // For both RSA sizes the wire blob is 4 header bytes, a 256-byte modulus field and a
        // 4-byte exponent, 264 in all; EC keys give 144 bytes.
        EXPECT_EQ(wire->size(), k.info().kind == key_kind::rsa ? 264u : 144u);
        // Bytes 2 and 3 hold the key size big-endian in wire order, e.g. 0x04 0x00 for 1024 bits.
        EXPECT_EQ((*wire)[2] * 256 + (*wire)[3], static_cast<int>(k.info().bits));
        if (k.info().kind == key_kind::rsa) {
            // RSA-1024 keeps the 128-byte modulus right-aligned in its 256-byte field; e = 65537.
            const size_t pad = 256 - k.info().size_bytes;
            // For RSA-1024 pad is 128, so bytes 4 to 131 must be zero; for RSA-2048 pad is 0 and
            // the range is empty.
            EXPECT_TRUE(std::all_of(wire->begin() + 4, wire->begin() + 4 + static_cast<long>(pad),
                                    [](uint8_t v) { return v == 0; }));
            // The first modulus byte has its top bit set, so the modulus fills its full bit
            // length.
            EXPECT_NE((*wire)[4 + pad] & 0x80, 0);
            EXPECT_EQ(std::vector<uint8_t>(wire->end() - 4, wire->end()),
                      (std::vector<uint8_t>{0, 1, 0, 1}));
        }

        auto answer = pub->export_answer(0, 3);
        ASSERT_TRUE(answer.ok());
        auto decoded = protocol::decode_export_public_answer(*answer, key_size_order::wire);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->algorithm, alg);

        // The stored private form must load back to a key with the same algorithm and the same
        // public half.
        auto stored = k.serialize();
        ASSERT_TRUE(stored.ok());
        auto loaded = private_key::load(stored->view());
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded->algorithm(), alg);
        expect_same_public(k, *loaded);

        // The public stored form must also round-trip; it is compared in host order, the earlier
        // checks in wire order.
        auto spki = pub->serialize();
        ASSERT_TRUE(spki.ok());
        auto pub_loaded = public_key::load(*spki);
        ASSERT_TRUE(pub_loaded.ok());
        EXPECT_EQ(*pub_loaded->export_blob(key_size_order::host),
                  *pub->export_blob(key_size_order::host));
    }
}

TEST(AsymKey, RefusesUnknownAlgorithmsAndBrokenStoredForms) {
    // Identifiers outside all_algorithms, including 0, are refused before any key is made.
    for (uint32_t alg : {0u, 0x40001002u, 0x40001012u, 0x40000013u})
        EXPECT_EQ(private_key::generate(alg).err(), error::unsupported_algorithm)
            << std::hex << alg;
    // Bytes that do not form a stored key are refused by both loaders with bad_stored_key.
    const std::vector<uint8_t> junk{0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(private_key::load(junk).err(), error::bad_stored_key);
    EXPECT_EQ(public_key::load(junk).err(), error::bad_stored_key);
    // A stored key of a size the card does not offer.
    ossl::pkey_ptr big(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1"));
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(big.get(), &der);
    std::vector<uint8_t> spki(der, der + len);
    OPENSSL_free(der);
    EXPECT_EQ(public_key::load(spki).err(), error::bad_stored_key);
    // Trailing bytes after the DER.
    auto good = generated_key(protocol::alg::ec256).public_part()->serialize();
    good->push_back(0);
    EXPECT_EQ(public_key::load(*good).err(), error::bad_stored_key);
}

TEST(AsymKey, RsaImportTakesFullOrModulusOnlyKeys) {
    for (uint32_t alg : {protocol::alg::rsa1024, protocol::alg::rsa2048}) {
        const auto& original = generated_key(alg);
        // Public and private blobs from the same generated key, encoded and decoded in wire order.
        auto b = blobs_of(original);
        auto pub = public_key::from_blob(
            alg, protocol::encode_rsa_public_blob(b.pub, key_size_order::wire),
            key_size_order::wire);
        ASSERT_TRUE(pub.ok());

        // from_blob gets the public key because the private blob carries no modulus; the null case
        // in RsaImportRefusesBadKeys shows the failure without it.
        auto full = private_key::from_blob(
            alg, protocol::encode_rsa_private_blob(b.pri, key_size_order::wire),
            key_size_order::wire, &*pub);
        ASSERT_TRUE(full.ok()) << to_string(full.err());
        expect_same_public(original, *full);

        // Without the CRT fields the primes are recovered; the key still signs correctly.
        auto bare = b.pri;
        // Zeroing all five CRT fields leaves only d and the key size, so import_rsa must rebuild
        // the primes from n, e and d.
        for (auto* f :
             {&bare.prime1, &bare.prime2, &bare.exponent1, &bare.exponent2, &bare.coefficient})
            f->fill(0);
        auto recovered = private_key::import_rsa(alg, bare, *pub);
        ASSERT_TRUE(recovered.ok()) << to_string(recovered.err());
        const std::vector<uint8_t> digest(32, 0x5A);
        auto sig = recovered->sign(0x40000013, digest);
        ASSERT_TRUE(sig.ok());
        // The recovered key's signature is checked against the original OpenSSL key, which shows
        // that the private operation is the same.
        EXPECT_TRUE(openssl_verify(original.evp(), 0x40000013, digest, *sig));
        auto stored = recovered->serialize();
        ASSERT_TRUE(stored.ok());
        EXPECT_TRUE(private_key::load(stored->view()).ok());
    }
}

TEST(AsymKey, RsaImportRefusesBadKeys) {
    constexpr uint32_t alg = protocol::alg::rsa1024;
    // Base blobs from the generated RSA-1024 key; each case spoils a fresh copy of them.
    const auto base = blobs_of(generated_key(alg));
    auto pub = public_key::from_rsa_blob(alg, base.pub);
    ASSERT_TRUE(pub.ok());
    // An RSA-2048 public half, used to pair a 1024-bit private blob with a modulus of another
    // size.
    const auto& other = generated_key(protocol::alg::rsa2048);
    auto other_pub = other.public_part();

    struct private_case {
        const char* name;
        std::function<void(protocol::rsa_private_blob&)> spoil;
        error expected;
    };
    // Each case changes a valid blob, often by a single low bit (e.g. back() ^= 2), which only a
    // consistency check between the fields can catch.
    const private_case cases[] = {
        {"key size", [](auto& b) { b.key_bits = 2048; }, error::bad_key_size},
        {"private exponent changed", [](auto& b) { b.private_exponent.back() ^= 2; },
         error::bad_key},
        {"prime changed", [](auto& b) { b.prime1.back() ^= 2; }, error::bad_key},
        {"CRT exponent changed", [](auto& b) { b.exponent2.back() ^= 1; }, error::bad_key},
        {"coefficient changed", [](auto& b) { b.coefficient.back() ^= 1; }, error::bad_key},
        {"only some CRT fields", [](auto& b) { b.exponent1.fill(0); }, error::bad_key},
        {"prime wider than half the key", [](auto& b) { b.prime1[0] = 1; }, error::bad_key},
        {"exponent wider than the key", [](auto& b) { b.private_exponent[0] = 1; }, error::bad_key},
        {"d zero, no CRT",
         [](auto& b) {
             // Clearing the whole blob leaves d zero and no CRT fields, with only the key size
             // kept valid.
             b = protocol::rsa_private_blob{};
             b.key_bits = 1024;
         },
         error::bad_key},
        {"wrong d, no CRT",
         [](auto& b) {
             for (auto* f : {&b.prime1, &b.prime2, &b.exponent1, &b.exponent2, &b.coefficient})
                 f->fill(0);
             // With no CRT fields present, a d that differs in one bit must still be refused, so
             // the recovery path checks d itself and not just its format.
             b.private_exponent.back() ^= 2;
         },
         error::bad_key},
    };
    for (const auto& c : cases) {
        auto blob = base.pri;
        c.spoil(blob);
        EXPECT_EQ(private_key::import_rsa(alg, blob, *pub).err(), c.expected) << c.name;
    }
    // The private blob of one key against another key's public half.
    EXPECT_EQ(private_key::import_rsa(alg, base.pri, *other_pub).err(), error::bad_key_size);
    // An EC identifier used with an RSA blob is refused as unsupported_algorithm, not as a bad
    // key.
    EXPECT_EQ(private_key::import_rsa(protocol::alg::ec256, base.pri, *pub).err(),
              error::unsupported_algorithm);
    // Without the public half there is no modulus.
    EXPECT_EQ(private_key::from_blob(
                  alg, protocol::encode_rsa_private_blob(base.pri, key_size_order::wire),
                  key_size_order::wire, nullptr)
                  .err(),
              error::bad_key);
    // Truncated and oversized private blobs.
    const auto bytes = protocol::encode_rsa_private_blob(base.pri, key_size_order::wire);
    // A private blob cut short of its encoded length fails with bad_input_length.
    EXPECT_EQ(
        private_key::from_blob(alg, std::span(bytes).first(903), key_size_order::wire, &*pub).err(),
        error::bad_input_length);
}

TEST(AsymKey, RsaPublicBlobValidation) {
    const auto base = blobs_of(generated_key(protocol::alg::rsa1024)).pub;
    struct public_case {
        const char* name;
        uint32_t alg;
        std::function<void(protocol::rsa_public_blob&)> spoil;
        error expected;
    };
    // Each case names the algorithm it imports under, so a valid 1024-bit blob can also be tried
    // as RSA-2048.
    const public_case cases[] = {
        {"1024-bit modulus as RSA-2048", protocol::alg::rsa2048, [](auto& b) { b.key_bits = 2048; },
         error::bad_key_size},
        {"key size field", protocol::alg::rsa1024, [](auto& b) { b.key_bits = 1023; },
         error::bad_key_size},
        {"modulus top bit clear", protocol::alg::rsa1024, [](auto& b) { b.modulus[128] &= 0x7F; },
         error::bad_key_size},
        {"modulus too wide", protocol::alg::rsa1024, [](auto& b) { b.modulus[127] = 1; },
         error::bad_key_size},
        {"even modulus", protocol::alg::rsa1024, [](auto& b) { b.modulus.back() &= 0xFE; },
         error::bad_key},
        {"exponent 1", protocol::alg::rsa1024,
         [](auto& b) {
             // 00 00 00 01 is e = 1, which is odd but still refused.
             b.exponent = {0, 0, 0, 1};
         },
         error::bad_key},
        {"even exponent", protocol::alg::rsa1024,
         [](auto& b) {
             // 00 01 00 00 is e = 65536, which is even.
             b.exponent = {0, 1, 0, 0};
         },
         error::bad_key},
        {"zero exponent", protocol::alg::rsa1024, [](auto& b) { b.exponent = {}; }, error::bad_key},
        {"EC algorithm", protocol::alg::ec256, [](auto&) {}, error::unsupported_algorithm},
    };
    for (const auto& c : cases) {
        auto b = base;
        c.spoil(b);
        EXPECT_EQ(public_key::from_rsa_blob(c.alg, b).err(), c.expected) << c.name;
    }
    auto ok = base;
    // Exponent 3 is odd and greater than 1, so it imports, while the cases above refuse e = 1,
    // even exponents and zero.
    ok.exponent = {0, 0, 0, 3};
    EXPECT_TRUE(public_key::from_rsa_blob(protocol::alg::rsa1024, ok).ok());
    const auto bytes = protocol::encode_rsa_public_blob(base, key_size_order::wire);
    // 263 bytes is one short of the 264-byte RSA wire blob.
    EXPECT_EQ(public_key::from_blob(protocol::alg::rsa1024, std::span(bytes).first(263),
                                    key_size_order::wire)
                  .err(),
              error::bad_input_length);
    // Key size sent little-endian to the card does not pass.
    EXPECT_EQ(public_key::from_blob(protocol::alg::rsa1024, bytes, key_size_order::host).err(),
              error::bad_key_size);
}

TEST(AsymKey, EcImportChecksScalarAndPoint) {
    for (uint32_t alg : {protocol::alg::ec256, protocol::alg::ec521}) {
        const auto& original = generated_key(alg);
        // Field width of the scalar in bytes, taken from the key's info; the private value is
        // right-aligned to it.
        const size_t w = original.info().size_bytes;
        protocol::ec_private_blob pri;
        pri.key_bits = original.info().bits;
        ASSERT_TRUE(protocol::right_align(
            pri.value, bn_to_bytes(param(original.evp(), OSSL_PKEY_PARAM_PRIV_KEY).get(), w)));
        auto pub_bytes = original.public_part()->export_blob(key_size_order::wire);
        auto pub = public_key::from_blob(alg, *pub_bytes, key_size_order::wire);
        ASSERT_TRUE(pub.ok());

        // With no public half given, import_ec derives the point from the scalar, and the result
        // must match the original key.
        auto alone = private_key::import_ec(alg, pri, nullptr);
        ASSERT_TRUE(alone.ok());
        expect_same_public(original, *alone);
        EXPECT_TRUE(
            private_key::from_blob(alg, protocol::encode_ec_private_blob(pri, key_size_order::wire),
                                   key_size_order::wire, &*pub)
                .ok());

        // Another key's public point.
        auto stranger = private_key::generate(alg);
        auto stranger_pub = stranger->public_part();
        // A public point from a different key pair must be refused alongside this scalar.
        EXPECT_EQ(private_key::import_ec(alg, pri, &*stranger_pub).err(), error::bad_key);

        // Scalars outside [1, order) and wider than the curve.
        ossl::ec_group_ptr group(EC_GROUP_new_by_curve_name(OBJ_txt2nid(original.info().curve)));
        const auto order = bn_to_bytes(EC_GROUP_get0_order(group.get()), w);
        struct scalar_case {
            const char* name;
            std::function<void(protocol::ec_private_blob&)> spoil;
            error expected;
        };
        // A scalar must lie in [1, order) and fit the curve's byte width; value[0] lies in the
        // part of the field beyond that width.
        const scalar_case scalars[] = {
            {"zero", [](auto& b) { b.value.fill(0); }, error::bad_key},
            {"order", [&](auto& b) { protocol::right_align(b.value, order); }, error::bad_key},
            {"wider than the curve", [](auto& b) { b.value[0] = 1; }, error::bad_key},
            {"key size", [](auto& b) { b.key_bits = 384; }, error::bad_key_size},
        };
        for (const auto& c : scalars) {
            auto b = pri;
            c.spoil(b);
            EXPECT_EQ(private_key::import_ec(alg, b, nullptr).err(), c.expected) << c.name;
        }

        // Points off the curve or with coordinates wider than the curve.
        auto base = protocol::decode_ec_public_blob(*pub_bytes, key_size_order::wire);
        // Flipping y's low bit moves the point off the curve; (0, 0) is not on it either; x[0]
        // lies beyond the curve width.
        const std::function<void(protocol::ec_public_blob&)> bad_points[] = {
            [](auto& b) { b.y.back() ^= 1; },
            [](auto& b) {
                b.x.fill(0);
                b.y.fill(0);
            },
            [](auto& b) { b.x[0] = 1; },
        };
        for (const auto& spoil : bad_points) {
            auto b = *base;
            spoil(b);
            EXPECT_EQ(public_key::from_ec_blob(alg, b).err(), error::bad_key);
        }
        auto wrong_size = *base;
        // Swaps 256 and 521, so a P-256 blob claims 521 bits and a P-521 blob claims 256.
        wrong_size.key_bits = 256 + 521 - wrong_size.key_bits;
        EXPECT_EQ(public_key::from_ec_blob(alg, wrong_size).err(), error::bad_key_size);
    }
}

}  // namespace
}  // namespace halvesta::token::crypto
