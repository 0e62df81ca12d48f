// RSA with keys on the token, through the module's functions on an in-process token: every
// signature mechanism checked by OpenSSL, decryption of what OpenSSL encrypted, and the edge
// cases callers meet (length queries and short buffers, C_Sign after C_SignUpdate refused,
// DigestInfo recognition, X9.31 framing, key sizes, PSS and OAEP parameters, bad padding, wrong key
// types, a token pulled mid-operation, the container and CKA_ID of a generated pair).
#include "crypto/public_key.h"
#include "pkcs11/objects/attributes.h"
#include "pkcs11/objects/object.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/ops/operations.h"
#include "pkcs11/ops/rsa/rsa_encoding.h"
#include "pkcs11/ops/update_ops.h"
#include "tests/pkcs11/card_bench.h"

#include <gtest/gtest.h>

#include <regex>

namespace halvesta::pkcs11::test {
namespace {

using crypto::digest_alg;
using crypto::rsa_params;
using bytes = std::vector<uint8_t>;

const std::string so_pin = "so-secret-1";
const std::string user_pin = "user-pin-1";

bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}
bytes sha(digest_alg d, const bytes& data) {
    return crypto::digest(d, data).value();
}

class RsaOps : public card_bench {
protected:
    void SetUp() override {
        plug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
        initialise(0, so_pin, user_pin);
        rw = open(0, true);
        ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    }

    struct pair {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
    };
    // A pair made once per size for the whole suite would outlive the token; each test makes
    // its own (1024 bits unless it needs 2048).
    pair generate(CK_ULONG bits = 1024, std::vector<CK_ATTRIBUTE> pub_extra = {},
                  std::vector<CK_ATTRIBUTE> priv_extra = {}, CK_RV want = CKR_OK) {
        static CK_BBOOL yes = CK_TRUE;
        static CK_ULONG size;
        size = bits;
        std::vector<CK_ATTRIBUTE> pub_t = {{CKA_MODULUS_BITS, &size, sizeof size},
                                           {CKA_TOKEN, &yes, 1},
                                           {CKA_VERIFY, &yes, 1},
                                           {CKA_ENCRYPT, &yes, 1},
                                           {CKA_WRAP, &yes, 1}};
        pub_t.insert(pub_t.end(), pub_extra.begin(), pub_extra.end());
        std::vector<CK_ATTRIBUTE> priv_t = {{CKA_TOKEN, &yes, 1},
                                            {CKA_SIGN, &yes, 1},
                                            {CKA_DECRYPT, &yes, 1},
                                            {CKA_UNWRAP, &yes, 1}};
        priv_t.insert(priv_t.end(), priv_extra.begin(), priv_extra.end());
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        pair out;
        EXPECT_EQ(generate_key_pair(session(rw), &m, pub_t.data(),
                                    static_cast<CK_ULONG>(pub_t.size()), priv_t.data(),
                                    static_cast<CK_ULONG>(priv_t.size()), &out.pub, &out.priv),
                  want);
        return out;
    }
    pkcs11_object* object(CK_OBJECT_HANDLE h) { return objects_of(token(0)).list().find(h); }
    crypto::public_key public_of(CK_OBJECT_HANDLE h) {
        const auto& a = object(h)->attributes();
        return std::move(
            crypto::public_key::rsa(a.bytes(CKA_MODULUS), a.bytes(CKA_PUBLIC_EXPONENT)).value());
    }

