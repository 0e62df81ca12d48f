// Key pairs and session keys, checked against OpenSSL.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "protocol/bytes.h"
#include "protocol/crypto.h"
#include "protocol/key_blob.h"
#include "tests/token/card_fixture.h"
#include "token/crypto/asym_key.h"

namespace halvesta::token::testing {
namespace {

using protocol::command_id;

// Hashes the input into a fixed 32-byte buffer. The length that EVP_Digest writes back is not
// checked, so callers always get 32 bytes.
std::vector<uint8_t> sha256(std::span<const uint8_t> in) {
    std::vector<uint8_t> md(32);
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

// The exported public key as an OpenSSL key (through the shared blob codec).
crypto::public_key exported(host& h, uint16_t fid) {
    // Asks the card for the public half stored in file fid, with p1 = 1. The reply opens with a
    // 4-byte big-endian algorithm id. Bytes 4 and 5 are skipped, and the key blob is decoded from
    // offset 6 in the shared wire order.
    protocol::byte_builder b;
    b.u16be(fid);
    const auto r = h.send(command_id::asym_export_pub, b.take(), {.p1 = 1});
    EXPECT_EQ(r.sw, 0x9000);
    const uint32_t alg = (uint32_t{r.data.at(0)} << 24) | (uint32_t{r.data[1]} << 16) |
                         (uint32_t{r.data[2]} << 8) | r.data[3];
    auto pub = crypto::public_key::from_blob(alg, std::span(r.data).subspan(6),
                                             protocol::key_size_order::wire);
    EXPECT_TRUE(pub.ok());
    return std::move(*pub);
}

// Checks a signature over a digest that is already hashed. The caller hashes, and this function
// only tells OpenSSL which digest was used. It returns true only when EVP_PKEY_verify reports
// exactly 1.
bool verify_digest(const crypto::public_key& pub, std::span<const uint8_t> digest,
                   std::span<const uint8_t> sig) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(pub.evp(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_verify_init(ctx.get());
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    std::vector<uint8_t> der(sig.begin(), sig.end());
    // The card returns EC signatures as r and s of equal width, one after the other, while OpenSSL
    // expects DER. For example, a 64-byte signature splits into two 32-byte integers and a
    // 132-byte one into two of 66. RSA signatures go through unchanged.
    if (EVP_PKEY_get_base_id(pub.evp()) == EVP_PKEY_EC) {  // r || s to DER
        const size_t half = sig.size() / 2;
        ECDSA_SIG* s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                       BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
        // With a null output pointer, i2d_ECDSA_SIG allocates the buffer, so it must be released
        // with OPENSSL_free. ECDSA_SIG_set0 hands the two bignums to s, so freeing s frees them
        // too.
        unsigned char* p = nullptr;
        const int len = i2d_ECDSA_SIG(s, &p);
        der.assign(p, p + len);
        OPENSSL_free(p);
        ECDSA_SIG_free(s);
    }
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// Every test starts after card_test setup and user_ready. The helpers address key pair n through
// file 0x4400+n for the public half and 0x4500+n for the private half, so n = 2 means 0x4402 and
// 0x4502.
class key_test : public card_test {
protected:
    void SetUp() override {
        card_test::SetUp();
        user_ready();
    }
    // Creates the empty public and private files of pair n. Generation and import fill them, and
    // they must exist first, or generation answers 0x6A82.
    void key_files(uint8_t n) {
        ASSERT_EQ(h.create_file("", static_cast<uint16_t>(0x4400 + n), 0, 0xFF, 0x11, 0x11, 0x20),
                  0x9000);
        ASSERT_EQ(h.create_file("", static_cast<uint16_t>(0x4500 + n), 0, 0x00, 0x11, 0x11, 0x30),
                  0x9000);
    }
    // The request names the public file, the private file, the 4-byte algorithm id, a zero byte
    // and a usage byte. The default usage of 3 permits signing, which usage 0x02 does not, as a
    // later test shows.
    uint16_t generate(uint8_t n, uint32_t alg, uint8_t usage = 3) {
        protocol::byte_builder b;
        b.u16be(static_cast<uint16_t>(0x4400 + n))
            .u16be(static_cast<uint16_t>(0x4500 + n))
            .u32be(alg)
            .u8(0)
            .u8(usage);
        return h.send(command_id::asym_gen_keypair, b.take()).sw;
    }
    // Only the private file is named. The reply carries a 4-byte header whose last two bytes hold
    // the signature length, followed by the signature.
    rsp sign(uint8_t n, uint32_t scheme, std::span<const uint8_t> input) {
        protocol::byte_builder b;
        b.u16be(static_cast<uint16_t>(0x4500 + n)).u32be(scheme).bytes(input);
        return h.send(command_id::asym_sign, b.take());
    }
    // Sends commands whose request is just the private file followed by the data.
    rsp private_op(command_id id, uint8_t n, std::span<const uint8_t> input) {
        protocol::byte_builder b;
        b.u16be(static_cast<uint16_t>(0x4500 + n)).bytes(input);
        return h.send(id, b.take());
    }
};

TEST_F(key_test, generated_keys_sign_what_openssl_verifies) {
    const auto digest = sha256(bytes_of("message to sign"));
    struct row {
        uint32_t alg;
        size_t sig_size;
    };
    // Each row pairs an algorithm id with its signature length in bytes. Each row gets its own
    // pair of files, numbered 0 to 3.
    const row rows[] = {{0x40001001, 256}, {0x40001000, 128}, {0x40001010, 64}, {0x40001011, 132}};
    uint8_t n = 0;
    for (const row& r : rows) {
        key_files(n);
        ASSERT_EQ(generate(n, r.alg), 0x9000) << std::hex << r.alg;
        const auto s = sign(n, 0x40000013, digest);
        ASSERT_EQ(s.sw, 0x9000);
        // The header plus the signature, so a 256-byte signature gives 260 bytes, with 0x01 0x00
        // in header bytes 2 and 3.
        ASSERT_EQ(s.data.size(), 4 + r.sig_size);
        EXPECT_EQ(s.data[2] * 256 + s.data[3], static_cast<int>(r.sig_size));  // the length ahead
        EXPECT_TRUE(verify_digest(exported(h, static_cast<uint16_t>(0x4400 + n)), digest,
                                  std::span(s.data).subspan(4)));
        ++n;
    }
    // Key 0 exists by now, so these refusals come from the input and the ids, not from a missing
    // key.
    EXPECT_EQ(sign(0, 0x40000013, std::span(digest).first(31)).sw, 0x6700);  // not a SHA-256 digest
    EXPECT_EQ(sign(0, 0x40000099, digest).sw, 0x6A80);
    // Files for n = 4 were never made, yet the answer is 0x6A80 and not 0x6A82. The algorithm id
    // is therefore checked before the files are looked up.
    EXPECT_EQ(generate(4, 0x40001002), 0x6A80);
    EXPECT_EQ(generate(9, 0x40001010), 0x6A82);  // no such key files
}

TEST_F(key_test, private_keys_obey_the_key_files_and_their_usage) {
    key_files(0);
    key_files(1);
    ASSERT_EQ(generate(0, 0x40001000), 0x9000);
    ASSERT_EQ(generate(1, 0x40001010, 0x02), 0x9000);  // deciphering only
    const auto digest = sha256(bytes_of("x"));
    // Pair 1 was generated with usage 0x02, so signing is refused under the conditions of use
    // rather than the security state.
    EXPECT_EQ(sign(1, 0x40000013, digest).sw, 0x6985);
    protocol::byte_builder wrong;
    wrong.u16be(0x4400).u32be(0x40000013).bytes(digest);  // the public-key file
    EXPECT_EQ(h.send(command_id::asym_sign, wrong.take()).sw, 0x6985);
    // Mask 0 drops the whole security state, including the user verified in SetUp.
    ASSERT_EQ(h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0}).sw, 0x9000);
    // Both signing and generation need the user's right. Without it they answer 0x6982 and not
    // 0x6985.
    EXPECT_EQ(sign(0, 0x40000013, digest).sw, 0x6982);
    EXPECT_EQ(generate(0, 0x40001000), 0x6982);
    // exported checks for 0x9000 itself, so the call alone is the test.
    exported(h, 0x4400);  // public keys stay readable
    EXPECT_EQ(h.send(command_id::asym_export_pub, hex("4500"), {.p1 = 1}).sw, 0x6985);
}

TEST_F(key_test, rsa_decryption_and_the_raw_operation) {
    key_files(0);
    ASSERT_EQ(generate(0, 0x40001000), 0x9000);
    const auto pub = exported(h, 0x4400);
    // OpenSSL encrypts under the exported key with PKCS#1 v1.5 padding. The 128-byte buffer
    // matches the 128-byte signatures this algorithm gave in the first test.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(pub.evp(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    const auto secret = bytes_of("a session secret");
    std::vector<uint8_t> ct(128);
    size_t ct_len = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ct.data(), &ct_len, secret.data(), secret.size()), 1);
    const auto plain = private_op(command_id::asym_en_decrypt, 0, ct);
    ASSERT_EQ(plain.sw, 0x9000);
    EXPECT_EQ(std::vector<uint8_t>(plain.data.begin() + 4, plain.data.end()), secret);
    // 128 bytes of 0x01 do not decrypt to well-formed padding, so the card answers 0x6A80.
    EXPECT_EQ(private_op(command_id::asym_en_decrypt, 0, std::vector<uint8_t>(128, 0x01)).sw,
              0x6A80);
    // The raw operation on the same ciphertext returns a full 128-byte block after the 4-byte
    // header, not the unpadded secret.
    const auto raw = private_op(command_id::asym_key_operation, 0, ct);
    ASSERT_EQ(raw.sw, 0x9000);
    EXPECT_EQ(raw.data.size(), 4u + 128);
    // One byte short of the 128-byte block is refused on length alone.
    EXPECT_EQ(private_op(command_id::asym_key_operation, 0, std::vector<uint8_t>(127, 0x01)).sw,
              0x6700);
}

TEST_F(key_test, wrapped_private_key_import_under_the_agreed_kek) {
    // An EC P-256 key made by OpenSSL, imported as the private blob alone.
    EVP_PKEY* made = EVP_EC_gen("P-256");
    ASSERT_NE(made, nullptr);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(made, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    protocol::ec_private_blob blob;
    blob.key_bits = 256;
    // BN_bn2binpad writes the scalar as exactly 32 big-endian bytes, left-padded with zeros, at
    // offset 36 of the blob's value. Only the private blob is sent, with no public point.
    BN_bn2binpad(d, blob.value.data() + 36, 32);
    BN_free(d);
    const auto plain = protocol::encode_ec_private_blob(blob, protocol::key_size_order::wire);
    key_files(2);

    // Unlike generate, the private file comes first and the public file second. p2 picks the
    // agreed key-encryption key, and only 1 succeeds below, matching the 1 passed to derive_kek.
    auto import = [&](std::span<const uint8_t> wrapped, uint8_t p2) {
        protocol::byte_builder b;
        b.u16be(0x4502).u16be(0x4402).u32be(0x40001010).u8(0).u8(3).bytes(wrapped);
        return h.send(command_id::asym_import_pri, b.take(), {.p2 = p2}).sw;
    };
    EXPECT_EQ(import(std::vector<uint8_t>(80, 1), 1), 0x6985);  // no key-encryption key yet
    const auto kek = h.derive_kek(1, 0x40002020);
    ASSERT_TRUE(kek);
    auto wrapped = protocol::aes_key_wrap(*kek, plain);
    ASSERT_TRUE(wrapped.ok());
    auto tampered = *wrapped;
    // Flipping one bit breaks the AES key wrap integrity check, so the unwrap fails and the card
    // answers 0x6A80.
    tampered[10] ^= 1;
    EXPECT_EQ(import(tampered, 1), 0x6A80);
    EXPECT_EQ(import(*wrapped, 2), 0x6985);  // another reference
    EXPECT_EQ(import(*wrapped, 1), 0x9000);

    // The card filled the public-key file with the matching point.
    const auto pub = exported(h, 0x4402);
    // EVP_PKEY_eq returns 1 only when the point the card derived equals OpenSSL's own key.
    EXPECT_EQ(EVP_PKEY_eq(pub.evp(), made), 1);
    const auto digest = sha256(bytes_of("imported"));
    const auto s = sign(2, 0x40000013, digest);
    ASSERT_EQ(s.sw, 0x9000);
    EXPECT_TRUE(verify_digest(pub, digest, std::span(s.data).subspan(4)));
    EVP_PKEY_free(made);
}

TEST_F(key_test, session_keys_encrypt_like_openssl_and_saved_keys_persist) {
    const auto kek = h.derive_kek(1, 0x40002021);
    ASSERT_TRUE(kek);
    const auto key = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    auto wrapped = protocol::aes_key_wrap(*kek, key);
    protocol::byte_builder imp;
    // The import payload is the 4-byte algorithm id followed by the wrapped 32-byte key.
    imp.u32be(0x40002021).bytes(*wrapped);
    // Every session-key command in this test uses p2 = 2. Generation comes first, then the import.
    ASSERT_EQ(h.send(command_id::gen_session_key, hex("40002021"), {.p2 = 2}).sw, 0x9000);
    ASSERT_EQ(h.send(command_id::sym_import_session_key, imp.take(), {.p1 = 1, .p2 = 2}).sw,
              0x9000);
    const auto iv = hex("F0E0D0C0B0A090807060504030201000");
    ASSERT_EQ(h.send(command_id::sym_crypt_init, iv, {.p1 = 1, .p2 = 2}).sw, 0x9000);
    std::vector<uint8_t> msg(40);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
    // The card sends back only whole 16-byte blocks: 20 bytes in, 16 out, and 4 bytes held back.
    auto first =
        h.send(command_id::sym_encrypt_update, std::vector<uint8_t>(msg.begin(), msg.begin() + 20));
    ASSERT_EQ(first.sw, 0x9000);
    EXPECT_EQ(first.data.size(), 16u);
    // 4 held bytes plus 20 more make 24, and padding rounds that up to 32. The total of 48 matches
    // OpenSSL's padded output for 40 bytes.
    auto last =
        h.send(command_id::sym_encrypt_final, std::vector<uint8_t>(msg.begin() + 20, msg.end()));
    ASSERT_EQ(last.sw, 0x9000);
    std::vector<uint8_t> card_ct = first.data;
    card_ct.insert(card_ct.end(), last.data.begin(), last.data.end());

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // 64 bytes leaves room for the 48 that AES-256-CBC with default padding writes for this
    // 40-byte message.
    std::vector<uint8_t> ct(64);
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(c.get(), ct.data(), &n1, msg.data(), static_cast<int>(msg.size()));
    EVP_EncryptFinal_ex(c.get(), ct.data() + n1, &n2);
    ct.resize(static_cast<size_t>(n1 + n2));
    EXPECT_EQ(card_ct, ct);
    EXPECT_EQ(h.send(command_id::sym_encrypt_update, msg).sw, 0x6985);  // spent after the final

    // Decrypt it back through a saved key, after a power cycle.
    ASSERT_EQ(h.send(command_id::save_session, {}, {.p1 = 7, .p2 = 2}).sw, 0x9000);
    // Powering off empties the volatile slots and the security state, so load_session needs the
    // user again.
    card->power_off();
    EXPECT_EQ(h.send(command_id::sym_crypt_init, iv, {.p1 = 1, .p2 = 2}).sw,
              0x6985);  // slots are volatile
    EXPECT_EQ(h.send(command_id::load_session, {}, {.p1 = 7, .p2 = 2}).sw, 0x6982);
    ASSERT_EQ(h.select_path({0x3F00, 0x2000, 0x4000}), 0x9000);
    ASSERT_EQ(h.verify_pin(2, user_pin), 0x9000);
    // Nothing was saved under 8, so the answer is not found and not a refusal.
    EXPECT_EQ(h.send(command_id::load_session, {}, {.p1 = 8, .p2 = 2}).sw, 0x6A82);
    ASSERT_EQ(h.send(command_id::load_session, {}, {.p1 = 7, .p2 = 2}).sw, 0x9000);
    ASSERT_EQ(h.send(command_id::sym_crypt_init, iv, {.p1 = 1, .p2 = 2}).sw, 0x9000);
    // The whole 48-byte ciphertext goes through in a single final call, which strips the padding
    // back to the 40-byte message.
    const auto back = h.send(command_id::sym_decrypt_final, ct);
    ASSERT_EQ(back.sw, 0x9000);
    EXPECT_EQ(back.data, msg);
    EXPECT_EQ(h.send(command_id::sym_crypt_init, {}, {.p1 = 1, .p2 = 2}).sw,
              0x6700);  // CBC needs its IV
    EXPECT_EQ(h.send(command_id::sym_crypt_init, iv, {.p1 = 2, .p2 = 2}).sw, 0x6A86);
    EXPECT_EQ(h.send(command_id::gen_session_key, hex("40002110"), {.p2 = 2}).sw,
              0x6A80);  // two-key 3DES refused
}

}  // namespace
}  // namespace halvesta::token::testing
