// Session keys and the streaming cipher, against OpenSSL one-shot results and published vectors.
#include <gtest/gtest.h>

#include "tests/cardcrypto/test_support.h"
#include "token/crypto/random.h"
#include "token/crypto/session_key.h"

namespace halvesta::token::crypto {
namespace {

using namespace testing;

// Takes the value out of the random_bytes result; every caller here wants exactly n fresh bytes.
std::vector<uint8_t> random(size_t n) {
    return std::move(*random_bytes(n));
}

// Picks the matching OpenSSL cipher from the family, key length and chaining. The des3 family
// gives triple DES. Otherwise the cipher is AES by key length: 16 bytes selects 128, 24 selects
// 192, and any other length selects 256.
const EVP_CIPHER* reference_cipher(const sym_key_type& t) {
    const bool cbc = t.chaining == sym_chaining::cbc;
    if (t.family == sym_family::des3) return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    if (t.key_bytes == 16) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    if (t.key_bytes == 24) return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
}

std::vector<uint8_t> reference(const session_key& k, bool enc, bool pad,
                               std::span<const uint8_t> iv, std::span<const uint8_t> in) {
    // A one-shot OpenSSL run of the same operation gives the expected output for the streaming
    // cipher. An empty IV is passed as null, as ECB needs.
    ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    EVP_CipherInit_ex(ctx.get(), reference_cipher(k.info()), nullptr, k.value().data(),
                      iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // Room for the input plus one extra block of padding; 16 bytes covers both the AES and the
    // triple DES block size.
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m);
    // Trims the buffer to the bytes that update and final wrote together.
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Feeds the input in uneven pieces; every update must return whole blocks.
std::vector<uint8_t> stream(sym_cipher& c, std::span<const uint8_t> in, size_t piece) {
    std::vector<uint8_t> out;
    size_t at = 0;
    // Pieces are sent while more than one piece remains, so finish always gets the tail of 1 to
    // piece bytes (0 only for empty input). For example, 35 bytes in pieces of 16 go as 16 and 16,
    // then 3 to finish; exactly 32 bytes go as 16, then 16 to finish.
    while (in.size() - at > piece) {
        auto part = c.update(in.subspan(at, piece));
        EXPECT_TRUE(part.ok());
        EXPECT_EQ(part->size() % c.block_size(), 0u);
        out.insert(out.end(), part->begin(), part->end());
        at += piece;
    }
    auto last = c.finish(in.subspan(at));
    EXPECT_TRUE(last.ok()) << to_string(last.err());
    if (last) out.insert(out.end(), last->begin(), last->end());
    return out;
}

TEST(SessionKey, OfferedTypesMatchOpenSslInEveryModeAndChunking) {
    for (const auto& t : protocol::sym_key_table) {
        // Only the types the table marks with flag 1 are exercised here;
        // RefusesWhatTheCardDoesNotOffer covers others.
        if (t.flag != 1) continue;
        auto key = session_key::generate(t.id);
        ASSERT_TRUE(key.ok()) << std::hex << t.id;
        ASSERT_EQ(key->value().size(), t.key_bytes);
        // CBC types get a random one-block IV. ECB types get none, which reference passes to
        // OpenSSL as null.
        const auto iv =
            t.chaining == sym_chaining::cbc ? random(t.block_bytes) : std::vector<uint8_t>{};
        for (uint8_t mode : {sym_mode_no_padding, sym_mode_pkcs_padding}) {
            const bool pad = mode == sym_mode_pkcs_padding;
            for (size_t blocks : {size_t{0}, size_t{1}, size_t{7}}) {
                for (size_t extra : {size_t{0}, size_t{3}}) {
                    // Without padding the input must be whole, non-empty blocks, so partial tails
                    // and empty input are tested only with padding. There, an empty plaintext
                    // still yields one padding block.
                    if (!pad && extra) continue;
                    if (!pad && blocks == 0) continue;
                    const auto plain = random(blocks * t.block_bytes + extra);
                    const auto expected = reference(*key, true, pad, iv, plain);
                    // A 1000-byte piece exceeds every input here (at most seven blocks plus 3
                    // bytes), so the whole input goes to finish in one call.
                    for (size_t piece :
                         {size_t{1}, size_t{5}, size_t{t.block_bytes}, size_t{1000}}) {
                        auto enc = sym_cipher::start(*key, sym_direction::encrypt, mode, iv);
                        ASSERT_TRUE(enc.ok());
                        ASSERT_EQ(stream(*enc, plain, piece), expected)
                            << std::hex << t.id << " " << piece;
                        // After finish the cipher accepts nothing more.
                        EXPECT_TRUE(enc->spent());
                        auto dec = sym_cipher::start(*key, sym_direction::decrypt, mode, iv);
                        ASSERT_TRUE(dec.ok());
                        // Decrypting the reference ciphertext in the same pieces must give the
                        // plaintext back.
                        EXPECT_EQ(stream(*dec, expected, piece), plain);
                    }
                }
            }
        }
    }
}

// FIPS-197 C.1 (AES-128 ECB) and SP 800-38A F.2.1 (CBC-AES128 encrypt, first two blocks).
TEST(SessionKey, PublishedAesVectors) {
    auto ecb = session_key::import(0x40002000, hex("000102030405060708090a0b0c0d0e0f"));
    ASSERT_TRUE(ecb.ok());
    auto c = sym_cipher::start(*ecb, sym_direction::encrypt, sym_mode_no_padding, {});
    EXPECT_EQ(*c->finish(hex("00112233445566778899aabbccddeeff")),
              hex("69c4e0d86a7b0430d8cdb78070b4c55a"));

    auto cbc = session_key::import(0x40002001, hex("2b7e151628aed2a6abf7158809cf4f3c"));
    auto e = sym_cipher::start(*cbc, sym_direction::encrypt, sym_mode_no_padding,
                               hex("000102030405060708090a0b0c0d0e0f"));
    // Nineteen bytes are one block and three more, so update returns only the whole first block
    // and holds the three.
    auto first = e->update(hex("6bc1bee22e409f96e93d7e117393172a ae2d8a"));
    EXPECT_EQ(*first, hex("7649abac8119b246cee98e9b12e9197d"));
    // The 13 bytes given to finish join the three held bytes to complete the second 16-byte block.
    EXPECT_EQ(*e->finish(hex("571e03ac9c9eb76fac45af8e51")),
              hex("5086cb9b507219ee95db113a917678b2"));
}

TEST(SessionKey, DecryptionRefusesBadPaddingAndPartialBlocks) {
    auto key = session_key::import(0x40002021, random(32));
    const auto iv = random(16);
    // Encrypt raw blocks whose last bytes are not valid padding.
    auto raw = [&](std::vector<uint8_t> plain) {
        auto c = sym_cipher::start(*key, sym_direction::encrypt, sym_mode_no_padding, iv);
        return std::move(*c->finish(plain));
    };
    // Each plaintext ends its last block with bytes that are not PKCS padding. The cases are a
    // final 0x00; a final 0x11, larger than the 16-byte block; and a final 03 03 preceded by 04
    // where a third 03 is needed.
    std::vector<uint8_t> zero_pad(32, 0x41);
    zero_pad.back() = 0x00;
    std::vector<uint8_t> too_long(32, 0x41);
    too_long.back() = 0x11;
    std::vector<uint8_t> mixed(32, 0x41);
    mixed.back() = 0x03;
    mixed[30] = 0x03;
    mixed[29] = 0x04;
    for (const auto& plain : {zero_pad, too_long, mixed}) {
        auto d = sym_cipher::start(*key, sym_direction::decrypt, sym_mode_pkcs_padding, iv);
        // A padding error ends the cipher, so a later update reports bad_state instead of
        // decrypting.
        EXPECT_EQ(d->finish(raw(plain)).err(), error::bad_padding);
        EXPECT_EQ(d->update(raw(plain)).err(), error::bad_state);
    }
    // Padded decryption holds the last block back until the final step.
    auto good = raw(std::vector<uint8_t>(32, 0x10));
    auto d = sym_cipher::start(*key, sym_direction::decrypt, sym_mode_pkcs_padding, iv);
    // The first block is returned at once. The second is held back because it may be the padding
    // block.
    EXPECT_EQ(d->update(good)->size(), 16u);
    // At finish the held block turns out to be all padding, so nothing is added.
    EXPECT_EQ(d->finish()->size(), 0u);

    // Lengths that are not whole blocks, or no block at all where padding needs one.
    const struct {
        sym_direction dir;
        uint8_t mode;
        size_t len;
    } partial[] = {
        {sym_direction::encrypt, sym_mode_no_padding, 17},
        {sym_direction::decrypt, sym_mode_no_padding, 15},
        {sym_direction::decrypt, sym_mode_pkcs_padding, 33},
        {sym_direction::decrypt, sym_mode_pkcs_padding, 0},
    };
    // Each case fails at finish with bad_input_length. 17 and 15 are not whole 16-byte blocks, 33
    // is one byte past two blocks, and 0 gives padded decryption no block to strip. The cipher is
    // spent after the failure.
    for (const auto& p : partial) {
        auto c = sym_cipher::start(*key, p.dir, p.mode, iv);
        EXPECT_EQ(c->finish(random(p.len)).err(), error::bad_input_length) << p.len;
        EXPECT_TRUE(c->spent());
    }
}

TEST(SessionKey, RefusesWhatTheCardDoesNotOffer) {
    // Single DES, two-key triple DES (flag 0), generic secrets, unknown identifiers.
    for (uint32_t id : {0x40002100u, 0x40002110u, 0x40002111u, 0u, 0x40002002u, 0x40001000u}) {
        EXPECT_EQ(session_key::generate(id).err(), error::unsupported_algorithm) << std::hex << id;
        EXPECT_EQ(session_key::import(id, random(16)).err(), error::unsupported_algorithm)
            << std::hex << id;
    }
    // The length table still answers for types that generate and import refuse; a refused
    // identifier can report 16 bytes, and 0 is the answer for none.
    EXPECT_EQ(protocol::sym_key_length(0x40002121), 24u);
    EXPECT_EQ(protocol::sym_key_length(0x40002110), 16u);
    EXPECT_EQ(protocol::sym_key_length(0x40002100), 0u);
    // Import refuses a value whose length differs from the type's. For example, 0x40002000 accepts
    // 16 bytes in PublishedAesVectors but not 24 here.
    EXPECT_EQ(session_key::import(0x40002000, random(24)).err(), error::bad_key_size);
    EXPECT_EQ(session_key::import(0x40002120, random(16)).err(), error::bad_key_size);

    auto cbc = session_key::generate(0x40002121);
    auto ecb = session_key::generate(0x40002000);
    // For this CBC key, start refuses a missing IV and also a 16-byte IV. An ECB key refuses any
    // IV at all, and mode 2 is not accepted.
    EXPECT_EQ(sym_cipher::start(*cbc, sym_direction::encrypt, 0, {}).err(), error::bad_iv);
    EXPECT_EQ(sym_cipher::start(*cbc, sym_direction::encrypt, 0, random(16)).err(), error::bad_iv);
    EXPECT_EQ(sym_cipher::start(*ecb, sym_direction::encrypt, 0, random(16)).err(), error::bad_iv);
    EXPECT_EQ(sym_cipher::start(*ecb, sym_direction::encrypt, 2, {}).err(),
              error::unsupported_algorithm);
}

TEST(SessionKey, StoredFormRoundTripsAndRefusesDamage) {
    auto key = session_key::generate(0x40002011);
    auto stored = key->serialize();
    auto back = session_key::load(stored.view());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->type(), 0x40002011u);
    EXPECT_TRUE(equal_ct(back->value(), key->value()));
    // Dropping one byte, or keeping only three, makes the stored form unreadable; each case
    // reports bad_stored_key.
    EXPECT_EQ(session_key::load(stored.view().first(stored.size() - 1)).err(),
              error::bad_stored_key);
    EXPECT_EQ(session_key::load(stored.view().first(3)).err(), error::bad_stored_key);
    // Two generated keys differ.
    EXPECT_FALSE(equal_ct(session_key::generate(0x40002011)->value(), key->value()));
}

}  // namespace
}  // namespace halvesta::token::crypto