    CK_RV sign_init_with(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, void* param = nullptr,
                         CK_ULONG param_len = 0) {
        CK_MECHANISM m{type, param, param_len};
        return sign_init(session(rw), &m, key);
    }
    CK_RV sign_all(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, bytes data, bytes& sig,
                   void* param = nullptr, CK_ULONG param_len = 0) {
        if (CK_RV rv = sign_init_with(type, key, param, param_len); rv != CKR_OK) return rv;
        sig.assign(512, 0);
        CK_ULONG len = sig.size();
        const CK_RV rv = sign(session(rw), data.data(), data.size(), sig.data(), &len);
        sig.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    CK_RV verify_all(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, bytes data, bytes sig,
                     void* param = nullptr, CK_ULONG param_len = 0) {
        CK_MECHANISM m{type, param, param_len};
        if (CK_RV rv = verify_init(session(rw), &m, key); rv != CKR_OK) return rv;
        return verify(session(rw), data.data(), data.size(), sig.data(), sig.size());
    }
    CK_RV decrypt_all(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, bytes in, bytes& out,
                      void* param = nullptr, CK_ULONG param_len = 0) {
        CK_MECHANISM m{type, param, param_len};
        if (CK_RV rv = decrypt_init(session(rw), &m, key); rv != CKR_OK) return rv;
        out.assign(512, 0);
        CK_ULONG len = out.size();
        const CK_RV rv = decrypt(session(rw), in.data(), in.size(), out.data(), &len);
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    bool active(op_slot slot) { return session(rw).session->active(slot) != nullptr; }

    CK_SESSION_HANDLE rw = 0;
};

// ---- Every signature mechanism, checked by OpenSSL

struct mech_row {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    std::optional<digest_alg> hash;  // the digest the module computes
    rsa_params check;                // how OpenSSL verifies
};

TEST_F(RsaOps, EverySignatureMechanismVerifiesWithOpenSsl) {
    using d = digest_alg;
    const std::vector<mech_row> rows = {
        {"MD5", CKM_MD5_RSA_PKCS, d::md5, rsa_params::pkcs1(d::md5)},
        {"SHA-1", CKM_SHA1_RSA_PKCS, d::sha1, rsa_params::pkcs1(d::sha1)},
        {"SHA-224", CKM_SHA224_RSA_PKCS, d::sha224, rsa_params::pkcs1(d::sha224)},
        {"SHA-256", CKM_SHA256_RSA_PKCS, d::sha256, rsa_params::pkcs1(d::sha256)},
        {"SHA-384", CKM_SHA384_RSA_PKCS, d::sha384, rsa_params::pkcs1(d::sha384)},
        {"SHA-512", CKM_SHA512_RSA_PKCS, d::sha512, rsa_params::pkcs1(d::sha512)},
        {"PSS SHA-1", CKM_SHA1_RSA_PKCS_PSS, d::sha1, rsa_params::pss(d::sha1, d::sha1, 20)},
        {"PSS SHA-224", CKM_SHA224_RSA_PKCS_PSS, d::sha224,
         rsa_params::pss(d::sha224, d::sha224, 28)},
        {"PSS SHA-256", CKM_SHA256_RSA_PKCS_PSS, d::sha256,
         rsa_params::pss(d::sha256, d::sha256, 32)},
        {"PSS SHA-384", CKM_SHA384_RSA_PKCS_PSS, d::sha384,
         rsa_params::pss(d::sha384, d::sha384, 48)},
        {"PSS SHA-512", CKM_SHA512_RSA_PKCS_PSS, d::sha512,
         rsa_params::pss(d::sha512, d::sha512, 64)},
    };
    const pair k = generate(2048);
    const auto pub = public_of(k.pub);
    const bytes data = text("the quick brown fox jumps over the lazy dog");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        bytes sig;
        ASSERT_EQ(sign_all(r.mechanism, k.priv, data, sig), CKR_OK);
        ASSERT_EQ(sig.size(), 256u);
        EXPECT_TRUE(pub.verify(r.check, sha(*r.hash, data), sig).value());
        EXPECT_EQ(verify_all(r.mechanism, k.pub, data, sig), CKR_OK);
        sig[100] ^= 0x01;
        EXPECT_EQ(verify_all(r.mechanism, k.pub, data, sig), CKR_SIGNATURE_INVALID);
        sig.pop_back();
        EXPECT_EQ(verify_all(r.mechanism, k.pub, data, sig), CKR_SIGNATURE_LEN_RANGE);
    }
}

// ---- CKM_RSA_PKCS: DigestInfo recognition, plain data, the 256-byte limit

TEST_F(RsaOps, RsaPkcsSignsDigestInfoAndPlainData) {
    const pair k = generate();
    const auto pub = public_of(k.pub);
    const bytes data = text("message");
    for (digest_alg d : {digest_alg::sha1, digest_alg::md5, digest_alg::sha256,
                         digest_alg::sha384, digest_alg::sha512}) {
        SCOPED_TRACE(static_cast<int>(d));
        const bytes hash = sha(d, data);
        const auto prefix = rsa::digest_info_prefix(d);
        bytes info(prefix.begin(), prefix.end());
        info.insert(info.end(), hash.begin(), hash.end());
        bytes sig;  // the SHA-512 DigestInfo (83 bytes) fits k - 11 = 117
        ASSERT_EQ(sign_all(CKM_RSA_PKCS, k.priv, info, sig), CKR_OK);
        EXPECT_TRUE(pub.verify(rsa_params::pkcs1(d), hash, sig).value());
        // The module verifies CKM_RSA_PKCS against the whole DigestInfo.
        EXPECT_EQ(verify_all(CKM_RSA_PKCS, k.pub, info, sig), CKR_OK);
        EXPECT_EQ(verify_all(CKM_RSA_PKCS, k.pub, hash, sig), CKR_SIGNATURE_INVALID);
    }
    // 19 arbitrary bytes are padded as they are.
    const bytes plain(19, 0x30);
    bytes sig;
    ASSERT_EQ(sign_all(CKM_RSA_PKCS, k.priv, plain, sig), CKR_OK);
    EXPECT_TRUE(pub.verify(rsa_params::pkcs1(), plain, sig).value());
    // More than 256 bytes: refused at the update that passes the limit, which ends the
    // signature, and by C_Sign.
    ASSERT_EQ(sign_init_with(CKM_RSA_PKCS, k.priv), CKR_OK);
    bytes big(257, 1);
    EXPECT_EQ(sign_update(session(rw), big.data(), big.size()), CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(active(op_slot::signature));
    CK_ULONG len = 0;
    EXPECT_EQ(sign_final(session(rw), nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
    // Empty input is refused by the final.
    ASSERT_EQ(sign_init_with(CKM_RSA_PKCS, k.priv), CKR_OK);
    bytes out(128);
    len = out.size();
    EXPECT_EQ(sign_final(session(rw), out.data(), &len), CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(active(op_slot::signature));
    EXPECT_EQ(sign_all(CKM_RSA_PKCS, k.priv, big, sig), CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(active(op_slot::signature));
    // 118 bytes: above k - 11.
    EXPECT_EQ(sign_all(CKM_RSA_PKCS, k.priv, bytes(118, 1), sig), CKR_DATA_LEN_RANGE);
}

// ---- Length queries, short buffers, finals

TEST_F(RsaOps, LengthQueriesAndShortBuffersKeepTheOperation) {
    const pair k = generate();
    bytes data = text("data");
    ASSERT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS, k.priv), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(sign(session(rw), data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    EXPECT_TRUE(active(op_slot::signature));
    bytes sig(127);
    len = sig.size();
    EXPECT_EQ(sign(session(rw), data.data(), data.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    EXPECT_TRUE(active(op_slot::signature));
    sig.resize(128);
    EXPECT_EQ(sign(session(rw), data.data(), data.size(), sig.data(), &len), CKR_OK);
    EXPECT_FALSE(active(op_slot::signature));
    EXPECT_EQ(verify_all(CKM_SHA256_RSA_PKCS, k.pub, data, sig), CKR_OK);

    // Multi-part: the length query of the final leaves the digest running.
    ASSERT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS, k.priv), CKR_OK);
    ASSERT_EQ(sign_update(session(rw), data.data(), data.size()), CKR_OK);
    EXPECT_EQ(sign_final(session(rw), nullptr, &len), CKR_OK);
    EXPECT_TRUE(active(op_slot::signature));
    EXPECT_EQ(sign_final(session(rw), sig.data(), &len), CKR_OK);
    EXPECT_FALSE(active(op_slot::signature));
    EXPECT_EQ(verify_all(CKM_SHA256_RSA_PKCS, k.pub, data, sig), CKR_OK);

    // Decryption: a buffer too small for the plaintext gives its exact length and keeps the
    // operation; the next call hands it over.
    const bytes secret = text("sixteen byte key");
    const auto ct = public_of(k.pub).encrypt(rsa_params::pkcs1(), secret).value();
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(decrypt_init(session(rw), &m, k.priv), CKR_OK);
    bytes out(8);
    len = 0;
    EXPECT_EQ(decrypt(session(rw), const_cast<uint8_t*>(ct.data()), ct.size(), nullptr, &len),
              CKR_OK);
    EXPECT_EQ(len, 128u);
    len = out.size();
    EXPECT_EQ(decrypt(session(rw), const_cast<uint8_t*>(ct.data()), ct.size(), out.data(), &len),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, secret.size());
    EXPECT_TRUE(active(op_slot::cipher));
    out.resize(len);
    EXPECT_EQ(decrypt(session(rw), const_cast<uint8_t*>(ct.data()), ct.size(), out.data(), &len),
              CKR_OK);
    EXPECT_EQ(out, secret);
    EXPECT_FALSE(active(op_slot::cipher));
}

// C_Sign after C_SignUpdate is refused and ends the signature: the updates' data is never
// dropped silently.
TEST_F(RsaOps, SignAfterSignUpdateIsRefusedAndEnds) {
    const pair k = generate();
    const bytes first = text("first"), second = text("second");
    ASSERT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS, k.priv), CKR_OK);
    ASSERT_EQ(sign_update(session(rw), const_cast<uint8_t*>(first.data()), first.size()), CKR_OK);
    bytes sig(128);
    CK_ULONG len = sig.size();
    EXPECT_EQ(
        sign(session(rw), const_cast<uint8_t*>(second.data()), second.size(), sig.data(), &len),
        CKR_OPERATION_ACTIVE);
    EXPECT_FALSE(active(op_slot::signature));
    ASSERT_EQ(sign_all(CKM_SHA256_RSA_PKCS, k.priv, second, sig), CKR_OK);
    EXPECT_EQ(verify_all(CKM_SHA256_RSA_PKCS, k.pub, second, sig), CKR_OK);
}

// ---- X9.31 framing and raw blocks

TEST_F(RsaOps, X931AndRawBlocks) {
    const pair k = generate();
    const auto pub = public_of(k.pub);
    // A payload of k - 2 bytes: 6A P CC.
    bytes payload(126, 0x42);
    bytes sig;
    ASSERT_EQ(sign_all(CKM_RSA_X9_31, k.priv, payload, sig), CKR_OK);
    const auto opened = pub.encrypt(rsa_params::raw(), sig).value();
    EXPECT_EQ(opened.front(), 0x6A);
    EXPECT_EQ(opened.back(), 0xCC);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), opened.begin() + 1));
    EXPECT_EQ(verify_all(CKM_RSA_X9_31, k.pub, payload, sig), CKR_OK);
    payload[0] ^= 1;
    EXPECT_EQ(verify_all(CKM_RSA_X9_31, k.pub, payload, sig), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(sign_all(CKM_RSA_X9_31, k.priv, bytes(127, 1), sig), CKR_DATA_INVALID);
    // With SHA-1: hash and 0x33.
    const bytes data = text("x9.31");
    ASSERT_EQ(sign_all(CKM_SHA1_RSA_X9_31, k.priv, data, sig), CKR_OK);
    const auto block = pub.encrypt(rsa_params::raw(), sig).value();
    bytes tail = sha(digest_alg::sha1, data);
    tail.push_back(0x33);
    tail.push_back(0xCC);
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), block.rbegin()));
    EXPECT_EQ(verify_all(CKM_SHA1_RSA_X9_31, k.pub, data, sig), CKR_OK);

