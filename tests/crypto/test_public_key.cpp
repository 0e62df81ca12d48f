// Public-key operations: verification against published signatures (the PKCS#1 v1.5
// examples, RFC 6979), and against keys, signatures and decryptions made by OpenSSL directly.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <string_view>

#include "crypto/ossl.h"
#include "crypto/public_key.h"
#include "tests/protocol/hex.h"

namespace halvesta::crypto {
namespace {

using protocol::test::hex;

// Views the characters of `s` as bytes without copying, so the string must outlive the span; every
// caller here passes a literal.
std::span<const uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Unwraps with value(), so a failing digest fails the test instead of yielding an empty digest
// that later checks would misread.
std::vector<uint8_t> sha(digest_alg alg, std::span<const uint8_t> data) {
    return digest(alg, data).value();
}

// PKCS#1 v1.5 signature example 1.1 (1024-bit key, SHA-1).
const char* const ex11_n =
    "a56e4a0e701017589a5187dc7ea841d156f2ec0e36ad52a44dfeb1e61f7ad991d8c51056ffedb162b4c0f283a12a88"
    "a3"
    "94dff526ab7291cbb307ceabfce0b1dfd5cd9508096d5b2b8b6df5d671ef6377c0921cb23c270a70e2598e6ff89d19"
    "f1"
    "05acc2d3f0cb35f29280e1386b6f64c4ef22e1e1f20d0ce8cffb2249bd9a2137";
const char* const ex11_msg =
    "cdc87da223d786df3b45e0bbbc721326d1ee2af806cc315475cc6f0d9c66e1b62371d45ce2392e1ac92844c310102f"
    "15"
    "6a0d8d52c1f4c40ba3aa65095786cb769757a6563ba958fed0bcc984e8b517a3d5f515b23b8a41e74aa867693f90df"
    "b0"
    "61a6e86dfaaee64472c00e5f20945729cbebe77f06ce78e08f4098fba41f9d6193c0317e8b60d4b6084acb42d29e38"
    "08"
    "a3bc372d85e331170fcbf7cc72d0b71c296648b3a4d10f416295d0807aa625cab2744fd9ea8fd223c42537029828bd"
    "16"
    "be02546f130fd2e33b936d2676e08aed1b73318b750a0167d0";
const char* const ex11_sig =
    "6bc3a06656842930a247e30d5864b4d819236ba7c68965862ad7dbc4e24af28e86bb531f03358be5fb74777c6086f8"
    "50"
    "caef893f0d6fcc2d0c91ec013693b4ea00b80cd49aac4ecb5f8911afe539ada4a8f3823d1d13e472d1490547c659c7"
    "61"
    "7f3d24087ddb6f2b72096167fc097cab18e9a458fcb634cdce8ee35894c484d7";

TEST(RsaVerify, Pkcs1Example) {
    // A 1024-bit modulus gives 128-byte signatures, which is why the 127-byte signature below is
    // refused by length.
    auto key = public_key::rsa(hex(ex11_n), hex("010001"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bits(), 1024u);
    EXPECT_EQ(key->signature_size(), 128u);
    const auto digest = sha(digest_alg::sha1, hex(ex11_msg));
    const auto sig = hex(ex11_sig);
    // pkcs1 with a hash takes the bare digest and builds the DigestInfo itself; pkcs1() without
    // one, as below, verifies the caller's bytes as they are.
    const auto sha1 = rsa_params::pkcs1(digest_alg::sha1);
    EXPECT_EQ(key->verify(sha1, digest, sig).value(), true);

    // The caller's own DigestInfo, verified as it is.
    auto info = hex("3021300906052b0e03021a05000414");
    // The 20-byte SHA-1 digest follows the fixed prefix, so this verifies the same encoded message
    // as the call above.
    info.insert(info.end(), digest.begin(), digest.end());
    EXPECT_EQ(key->verify(rsa_params::pkcs1(), info, sig).value(), true);

    auto flipped = sig;
    // Flipping one bit in the middle byte of the 128-byte signature must give false, not an error:
    // a wrong signature is a result, a malformed call is an error.
    flipped[64] ^= 0x01;
    EXPECT_EQ(key->verify(sha1, digest, flipped).value(), false);
    auto other = digest;
    other[0] ^= 0x01;
    EXPECT_EQ(key->verify(sha1, other, sig).value(), false);
    // A SHA-256 digest under SHA-256 parameters is well formed but is not what was signed, so the
    // answer is false.
    EXPECT_EQ(key->verify(rsa_params::pkcs1(digest_alg::sha256),
                          sha(digest_alg::sha256, hex(ex11_msg)), sig)
                  .value(),
              false);
    // These are errors rather than false: 127 bytes is not the signature size, 19 bytes is not
    // SHA-1's 20, OAEP is an encryption padding, and ECDSA does not apply to an RSA key.
    EXPECT_EQ(key->verify(sha1, digest, std::span(sig).first(127)).err(), error::bad_length);
    EXPECT_EQ(key->verify(sha1, std::span(digest).first(19), sig).err(), error::invalid_argument);
    EXPECT_EQ(key->verify(rsa_params::oaep(digest_alg::sha1, digest_alg::sha1), digest, sig).err(),
              error::invalid_argument);
    EXPECT_EQ(key->verify_ecdsa(digest, sig).err(), error::invalid_argument);
}

TEST(EcdsaVerify, Rfc6979P256Examples) {
    const auto point =
        hex("04 60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
            "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    auto key = public_key::ec(curve::p256, point);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->type(), key_type::ec);
    EXPECT_EQ(key->bits(), 256u);
    // The ECDSA signature is r and s as two fixed 32-byte halves, 64 bytes for P-256.
    EXPECT_EQ(key->signature_size(), 64u);
    struct row {
        std::string_view msg;
        const char* rs;
    };
    const row rows[] = {
        {"sample",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test",
         "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.msg);
        const auto digest = sha(digest_alg::sha256, text(r.msg));
        const auto rs = hex(r.rs);
        EXPECT_EQ(key->verify_ecdsa(digest, rs).value(), true);
        // Positions 0, 31, 32 and 63 are the first and last byte of r and of s, so both ends of
        // each half are checked.
        for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
            auto bad = rs;
            bad[at] ^= 0x40;
            EXPECT_EQ(key->verify_ecdsa(digest, bad).value(), false) << at;
        }
        // 63 bytes cannot be split into two 32-byte halves, so this is a length error, not a false
        // result.
        EXPECT_EQ(key->verify_ecdsa(digest, std::span(rs).first(63)).err(), error::bad_length);
    }
    // An all-zero r and s has the right size, so it is answered with false rather than an error.
    EXPECT_EQ(key->verify_ecdsa(sha(digest_alg::sha256, text("sample")), std::vector<uint8_t>(64))
                  .value(),
              false);
    // Encryption needs an RSA key; an EC key refuses it as an invalid argument.
    EXPECT_EQ(key->encrypt(rsa_params::pkcs1(), text("x")).err(), error::invalid_argument);
}

// An RSA key made once, for the operations a published vector does not cover.
EVP_PKEY* rsa_2048() {
    // The function-local static makes the 2048-bit key once per process and every test shares it;
    // the owning pointer frees it at exit.
    static ossl::pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    return key.get();
}

std::vector<uint8_t> number(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(key, name, &raw);
    ossl::bn_ptr v(raw);
    // BN_num_bytes gives the minimal big-endian length, so the result carries no leading zero
    // byte.
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(v.get())));
    BN_bn2bin(v.get(), out.data());
    return out;
}

// Builds the library's key from n and e alone, so the tests pit the library's public side against
// OpenSSL's private side.
public_key rsa_public(EVP_PKEY* key) {
    return std::move(
        public_key::rsa(number(key, OSSL_PKEY_PARAM_RSA_N), number(key, OSSL_PKEY_PARAM_RSA_E))
            .value());
}

std::vector<uint8_t> pss_sign(EVP_PKEY* key, std::span<const uint8_t> digest, int salt) {
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // 256 bytes is the signature size of the 2048-bit key; n comes back as the real length and the
    // vector is trimmed to it.
    std::vector<uint8_t> sig(256);
    size_t n = sig.size();
    // The && chain stops at the first failing step and one EXPECT covers them all; the salt is a
    // length in bytes.
    EXPECT_TRUE(EVP_PKEY_sign_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt) == 1 &&
                EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) == 1);
    sig.resize(n);
    return sig;
}

