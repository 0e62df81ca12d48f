// RSA block encodings of the token's RSA mechanisms, checked against published vectors
// (MGF1) and against OpenSSL as the independent party: blocks we encode are signed with the
// raw private operation and verified by OpenSSL's PSS and X9.31; blocks OpenSSL pads with
// OAEP are decoded by us. Mechanism parameters read as a table of cases.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <map>
#include <string_view>

#include "crypto/ossl.h"
#include "crypto/public_key.h"
#include "pkcs11/ops/rsa/rsa_encoding.h"
#include "pkcs11/ops/rsa/rsa_params.h"
#include "protocol/algorithms.h"
#include "tests/protocol/hex.h"

namespace halvesta::pkcs11::rsa {
namespace {

using protocol::test::hex;
namespace alg = protocol::alg;

// Views the string's bytes in place, without copying: the span is only valid while the string's
// storage lives, which for the literals and members passed here is the whole call.
std::span<const uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One OpenSSL key per size, made once.
EVP_PKEY* key_of(size_t bits) {
    // Generated keys stay for the whole test binary, so the 1024-, 1025- and 2048-bit keys are
    // each made once and shared by every test that asks for that size.
    static std::map<size_t, ossl::pkey_ptr> keys;
    auto& k = keys[bits];
    // keys[bits] inserts an empty pointer on first use; only then does key generation run, and a
    // later call finds it already filled.
    if (!k) k.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
    return k.get();
}

// Reads a named big-number parameter of the key, such as the modulus or the public exponent, as
// unsigned big-endian bytes of minimal length.
std::vector<uint8_t> number(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(key, name, &raw);
    // Takes ownership of the number OpenSSL allocated, so it is freed when this function returns.
    ossl::bn_ptr v(raw);
    // BN_num_bytes drops leading zero bytes: an exponent of 65537 comes out as the three bytes 01
    // 00 01.
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(v.get())));
    BN_bn2bin(v.get(), out.data());
    return out;
}

crypto::public_key public_of(EVP_PKEY* key) {
    // Rebuilds the OpenSSL key's modulus and exponent as the module's own public key type, so
    // public operations on the test side go through our code with a key OpenSSL made.
    return std::move(crypto::public_key::rsa(number(key, OSSL_PKEY_PARAM_RSA_N),
                                             number(key, OSSL_PKEY_PARAM_RSA_E))
                         .value());
}

// The raw private operation, as the token runs it.
std::vector<uint8_t> private_raw(EVP_PKEY* key, std::span<const uint8_t> in) {
    // With no padding the decrypt call is the bare private exponentiation, so it serves both to
    // sign an encoded block and to open a ciphertext into its encoded block.
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The input must already be the modulus length (and below the modulus), so that length is the
    // most the output can need.
    std::vector<uint8_t> out(in.size());
    size_t n = out.size();
    EXPECT_TRUE(EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
                EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) == 1);
    // EVP_PKEY_decrypt wrote the actual output length into n; the vector is trimmed to it.
    out.resize(n);
    return out;
}

std::vector<uint8_t> hash_of(digest_alg d, std::string_view s) {
    return crypto::digest(d, text(s)).value();
}

// ---- DigestInfo

