// Against the token: session keys generated and imported (wrapped), used for AES and triple
// DES (checked against OpenSSL), saved and loaded.
#include <openssl/evp.h>

#include "tests/vexaapi/token_fixture.h"

namespace halvesta::vexaapi::test {
namespace {

// These values go in as the mode argument of vexaapi_sym_run and vexaapi_sym_crypt_init.
constexpr uint8_t no_padding = 0;
constexpr uint8_t pkcs_padding = 1;

// The output is sized at the input length plus 32, which leaves room for one padding block. An
// empty iv is passed as nullptr, which is how the ECB calls are made.
std::vector<uint8_t> ossl_encrypt(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                  std::span<const uint8_t> iv, std::span<const uint8_t> in,
                                  bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 32);
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + fin));
    return out;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Byte i is (seed + i * 13) truncated to 8 bits.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

class vexaapi_token_session : public token_test {
protected:
    // When expect is not zero, the call must return that status and run gives back an empty
    // vector.
    std::vector<uint8_t> run(uint8_t slot, uint8_t mode, std::span<const uint8_t> iv, bool encrypt,
                             std::span<const uint8_t> in, uint32_t expect = 0) {
        std::vector<uint8_t> out(in.size() + 32);
        uint32_t length = static_cast<uint32_t>(out.size());
        EXPECT_EQ(vexaapi_sym_run(dev, slot, mode, iv.data(), static_cast<uint32_t>(iv.size()),
                                  encrypt ? 1 : 0, in.data(), static_cast<uint32_t>(in.size()),
                                  out.data(), &length),
                  expect);
        out.resize(expect == 0 ? length : 0);
        return out;
    }
};

TEST_F(vexaapi_token_session, GeneratedAesKeyRoundTripsThroughTheToken) {
    // Key type 0x40002021 is the same one used at the 32-byte import below, whose output matches
    // AES-256-CBC.
    ASSERT_EQ(vexaapi_gen_session_key(dev, 2, 0x40002021), 0u);
    const auto iv = pattern(16, 0x70);
    const auto plain = pattern(3000, 1);
    const auto ct = run(2, pkcs_padding, iv, true, plain);
    // 3000 is 187 * 16 + 8, so PKCS padding adds 8 bytes and the ciphertext is 3008.
    EXPECT_EQ(ct.size(), 3008u);
    EXPECT_EQ(run(2, pkcs_padding, iv, false, ct), plain);
}

TEST_F(vexaapi_token_session, ImportedKeysMatchOpenSsl) {
    const auto aes = pattern(16, 0x31);
    ASSERT_EQ(vexaapi_import_wrapped_session_key(dev, 1, 3, 0x40002000, aes.data(), 16), 0u);
    const auto blocks = pattern(64, 9);
    // With a 16-byte key in slot 3 and no padding, the 64 bytes must match OpenSSL AES-128-ECB.
    EXPECT_EQ(run(3, no_padding, {}, true, blocks),
              ossl_encrypt(EVP_aes_128_ecb(), aes, {}, blocks, false));

    const auto des3 = pattern(24, 0x55);
    // With a 24-byte key the output must match OpenSSL triple DES in CBC mode. 1500 is 187 * 8 +
    // 4, so 4 padding bytes make 1504.
    ASSERT_EQ(vexaapi_import_wrapped_session_key(dev, 2, 4, 0x40002121, des3.data(), 24), 0u);
    const auto iv = pattern(8, 0xA0);
    const auto text = pattern(1500, 3);
    EXPECT_EQ(run(4, pkcs_padding, iv, true, text),
              ossl_encrypt(EVP_des_ede3_cbc(), des3, iv, text, true));

    const auto aes256 = pattern(32, 0x12);
    ASSERT_EQ(vexaapi_import_wrapped_session_key(dev, 1, 5, 0x40002021, aes256.data(), 32), 0u);
    const auto iv16 = pattern(16, 0x01);
    EXPECT_EQ(run(5, pkcs_padding, iv16, true, text),
              ossl_encrypt(EVP_aes_256_cbc(), aes256, iv16, text, true));

    const auto bad = pattern(20, 1);
    // A 20-byte key is refused with status 1.
    EXPECT_EQ(vexaapi_import_wrapped_session_key(dev, 1, 3, 0x40002000, bad.data(), 20), 1u);
}

TEST_F(vexaapi_token_session, SavedKeyLoadsIntoAnotherSlot) {
    ASSERT_EQ(vexaapi_gen_session_key(dev, 2, 0x40002020), 0u);
    const auto plain = pattern(256, 7);
    const auto ct = run(2, no_padding, {}, true, plain);
    // Slot 2 is saved under 5 and loaded into slot 6. Slot 6 must then decrypt what slot 2
    // encrypted.
    ASSERT_EQ(vexaapi_save_session(dev, 2, 5), 0u);
    ASSERT_EQ(vexaapi_load_session(dev, 6, 5), 0u);
    EXPECT_EQ(run(6, no_padding, {}, false, ct), plain);
    EXPECT_EQ(vexaapi_load_session(dev, 6, 9), 0x6A82u) << "nothing saved under 9";

    ASSERT_EQ(vexaapi_clear_secure_state(dev, 0, 0), 0u);
    // After the clear, saving returns 0x6982.
    EXPECT_EQ(vexaapi_save_session(dev, 2, 6), 0x6982u) << "saving needs a verified PIN";
}

TEST_F(vexaapi_token_session, StepByStepAndTooSmallBuffers) {
    ASSERT_EQ(vexaapi_gen_session_key(dev, 1, 0x40002001), 0u);
    const auto iv = pattern(16, 0);
    // The first init is spent on the too-small buffer, which returns 1. The second init starts the
    // run again before the real update.
    ASSERT_EQ(vexaapi_sym_crypt_init(dev, 1, pkcs_padding, iv.data(), 16), 0u);
    const auto in = pattern(48, 2);
    std::array<uint8_t, 64> out{};
    uint32_t length = 16;
    EXPECT_EQ(vexaapi_sym_encrypt_update(dev, in.data(), 48, out.data(), &length), 1u)
        << "48 bytes into 16";
    ASSERT_EQ(vexaapi_sym_crypt_init(dev, 1, pkcs_padding, iv.data(), 16), 0u);
    length = 64;
    ASSERT_EQ(vexaapi_sym_encrypt_update(dev, in.data(), 48, out.data(), &length), 0u);
    EXPECT_EQ(length, 48u);
    length = 64;
    ASSERT_EQ(vexaapi_sym_encrypt_final(dev, nullptr, 0, out.data(), &length), 0u);
    // 48 bytes is a whole number of blocks, so the final step returns a full 16-byte padding
    // block.
    EXPECT_EQ(length, 16u) << "a full padding block";
}

}  // namespace
}  // namespace halvesta::vexaapi::test