std::vector<uint8_t> private_decrypt(EVP_PKEY* key, int padding, std::span<const uint8_t> in,
                                     std::span<const uint8_t> label = {}) {
    // Any failure returns an empty vector, which the tests use to show that decrypting without the
    // label fails.
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool ok = EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1;
    if (ok && padding == RSA_PKCS1_OAEP_PADDING) {
        // SHA-256 for both the OAEP hash and MGF1 matches the oaep(sha256, sha256) parameters of
        // the encryptions.
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1;
        // A set0 call hands the buffer to the context, which frees it, hence the OPENSSL_memdup
        // copy instead of the span's memory.
        if (ok && !label.empty())
            ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(),
                                                  OPENSSL_memdup(label.data(), label.size()),
                                                  static_cast<int>(label.size())) == 1;
    }
    std::vector<uint8_t> out(256);
    size_t n = out.size();
    if (!ok || EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
    out.resize(n);
    return out;
}

TEST(RsaVerify, PssWithTheSaltLengthItWasMadeWith) {
    const auto key = rsa_public(rsa_2048());
    const auto digest = sha(digest_alg::sha256, text("a PSS message"));
    const auto sig = pss_sign(rsa_2048(), digest, 32);
    const auto pss = rsa_params::pss(digest_alg::sha256, digest_alg::sha256, 32);
    EXPECT_EQ(key.verify(pss, digest, sig).value(), true);
    // Each copy changes one PSS parameter; any mismatch with how the signature was made, salt 20
    // instead of 32 or MGF1 with SHA-1, must verify false.
    auto other_salt = pss;
    other_salt.salt_length = 20;
    EXPECT_EQ(key.verify(other_salt, digest, sig).value(), false);
    auto other_mgf = pss;
    other_mgf.mgf1 = digest_alg::sha1;
    EXPECT_EQ(key.verify(other_mgf, digest, sig).value(), false);
    auto bad = sig;
    bad.back() ^= 1;
    EXPECT_EQ(key.verify(pss, digest, bad).value(), false);
    // PKCS#1 v1.5 over a PSS signature is a valid question answered false; PSS without a hash
    // cannot be checked at all and is an argument error.
    EXPECT_EQ(key.verify(rsa_params::pkcs1(digest_alg::sha256), digest, sig).value(), false);
    EXPECT_EQ(key.verify(rsa_params::with(rsa_padding::pss, std::nullopt), digest, sig).err(),
              error::invalid_argument);  // no hash
}