TEST(RsaDigestInfo, RecognisedPrefixesAndTheirRemainders) {
    // All three hashes are of the same text; the rows below pair each digest with its own
    // DigestInfo prefix.
    const auto sha1 = hash_of(digest_alg::sha1, "abc");
    const auto sha256 = hash_of(digest_alg::sha256, "abc");
    const auto md5 = hash_of(digest_alg::md5, "abc");
    auto wrap = [](digest_alg d, std::span<const uint8_t> h) {
        // The DigestInfo prefix and the digest laid end to end, the form a PKCS#1 v1.5 signature
        // carries.
        std::vector<uint8_t> v(digest_info_prefix(d).begin(), digest_info_prefix(d).end());
        v.insert(v.end(), h.begin(), h.end());
        return v;
    };
    // Same length as the 19-byte SHA-256 prefix but matching no prefix, so nothing is recognised
    // and the whole input is the remainder.
    const std::vector<uint8_t> arbitrary19(19, 0x30);
    const auto sha256_prefix_only = wrap(digest_alg::sha256, {});  // 19 bytes: too short
    auto sha1_and_more = wrap(digest_alg::sha1, sha1);
    // The prefix is matched at the front only; the digest length after it is not checked, so
    // SHA-1's 20 bytes plus this byte leave a 21-byte remainder.
    sha1_and_more.push_back(0x99);  // the bytes after the prefix go as they are
    struct row {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t algorithm;
        size_t remainder;
    };
    // Rows with algorithm 0 are inputs no prefix claims; their remainder is the whole input, e.g.
    // the bare 32-byte SHA-256 digest.
    const row rows[] = {
        {"sha1", wrap(digest_alg::sha1, sha1), alg::sha1, 20},
        {"md5", wrap(digest_alg::md5, md5), alg::md5, 16},
        {"sha256", wrap(digest_alg::sha256, sha256), alg::sha256, 32},
        {"sha384", wrap(digest_alg::sha384, hash_of(digest_alg::sha384, "")), alg::sha384, 48},
        {"sha512", wrap(digest_alg::sha512, hash_of(digest_alg::sha512, "")), alg::sha512, 64},
        {"sha224", wrap(digest_alg::sha224, hash_of(digest_alg::sha224, "")), alg::sha224, 28},
        {"arbitrary 19 bytes", arbitrary19, 0, 19},
        {"prefix alone", sha256_prefix_only, 0, 19},
        {"plain hash", sha256, 0, 32},
        {"longer remainder", sha1_and_more, alg::sha1, 21},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The remainder is a view into r.data, not a copy, so its end is compared by pointer
        // below.
        const auto split = split_digest_info(r.data);
        EXPECT_EQ(split.algorithm, r.algorithm);
        EXPECT_EQ(split.remainder.size(), r.remainder);
        // Whether a prefix was found or not, the remainder always ends exactly where the input
        // ends.
        EXPECT_EQ(split.remainder.data() + split.remainder.size(), r.data.data() + r.data.size());
    }
}

// OpenSSL writes the DigestInfo itself from the digest type set below, so this checks our prefix
// tables against an independent encoder byte for byte.
TEST(RsaDigestInfo, PrefixesMatchWhatOpenSslSigns) {
    // A PKCS#1 v1.5 signature made by OpenSSL over a digest opens (raw public operation) to
    // 00 01 FF.. 00 DigestInfo: our prefix followed by the digest.
    EVP_PKEY* key = key_of(1024);
    const auto pub = public_of(key);
    for (digest_alg d : {digest_alg::sha1, digest_alg::sha224, digest_alg::sha256,
                         digest_alg::sha384, digest_alg::sha512, digest_alg::md5}) {
        SCOPED_TRACE(static_cast<int>(d));
        const auto h = hash_of(d, "message");
        ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        // 128 bytes is the signature size of the 1024-bit key.
        std::vector<uint8_t> sig(128);
        size_t n = sig.size();
        ASSERT_TRUE(EVP_PKEY_sign_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), crypto::fetched_md(d)) == 1 &&
                    EVP_PKEY_sign(ctx.get(), sig.data(), &n, h.data(), h.size()) == 1);
        // The raw public operation (s^e mod n) undoes the signature and gives back the whole
        // padded block.
        const auto block = pub.encrypt(crypto::rsa_params::raw(), sig).value();
        // Only the tail after the 00 separator is split: for SHA-256 that is 19 prefix bytes plus
        // 32 digest bytes, 51 of the 128.
        const auto tail = std::span(block).last(digest_info_prefix(d).size() + h.size());
        const auto split = split_digest_info(tail);
        // If any byte of our prefix differed from OpenSSL's, the prefix would not match and the
        // algorithm would come back 0.
        EXPECT_EQ(split.algorithm, algorithm_of(d));
        EXPECT_TRUE(std::equal(h.begin(), h.end(), split.remainder.begin(),
                               split.remainder.end()));
    }
}

// ---- MGF1