    // CKM_RSA_X_509: a block below the modulus and back; shorter input is padded with zeros.
    bytes raw(128, 0x11);
    raw[0] = 0;
    ASSERT_EQ(sign_all(CKM_RSA_X_509, k.priv, raw, sig), CKR_OK);
    EXPECT_EQ(pub.encrypt(rsa_params::raw(), sig).value(), raw);
    EXPECT_EQ(verify_all(CKM_RSA_X_509, k.pub, raw, sig), CKR_OK);
    const bytes short_raw(raw.begin() + 1, raw.end());
    EXPECT_EQ(verify_all(CKM_RSA_X_509, k.pub, short_raw, sig), CKR_OK);
    EXPECT_EQ(sign_all(CKM_RSA_X_509, k.priv, bytes(129, 0), sig), CKR_DATA_LEN_RANGE);
}

// ---- PSS and OAEP parameters honoured or refused

TEST_F(RsaOps, PssParameters) {
    const pair k = generate();
    const auto pub = public_of(k.pub);
    const bytes data = text("tls 1.3 signs a hash");
    // SHA-512 with its own salt length does not fit a 1024-bit key; a salt of 32 does.
    EXPECT_EQ(sign_init_with(CKM_SHA512_RSA_PKCS_PSS, k.priv), CKR_SIGNATURE_LEN_RANGE);
    CK_RSA_PKCS_PSS_PARAMS p{CKM_SHA512, CKG_MGF1_SHA512, 32};
    bytes sig;
    ASSERT_EQ(sign_all(CKM_SHA512_RSA_PKCS_PSS, k.priv, data, sig, &p, sizeof p), CKR_OK);
    EXPECT_TRUE(pub.verify(rsa_params::pss(digest_alg::sha512, digest_alg::sha512, 32),
                           sha(digest_alg::sha512, data), sig)
                    .value());
    EXPECT_EQ(verify_all(CKM_SHA512_RSA_PKCS_PSS, k.pub, data, sig, &p, sizeof p), CKR_OK);
    // Verification checks the salt length the caller names.
    CK_RSA_PKCS_PSS_PARAMS other_salt{CKM_SHA512, CKG_MGF1_SHA512, 31};
    EXPECT_EQ(verify_all(CKM_SHA512_RSA_PKCS_PSS, k.pub, data, sig, &other_salt,
                         sizeof other_salt),
              CKR_SIGNATURE_INVALID);

    // CKM_RSA_PKCS_PSS on a hash the caller made, with a generator of another hash.
    const bytes hash = sha(digest_alg::sha256, data);
    CK_RSA_PKCS_PSS_PARAMS pre{CKM_SHA256, CKG_MGF1_SHA1, 0};
    ASSERT_EQ(sign_all(CKM_RSA_PKCS_PSS, k.priv, hash, sig, &pre, sizeof pre), CKR_OK);
    EXPECT_TRUE(
        pub.verify(rsa_params::pss(digest_alg::sha256, digest_alg::sha1, 0), hash, sig).value());
    EXPECT_EQ(verify_all(CKM_RSA_PKCS_PSS, k.pub, hash, sig, &pre, sizeof pre), CKR_OK);
    // A hash of the wrong length.
    EXPECT_EQ(sign_all(CKM_RSA_PKCS_PSS, k.priv, bytes(31, 1), sig, &pre, sizeof pre),
              CKR_DATA_LEN_RANGE);

    // Refused at init: no parameter for CKM_RSA_PKCS_PSS, a hash other than the mechanism's,
    // a parameter of the wrong size, an unknown generator.
    EXPECT_EQ(sign_init_with(CKM_RSA_PKCS_PSS, k.priv), CKR_MECHANISM_PARAM_INVALID);
    CK_RSA_PKCS_PSS_PARAMS mismatch{CKM_SHA384, CKG_MGF1_SHA384, 48};
    EXPECT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS_PSS, k.priv, &mismatch, sizeof mismatch),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS_PSS, k.priv, &p, sizeof p - 1),
              CKR_MECHANISM_PARAM_INVALID);
    CK_RSA_PKCS_PSS_PARAMS no_mgf{CKM_SHA256, 0x99, 32};
    EXPECT_EQ(sign_init_with(CKM_RSA_PKCS_PSS, k.priv, &no_mgf, sizeof no_mgf),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_FALSE(active(op_slot::signature));
}