TEST(RsaEncrypt, PrivateKeyRecoversEachPadding) {
    const auto key = rsa_public(rsa_2048());
    const auto secret = text("a session key of some length....");
    const auto label = text("label");

    auto p1 = key.encrypt(rsa_params::pkcs1(), secret);
    ASSERT_TRUE(p1);
    // Ciphertext is always the modulus length, 256 bytes for 2048 bits.
    EXPECT_EQ(p1->size(), 256u);
    EXPECT_EQ(private_decrypt(rsa_2048(), RSA_PKCS1_PADDING, *p1),
              std::vector<uint8_t>(secret.begin(), secret.end()));
    auto p1_again = key.encrypt(rsa_params::pkcs1(), secret);
    ASSERT_TRUE(p1_again);
    // PKCS#1 v1.5 encryption pads with random bytes, so two encryptions of the same secret differ.
    EXPECT_NE(*p1, *p1_again) << "random padding";

    const auto oaep = rsa_params::oaep(digest_alg::sha256, digest_alg::sha256, label);
    auto o = key.encrypt(oaep, secret);
    ASSERT_TRUE(o);
    EXPECT_EQ(private_decrypt(rsa_2048(), RSA_PKCS1_OAEP_PADDING, *o, label),
              std::vector<uint8_t>(secret.begin(), secret.end()));
    EXPECT_TRUE(private_decrypt(rsa_2048(), RSA_PKCS1_OAEP_PADDING, *o).empty())
        << "the label is bound";

    auto block = protocol::test::filled(256, 1);
    // The leading zero byte keeps the 256-byte number below the modulus, whose top bit is set for
    // a 2048-bit key; raw RSA needs that.
    block[0] = 0x00;
    auto raw = key.encrypt(rsa_params::raw(), block);
    ASSERT_TRUE(raw);
    EXPECT_EQ(private_decrypt(rsa_2048(), RSA_NO_PADDING, *raw), block);

    // What does not fit.
    EXPECT_TRUE(key.encrypt(rsa_params::pkcs1(), std::vector<uint8_t>(245)));
    EXPECT_EQ(key.encrypt(rsa_params::pkcs1(), std::vector<uint8_t>(246)).err(), error::bad_length);
    // OAEP with SHA-256 takes 2 × 32 + 2 = 66 bytes: 256 - 66 = 190 fits, 191 does not.
    EXPECT_TRUE(key.encrypt(oaep, std::vector<uint8_t>(190)));
    EXPECT_EQ(key.encrypt(oaep, std::vector<uint8_t>(191)).err(), error::bad_length);
    // Raw input must be exactly 256 bytes below the modulus: 255 bytes are short, and 256 bytes of
    // 0xFF are 2^2048 - 1, above any 2048-bit modulus.
    EXPECT_EQ(key.encrypt(rsa_params::raw(), std::vector<uint8_t>(255)).err(), error::bad_length);
    EXPECT_EQ(key.encrypt(rsa_params::raw(), std::vector<uint8_t>(256, 0xFF)).err(),
              error::bad_length);
    // PSS is a signature padding and OAEP needs a hash, so both are refused before any encryption.
    EXPECT_EQ(key.encrypt(rsa_params::pss(digest_alg::sha256, digest_alg::sha256, 0), secret).err(),
              error::invalid_argument);
    EXPECT_EQ(key.encrypt(rsa_params::with(rsa_padding::oaep, std::nullopt), secret).err(),
              error::invalid_argument);  // no hash
}