TEST(RsaMgf1, PublishedOutputs) {
    struct row {
        digest_alg d;
        std::string_view seed;
        const char* mask;
    };
    // Same seed at two lengths: the shorter mask is the start of the longer one. The longest rows
    // run past one digest output, so the counter must advance.
    const row rows[] = {
        {digest_alg::sha1, "foo", "1ac907"},
        {digest_alg::sha1, "foo", "1ac9075cd4"},
        {digest_alg::sha1, "bar", "bc0c655e01"},
        {digest_alg::sha1, "bar",
         "bc0c655e016bc2931d85a2e675181adcef7f581f76df2739da74faac41627be2f7f415c89e983fd0ce80ce"
         "d9878641cb4876"},
        {digest_alg::sha256, "bar",
         "382576a7841021cc28fc4c0948753fb8312090cea942ea4c4e735d10dc724b155f9f6069f289d61daca0cb"
         "814502ef04eae1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mask);
        const auto want = hex(r.mask);
        std::vector<uint8_t> out(want.size());
        // The output starts as zeros, so XOR-ing the mask into it leaves exactly the mask.
        ASSERT_TRUE(mgf1_xor(r.d, text(r.seed), out));
        EXPECT_EQ(out, want);
        // A second XOR of the same mask cancels the first, which shows the function XORs into the
        // buffer rather than overwriting it.
        ASSERT_TRUE(mgf1_xor(r.d, text(r.seed), out));  // XOR twice: back to zeros
        EXPECT_EQ(out, std::vector<uint8_t>(want.size()));
    }
}

// ---- EMSA-PSS

struct pss_case {
    const char* name;
    size_t bits;
    pss_params p;
    // Whether pss_fits should accept the case and pss_encode succeed.
    bool fits;
};

TEST(RsaPss, EncodingsVerifyWithOpenSsl) {
    using d = digest_alg;
    // With emLen = 128 bytes, a 1024-bit key needs hash + salt + 2 bytes or fewer: SHA-512 with a
    // 62-byte salt is exactly 64 + 62 + 2 = 128, a 64-byte salt needs 130.
    const pss_case cases[] = {
        {"2048 sha256 salt 32", 2048, {d::sha256, d::sha256, 32}, true},
        {"2048 sha1 salt 20", 2048, {d::sha1, d::sha1, 20}, true},
        {"2048 sha224 salt 28", 2048, {d::sha224, d::sha224, 28}, true},
        {"2048 sha384 salt 48", 2048, {d::sha384, d::sha384, 48}, true},
        {"2048 sha512 salt 64", 2048, {d::sha512, d::sha512, 64}, true},
        {"2048 sha256 mgf1 sha1 salt 0", 2048, {d::sha256, d::sha1, 0}, true},
        {"2048 sha256 mgf1 sha512 salt 100", 2048, {d::sha256, d::sha512, 100}, true},
        {"1024 sha256 salt 32", 1024, {d::sha256, d::sha256, 32}, true},
        {"1024 sha512 salt 62 (largest that fits)", 1024, {d::sha512, d::sha512, 62}, true},
        {"1024 sha512 salt 32", 1024, {d::sha512, d::sha512, 32}, true},
        {"1024 sha512 salt 64 (does not fit)", 1024, {d::sha512, d::sha512, 64}, false},
        {"1025 bits: encoded message shorter than the modulus", 1025, {d::sha256, d::sha256, 32},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pss_fits(c.p, c.bits), c.fits);
        EVP_PKEY* key = key_of(c.bits);
        // The modulus length in bytes, rounded up: 1025 bits gives 129.
        const size_t k = (c.bits + 7) / 8;
        const auto mhash = hash_of(c.p.hash, c.name);
        std::vector<uint8_t> em(k);
        // pss_encode gets the full modulus-length buffer and the bit length; the encoded message
        // itself is modBits - 1 bits long.
        const CK_RV rv = pss_encode(c.p, mhash, c.bits, em);
        if (!c.fits) {
            EXPECT_EQ(rv, static_cast<CK_RV>(CKR_SIGNATURE_LEN_RANGE));
            continue;
        }
        ASSERT_EQ(rv, static_cast<CK_RV>(CKR_OK));
        // 0xBC is the fixed PSS trailer byte.
        EXPECT_EQ(em.back(), 0xBC);
        // When modBits - 1 is a multiple of 8, the encoded message is one byte shorter than the
        // modulus; for 1025 bits it fills 128 of the 129 bytes and the first is 0.
        if (c.bits % 8 == 1) {
            EXPECT_EQ(em[0], 0);
        }
        // The raw private operation on the encoded block is the signature itself.
        const auto sig = private_raw(key, em);
        const auto pub = public_of(key);
        const auto params = crypto::rsa_params::pss(c.p.hash, c.p.mgf1, c.p.salt_length);
        // The signature must verify under the exact hash, generator and salt length it was made
        // with.
        EXPECT_TRUE(pub.verify(params, mhash, sig).value());
        // Another hash, salt length or generator does not verify.
        EXPECT_FALSE(pub.verify(params, hash_of(c.p.hash, "other"), sig).value());
        auto other_salt = params;
        other_salt.salt_length = c.p.salt_length + 1;
        const auto v = pub.verify(other_salt, mhash, sig);
        // A wrong salt length may come back as an error or as false; either counts as not
        // verified.
        EXPECT_FALSE(v.ok() && v.value());
    }
}

TEST(RsaPss, SaltIsFreshRandomBytesAndAGivenSaltIsDeterministic) {
    const pss_params p{digest_alg::sha256, digest_alg::sha256, 32};
    const auto mhash = hash_of(digest_alg::sha256, "m");
    std::vector<uint8_t> a(256), b(256);
    // Without a given salt, each encoding draws a new random salt, so two encodings of the same
    // hash differ.
    ASSERT_EQ(pss_encode(p, mhash, 2048, a), static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(pss_encode(p, mhash, 2048, b), static_cast<CK_RV>(CKR_OK));
    EXPECT_NE(a, b);
    // The salt sits at the end of DB: unmask it and see it is not one repeated byte.
    std::vector<uint8_t> db(a.begin(), a.end() - 33);
    // H is the 32 bytes just before the BC trailer; MGF1 of H XOR-ed over the masked DB unmasks
    // it.
    ASSERT_TRUE(mgf1_xor(digest_alg::sha256, std::span(a).subspan(256 - 33, 32), db));
    const auto salt = std::span(db).last(32);
    // The 01 separator sits just before the 32-byte salt, at 223 - 33 = 190.
    EXPECT_EQ(db[db.size() - 33], 0x01);
    EXPECT_FALSE(std::all_of(salt.begin(), salt.end(), [&](uint8_t v) { return v == salt[0]; }));

    const std::vector<uint8_t> fixed(32, 0x5A);
    // With the salt given, the same hash gives the same encoding twice.
    ASSERT_EQ(pss_encode(p, mhash, fixed, 2048, a), static_cast<CK_RV>(CKR_OK));
    ASSERT_EQ(pss_encode(p, mhash, fixed, 2048, b), static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(a, b);
    // A 31-byte hash is not a SHA-256 digest, so it is refused before encoding.
    EXPECT_EQ(pss_encode(p, std::span(mhash).first(31), fixed, 2048, a),
              static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
}

// ---- ANSI X9.31

TEST(RsaX931, Framing) {
    struct row {
        const char* name;
        size_t k;
        size_t payload;
        CK_RV rv;
        const char* head;  // the bytes before the payload
    };
    // With k = 128, header 6A, payload and trailer CC fill 1 + 126 + 1 bytes; each byte less adds
    // padding: 6B BA for one, 6B BB BA for two. 256 with 33 leaves 220 BB bytes, not checked.
    const row rows[] = {
        {"payload fills the block", 128, 126, CKR_OK, "6a"},
        {"one byte short: no BB at all", 128, 125, CKR_OK, "6bba"},
        {"two bytes short", 128, 124, CKR_OK, "6bbbba"},
        {"hash with id byte", 256, 33, CKR_OK, nullptr},
        {"payload too long", 128, 127, CKR_DATA_INVALID, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> payload(r.payload, 0x42);
        std::vector<uint8_t> em(r.k);
        // 127 bytes need 129 with header and trailer, one more than the block holds, so they are
        // refused.
        ASSERT_EQ(x931_encode(payload, em), r.rv);
        if (r.rv != CKR_OK) continue;
        EXPECT_EQ(em.back(), 0xCC);
        if (r.head) {
            const auto head = hex(r.head);
            EXPECT_TRUE(std::equal(head.begin(), head.end(), em.begin()));
        }
        std::span<const uint8_t> back;
        // The payload comes back as a view of em, between the padding and the trailer.
        ASSERT_EQ(x931_payload(em, back), static_cast<CK_RV>(CKR_OK));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), payload.begin(), payload.end()));
    }
}

TEST(RsaX931, MalformedBlocks) {
    const char* const blocks[] = {
        "6a4242cd",      // trailer not CC
        "6b4242cc",      // 6B without BB and BA
        "6bbbbb42cc",    // BB run without BA
        "6bbbbbbbcc",    // BB run up to the trailer
        "004242cc",      // header neither 6A nor 6B
        "6c4242cc",      //
        "cc",            // too short
    };
    for (const char* b : blocks) {
        SCOPED_TRACE(b);
        std::span<const uint8_t> payload;
        // Each block breaks the framing in some way and is refused with the same result.
        EXPECT_EQ(x931_payload(hex(b), payload), static_cast<CK_RV>(CKR_DATA_INVALID));
    }
}

TEST(RsaX931, SignaturesVerifyWithOpenSsl) {
    // Hash || hash id, framed and run through the raw private operation, is the X9.31
    // signature OpenSSL verifies.
    EVP_PKEY* key = key_of(2048);
    for (digest_alg d : {digest_alg::sha1, digest_alg::sha256, digest_alg::sha384,
                         digest_alg::sha512}) {
        SCOPED_TRACE(static_cast<int>(d));
        // The X9.31 payload is the digest followed by one byte naming the hash.
        auto payload = hash_of(d, "x931");
        const auto h = payload;
        payload.push_back(x931_hash_id(d));
        // 256 bytes for the 2048-bit key.
        std::vector<uint8_t> em(256);
        ASSERT_EQ(x931_encode(payload, em), static_cast<CK_RV>(CKR_OK));
        const auto sig = private_raw(key, em);
        ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        // OpenSSL takes the X9.31 padding only once it knows the digest.
        ASSERT_TRUE(EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), crypto::fetched_md(d)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_X931_PADDING) == 1);
        // The digest alone is passed to the verifier; it checks the hash id byte against the
        // digest type set above.
        EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), h.data(), h.size()), 1);
    }
}