TEST_F(RsaOps, OaepParametersAndBadPadding) {
    const pair k = generate();
    const auto pub = public_of(k.pub);
    const bytes secret = text("a session key of 32 bytes here..");
    static char label[] = "context";
    CK_RSA_PKCS_OAEP_PARAMS p{CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, label, 7};
    const bytes lab(label, label + 7);

    // OpenSSL encrypts, the module decrypts; and the module's own encryption.
    auto ct = pub.encrypt(rsa_params::oaep(digest_alg::sha256, digest_alg::sha1, lab), secret)
                  .value();
    bytes out;
    ASSERT_EQ(decrypt_all(CKM_RSA_PKCS_OAEP, k.priv, ct, out, &p, sizeof p), CKR_OK);
    EXPECT_EQ(out, secret);
    CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &p, sizeof p};
    ASSERT_EQ(encrypt_init(session(rw), &m, k.pub), CKR_OK);
    bytes mine(128);
    CK_ULONG len = mine.size();
    ASSERT_EQ(encrypt(session(rw), const_cast<uint8_t*>(secret.data()), secret.size(),
                      mine.data(), &len),
              CKR_OK);
    ASSERT_EQ(decrypt_all(CKM_RSA_PKCS_OAEP, k.priv, mine, out, &p, sizeof p), CKR_OK);
    EXPECT_EQ(out, secret);

    // Another label, or PKCS #1 v1.5 for an OAEP block: the padding does not open.
    CK_RSA_PKCS_OAEP_PARAMS other{CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    EXPECT_EQ(decrypt_all(CKM_RSA_PKCS_OAEP, k.priv, ct, out, &other, sizeof other),
              CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(decrypt_all(CKM_RSA_PKCS, k.priv, ct, out), CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_FALSE(active(op_slot::cipher));
    // A PKCS #1 v1.5 block opens with CKM_RSA_PKCS only.
    ct = pub.encrypt(rsa_params::pkcs1(), secret).value();
    EXPECT_EQ(decrypt_all(CKM_RSA_PKCS_OAEP, k.priv, ct, out, &p, sizeof p),
              CKR_ENCRYPTED_DATA_INVALID);
    ASSERT_EQ(decrypt_all(CKM_RSA_PKCS, k.priv, ct, out), CKR_OK);
    EXPECT_EQ(out, secret);
    EXPECT_EQ(decrypt_all(CKM_RSA_PKCS, k.priv, bytes(ct.begin() + 1, ct.end()), out),
              CKR_DATA_LEN_RANGE);

    // Refused at init: a parameter of another size, an unknown hash, SHA-512 in 1024 bits.
    CK_MECHANISM bad{CKM_RSA_PKCS_OAEP, &p, sizeof p - 1};
    EXPECT_EQ(decrypt_init(session(rw), &bad, k.priv), CKR_MECHANISM_PARAM_INVALID);
    CK_RSA_PKCS_OAEP_PARAMS md5{CKM_MD5, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    bad = {CKM_RSA_PKCS_OAEP, &md5, sizeof md5};
    EXPECT_EQ(encrypt_init(session(rw), &bad, k.pub), CKR_MECHANISM_PARAM_INVALID);
    CK_RSA_PKCS_OAEP_PARAMS big{CKM_SHA512, CKG_MGF1_SHA512, CKZ_DATA_SPECIFIED, nullptr, 0};
    bad = {CKM_RSA_PKCS_OAEP, &big, sizeof big};
    EXPECT_EQ(encrypt_init(session(rw), &bad, k.pub), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_FALSE(active(op_slot::cipher));
}

// ---- Keys: sizes, classes, types

TEST_F(RsaOps, KeySizeClassAndType) {
    const pair k = generate();
    // A key whose size is neither 1024 nor 2048 bits is refused by every operation.
    object(k.priv)->attributes().set_ulong(CKA_MODULUS_BITS, 1536);
    object(k.pub)->attributes().set_ulong(CKA_MODULUS_BITS, 1536);
    EXPECT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS, k.priv), CKR_KEY_SIZE_RANGE);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(encrypt_init(session(rw), &m, k.pub), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(decrypt_init(session(rw), &m, k.priv), CKR_KEY_SIZE_RANGE);
    CK_MECHANISM x509{CKM_RSA_X_509, nullptr, 0};
    EXPECT_EQ(verify_init(session(rw), &x509, k.pub), CKR_KEY_SIZE_RANGE);
    object(k.priv)->attributes().set_ulong(CKA_MODULUS_BITS, 1024);
    object(k.pub)->attributes().set_ulong(CKA_MODULUS_BITS, 1024);

    // A public key where a private one belongs, and the reverse, whatever their flags say.
    object(k.pub)->attributes().set_bool(CKA_SIGN, true);
    object(k.priv)->attributes().set_bool(CKA_VERIFY, true);
    EXPECT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS, k.pub), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(verify_init(session(rw), &sha, k.priv), CKR_KEY_TYPE_INCONSISTENT);

    // A key of another type: CKR_KEY_TYPE_INCONSISTENT, the key left as it was.
    object(k.priv)->attributes().set_ulong(CKA_KEY_TYPE, CKK_EC);
    EXPECT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS, k.priv), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(object(k.priv)->attributes().ulong_value(CKA_KEY_TYPE), CKK_EC);

    // Sizes of a generation: 1536 bits refused, none given is 1024.
    generate(1536, {}, {}, CKR_KEY_SIZE_RANGE);
}

// ---- Generation: container name and CKA_ID

TEST_F(RsaOps, GeneratedPairSharesContainerAndId) {
    const pair k = generate();
    const auto name = [&](CK_OBJECT_HANDLE h) {
        const auto v = object(h)->attributes().bytes(CKA_CONTAINER_NAME);
        return std::string(v.begin(), v.end());
    };
    const auto id = [&](CK_OBJECT_HANDLE h) {
        const auto v = object(h)->attributes().bytes(CKA_ID);
        return std::string(v.begin(), v.end());
    };
    EXPECT_TRUE(std::regex_match(name(k.pub), std::regex("cont_[0-9a-f]{20}"))) << name(k.pub);
    EXPECT_EQ(name(k.pub), name(k.priv));
    EXPECT_TRUE(std::regex_match(id(k.pub), std::regex("[0-9a-f]{32}"))) << id(k.pub);
    EXPECT_EQ(id(k.pub), id(k.priv));
    EXPECT_EQ(object(k.pub)->attributes().ulong_value(CKA_MODULUS_BITS), 1024u);
    EXPECT_EQ(object(k.pub)->attributes().bytes(CKA_MODULUS).size(), 128u);
    const pair other = generate();
    EXPECT_NE(name(other.pub), name(k.pub));
    EXPECT_NE(id(other.pub), id(k.pub));
    // The first pair keeps its handles after the second was made, and still works.
    ASSERT_NE(object(k.priv), nullptr);
    bytes sig;
    EXPECT_EQ(sign_all(CKM_SHA256_RSA_PKCS, k.priv, text("still here"), sig), CKR_OK);
    EXPECT_EQ(verify_all(CKM_SHA256_RSA_PKCS, k.pub, text("still here"), sig), CKR_OK);
}

// ---- Wrapping a secret key with the public key, unwrapping it on the token

TEST_F(RsaOps, WrapAndUnwrapSecretKey) {
    const pair k = generate();
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_KEY_TYPE aes = CKK_AES;
    bytes value(32);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 3 + 1);
    CK_ATTRIBUTE secret_t[] = {{CKA_KEY_TYPE, &aes, sizeof aes},
                               {CKA_VALUE, value.data(), value.size()},
                               {CKA_EXTRACTABLE, &yes, 1},
                               {CKA_TOKEN, &no, 1}};
    pkcs11_object* secret = nullptr;
    ASSERT_EQ(objects_of(token(0)).add(pkcs11_object::create(CKO_SECRET_KEY, secret_t, rw),
                                       &secret),
              CKR_OK);
    static char label[] = "wrap";
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, 4};
    struct row {
        const char* name;
        CK_MECHANISM m;
    };
    const row rows[] = {{"PKCS #1 v1.5", {CKM_RSA_PKCS, nullptr, 0}},
                        {"OAEP", {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CK_MECHANISM m = r.m;
        bytes wrapped(128);
        CK_ULONG len = 0;
        ASSERT_EQ(wrap_key(session(rw), &m, k.pub, secret->handle(), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, 128u);
        ASSERT_EQ(wrap_key(session(rw), &m, k.pub, secret->handle(), wrapped.data(), &len),
                  CKR_OK);
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_ATTRIBUTE new_t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_KEY_TYPE, &aes, sizeof aes},
                                {CKA_TOKEN, &no, 1}};
        CK_OBJECT_HANDLE unwrapped = 0;
        ASSERT_EQ(unwrap_key(session(rw), &m, k.priv, wrapped.data(), len, new_t, 3, &unwrapped),
                  CKR_OK);
        const auto got = object(unwrapped)->attributes().bytes(CKA_VALUE);
        EXPECT_EQ(bytes(got.begin(), got.end()), value);
        wrapped[5] ^= 1;
        EXPECT_EQ(unwrap_key(session(rw), &m, k.priv, wrapped.data(), len, new_t, 3, &unwrapped),
                  CKR_WRAPPED_KEY_INVALID);
    }
}

// ---- A token pulled in the middle of an operation

TEST_F(RsaOps, PulledTokenMidOperation) {
    const pair k = generate();
    ASSERT_EQ(sign_init_with(CKM_SHA256_RSA_PKCS, k.priv), CKR_OK);
    CK_BYTE data[10] = {};
    ASSERT_EQ(sign_update(session(rw), data, sizeof data), CKR_OK);
    resolved r = session(rw);
    unplug(reader0);
    bytes sig(128);
    CK_ULONG len = sig.size();
    EXPECT_EQ(sign_final(r, sig.data(), &len), CKR_DEVICE_REMOVED);
    EXPECT_EQ(r.session->active(op_slot::signature), nullptr);
}

}  // namespace
}  // namespace halvesta::pkcs11::test