std::vector<uint8_t> spki_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates the DER itself when given a null pointer; a negative length on failure
    // becomes an empty vector through max.
    const int len = i2d_PUBKEY(key, &der);
    std::vector<uint8_t> out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    return out;
}

TEST(PublicKey, FromSubjectPublicKeyInfo) {
    auto rsa = public_key::from_spki(spki_of(rsa_2048()));
    ASSERT_TRUE(rsa);
    EXPECT_EQ(rsa->type(), key_type::rsa);
    EXPECT_EQ(rsa->bits(), 2048u);
    const auto digest = sha(digest_alg::sha256, text("spki"));
    EXPECT_EQ(rsa->verify(rsa_params::pss(digest_alg::sha256, digest_alg::sha256, 32), digest,
                          pss_sign(rsa_2048(), digest, 32))
                  .value(),
              true);

    ossl::pkey_ptr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    auto ec = public_key::from_spki(spki_of(p384.get()));
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec->ec_curve(), curve::p384);
    // P-384 gives two 48-byte halves, 96 bytes.
    EXPECT_EQ(ec->signature_size(), 96u);

    ossl::pkey_ptr k1(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
    // secp256k1 and Ed25519 are well-formed SPKI of curves and algorithms the library does not
    // take, so they are unsupported rather than bad keys.
    EXPECT_EQ(public_key::from_spki(spki_of(k1.get())).err(), error::unsupported);
    ossl::pkey_ptr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    EXPECT_EQ(public_key::from_spki(spki_of(ed.get())).err(), error::unsupported);

    // One trailing byte after a valid SPKI, empty input and a short DER that is no SPKI are all
    // bad keys.
    auto trailing = spki_of(rsa_2048());
    trailing.push_back(0);
    EXPECT_EQ(public_key::from_spki(trailing).err(), error::bad_key);
    EXPECT_EQ(public_key::from_spki({}).err(), error::bad_key);
    EXPECT_EQ(public_key::from_spki(hex("3003020101")).err(), error::bad_key);
}

TEST(PublicKey, RefusesRsaNumbersThatAreNoKey) {
    const auto n = hex(ex11_n);
    auto even = n;
    // Clearing the low bit makes the modulus even, which no RSA modulus is.
    even.back() &= 0xFE;
    EXPECT_EQ(public_key::rsa(even, hex("010001")).err(), error::bad_key);
    // An exponent of 1 and the even exponent 65536, bytes 010000, are refused too.
    EXPECT_EQ(public_key::rsa(n, hex("01")).err(), error::bad_key);
    EXPECT_EQ(public_key::rsa(n, hex("010000")).err(), error::bad_key);
    EXPECT_EQ(public_key::rsa({}, hex("010001")).err(), error::bad_key);
    // Leading zero bytes on n and e are accepted and do not count toward the size: the key stays
    // 1024 bits and e stays 65537.
    auto padded = hex("0000");
    padded.insert(padded.end(), n.begin(), n.end());
    auto key = public_key::rsa(padded, hex("00010001"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bits(), 1024u);
}

}  // namespace
}  // namespace halvesta::crypto