// ---- EME-OAEP

TEST(RsaOaep, DecodesWhatOpenSslEncrypts) {
    using d = digest_alg;
    struct row {
        const char* name;
        size_t bits;
        d hash;
        d mgf1;
        std::string_view label;
        size_t length;
    };
    // The longest message is k - 2*hLen - 2: 256 - 40 - 2 = 214 for SHA-1 at 2048 bits, 128 - 96 -
    // 2 = 30 for SHA-384 at 1024 bits.
    const row rows[] = {
        {"2048 sha256", 2048, d::sha256, d::sha256, "", 32},
        {"2048 sha1", 2048, d::sha1, d::sha1, "", 214},  // the longest message
        {"2048 sha256 label", 2048, d::sha256, d::sha256, "a label", 5},
        {"2048 sha384 mgf1 sha1", 2048, d::sha384, d::sha1, "", 0},
        {"2048 sha512", 2048, d::sha512, d::sha512, "label", 100},
        {"1024 sha384", 1024, d::sha384, d::sha384, "", 30},  // the longest message
        {"1024 sha224", 1024, d::sha224, d::sha224, "", 70},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EVP_PKEY* key = key_of(r.bits);
        const auto pub = public_of(key);
        std::vector<uint8_t> msg(r.length);
        // A byte pattern, not zeros, so a decode that loses or shifts bytes shows.
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
        const auto ct =
            pub.encrypt(crypto::rsa_params::oaep(r.hash, r.mgf1, text(r.label)), msg).value();
        // The raw private operation on the ciphertext leaves the OAEP-encoded block for our
        // decoder.
        const auto em = private_raw(key, ct);
        oaep_params p{r.hash, r.mgf1, {}};
        p.label.assign(r.label.begin(), r.label.end());
        // The room for a message in the block must be at least the length just encrypted.
        EXPECT_EQ(oaep_room(p, r.bits / 8) >= r.length, true);
        std::vector<uint8_t> out;
        ASSERT_EQ(oaep_decode(p, em, out), static_cast<CK_RV>(CKR_OK));
        EXPECT_EQ(out, msg);

        // The same block under another label, hash or generator, or altered: refused.
        auto other = p;
        // Another label changes the label hash the decoder compares against.
        other.label.push_back('!');
        EXPECT_EQ(oaep_decode(other, em, out), static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
        other = p;
        // Whichever generator was used, the other one is tried.
        other.mgf1 = r.mgf1 == d::sha1 ? d::sha256 : d::sha1;
        EXPECT_EQ(oaep_decode(other, em, out), static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
        auto bad = em;
        // An OAEP block must start with a 00 byte.
        bad[0] = 1;
        EXPECT_EQ(oaep_decode(p, bad, out), static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
        bad = em;
        // One flipped bit in the middle damages the masked seed or data and must be caught.
        bad[bad.size() / 2] ^= 0x10;
        EXPECT_EQ(oaep_decode(p, bad, out), static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
    }
}

TEST(RsaOaep, PkcsV15BlockAndShortBlockAreRefused) {
    EVP_PKEY* key = key_of(2048);
    const auto pub = public_of(key);
    // A PKCS#1 v1.5 encryption, opened with the raw private operation, gives a block of the other
    // padding.
    const auto ct = pub.encrypt(crypto::rsa_params::pkcs1(), text("secret")).value();
    const auto em = private_raw(key, ct);
    std::vector<uint8_t> out;
    const oaep_params p;
    EXPECT_EQ(oaep_decode(p, em, out), static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
    // A 65-byte all-zero block is refused.
    EXPECT_EQ(oaep_decode(p, std::vector<uint8_t>(65), out),
              static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
    // SHA-512 leaves no room in a 1024-bit block.
    const oaep_params sha512{digest_alg::sha512, digest_alg::sha512, {}};
    // Two 64-byte SHA-512 hashes and 2 bytes already take 130 bytes, more than the 128 there are,
    // so the room is 0, not a negative size.
    EXPECT_EQ(oaep_room(sha512, 128), 0u);
    EXPECT_EQ(oaep_decode(sha512, std::vector<uint8_t>(128), out),
              static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
    // All zeros: the label hash does not match and no 01 separator.
    EXPECT_EQ(oaep_decode(p, std::vector<uint8_t>(256), out),
              static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
}

// ---- Mechanism parameters

std::vector<uint8_t> bytes_of(const auto& v) {
    // The structure's own bytes, sizeof of them, as a mechanism parameter buffer.
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return {p, p + sizeof v};
}

TEST(RsaParams, PssParametersAreHonouredOrRefused) {
    using d = digest_alg;
    struct row {
        const char* name;
        // The hash a hashing mechanism brings itself; nullopt stands for the mechanism that takes
        // a digest already made.
        std::optional<d> hashed;  // the mechanism's own hash
        bool given;
        CK_RSA_PKCS_PSS_PARAMS p;
        CK_RV rv;
        pss_params want;
    };
    // Without a parameter a hashing mechanism takes its own hash for both roles and a salt of the
    // hash length (48 for SHA-384); a parameter naming another hash is refused, and a mechanism
    // that takes a digest must have a parameter.
    const row rows[] = {
        {"hashed, as given", d::sha256, true, {CKM_SHA256, CKG_MGF1_SHA256, 32}, CKR_OK,
         {d::sha256, d::sha256, 32}},
        {"hashed, other generator and salt", d::sha256, true, {CKM_SHA256, CKG_MGF1_SHA1, 0},
         CKR_OK, {d::sha256, d::sha1, 0}},
        {"hashed, another hash", d::sha256, true, {CKM_SHA384, CKG_MGF1_SHA384, 48},
         CKR_MECHANISM_PARAM_INVALID, {}},
        {"hashed, no parameter", d::sha384, false, {}, CKR_OK, {d::sha384, d::sha384, 48}},
        {"prehashed, sha512", std::nullopt, true, {CKM_SHA512, CKG_MGF1_SHA512, 64}, CKR_OK,
         {d::sha512, d::sha512, 64}},
        {"prehashed, sha224", std::nullopt, true, {CKM_SHA224, CKG_MGF1_SHA224, 28}, CKR_OK,
         {d::sha224, d::sha224, 28}},
        {"prehashed, no parameter", std::nullopt, false, {}, CKR_MECHANISM_PARAM_INVALID, {}},
        {"unknown hash", std::nullopt, true, {CKM_MD5, CKG_MGF1_SHA256, 16},
         CKR_MECHANISM_PARAM_INVALID, {}},
        {"unknown generator", std::nullopt, true, {CKM_SHA256, 9, 32},
         CKR_MECHANISM_PARAM_INVALID, {}},
        {"absurd salt", std::nullopt, true, {CKM_SHA256, CKG_MGF1_SHA256, 100000},
         CKR_MECHANISM_PARAM_INVALID, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        pss_params out;
        const auto bytes = r.given ? bytes_of(r.p) : std::vector<uint8_t>{};
        ASSERT_EQ(read_pss_params(bytes, r.given, r.hashed, out), r.rv);
        if (r.rv != CKR_OK) continue;
        EXPECT_EQ(out.hash, r.want.hash);
        EXPECT_EQ(out.mgf1, r.want.mgf1);
        EXPECT_EQ(out.salt_length, r.want.salt_length);
    }
    pss_params out;
    // One byte short of the structure is refused even with otherwise valid fields.
    auto short_param = bytes_of(rows[0].p);
    short_param.pop_back();
    EXPECT_EQ(read_pss_params(short_param, true, d::sha256, out),
              static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
}

TEST(RsaParams, OaepParametersAreHonouredOrRefused) {
    using d = digest_alg;
    // Static so the pointer kept in the rows stays valid; the five bytes used leave out the NUL.
    static char label[] = "label";
    struct row {
        const char* name;
        bool given;
        CK_RSA_PKCS_OAEP_PARAMS p;
        CK_RV rv;
        d hash;
        d mgf1;
        size_t label_length;
    };
    // Without a parameter SHA-256 is used for both hash and generator with an empty label; source
    // 0 is accepted only when there is no label.
    const row rows[] = {
        {"no parameter", false, {}, CKR_OK, d::sha256, d::sha256, 0},
        {"sha1", true, {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0}, CKR_OK,
         d::sha1, d::sha1, 0},
        {"source 0 and no label", true, {CKM_SHA256, CKG_MGF1_SHA256, 0, nullptr, 0}, CKR_OK,
         d::sha256, d::sha256, 0},
        {"label", true, {CKM_SHA384, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, label, 5}, CKR_OK,
         d::sha384, d::sha1, 5},
        {"label length without label", true,
         {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 5},
         CKR_MECHANISM_PARAM_INVALID, d::sha256, d::sha256, 0},
        {"label with source 0", true, {CKM_SHA256, CKG_MGF1_SHA256, 0, label, 5},
         CKR_MECHANISM_PARAM_INVALID, d::sha256, d::sha256, 0},
        {"unknown source", true, {CKM_SHA256, CKG_MGF1_SHA256, 7, nullptr, 0},
         CKR_MECHANISM_PARAM_INVALID, d::sha256, d::sha256, 0},
        {"unknown hash", true, {CKM_MD5, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0},
         CKR_MECHANISM_PARAM_INVALID, d::sha256, d::sha256, 0},
        {"unknown generator", true, {CKM_SHA256, 0, CKZ_DATA_SPECIFIED, nullptr, 0},
         CKR_MECHANISM_PARAM_INVALID, d::sha256, d::sha256, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        oaep_params out;
        const auto bytes = r.given ? bytes_of(r.p) : std::vector<uint8_t>{};
        ASSERT_EQ(read_oaep_params(bytes, r.given, out), r.rv);
        if (r.rv != CKR_OK) continue;
        EXPECT_EQ(out.hash, r.hash);
        EXPECT_EQ(out.mgf1, r.mgf1);
        EXPECT_EQ(out.label.size(), r.label_length);
    }
    oaep_params out;
    // Zeros of a length other than the parameter structure's are refused.
    EXPECT_EQ(read_oaep_params(std::vector<uint8_t>(24), true, out),
              static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
}

}  // namespace
}  // namespace halvesta::pkcs11::rsa
