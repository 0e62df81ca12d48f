/*
 * Builds an EMSA-PSS encoded message for a raw private-key signature. hash_of turns the token's
 * algorithm id into an OpenSSL digest whose size must match the protocol table. hash_fn::run
 * hashes a list of byte spans in one pass, and mgf1_xor masks the data block with it.
 * emsa_pss_encode draws a salt of hash length from the random generator and passes it to
 * emsa_pss_encode_with_salt, which lays out the encoding and returns an empty vector on any
 * failure.
 */
#include "minidriver/pss.h"

#include <openssl/evp.h>

#include <array>
#include <optional>
#include <string>

#include "crypto/ossl.h"
#include "crypto/random.h"
#include "protocol/algorithms.h"

namespace halvesta::minidriver {

namespace {

// Size of the stack buffers for digests, MGF1 blocks and salts.
constexpr size_t max_hash = 64;

struct hash_fn {
    ossl::md_ptr md;
    size_t length = 0;

    // H over the concatenation of the parts into out (length bytes).
    bool run(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) const {
        ossl::md_ctx_ptr ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) return false;
        for (const auto& p : parts)
            if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
        unsigned int n = 0;
        // Fails unless the digest written has exactly the expected length, so out must have room
        // for length bytes.
        return EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == length;
    }
};

std::optional<hash_fn> hash_of(uint32_t token_id) {
    const protocol::digest_info* d = protocol::find_digest(token_id);
    if (d == nullptr) return std::nullopt;
    const std::string name(d->name);
    hash_fn h{ossl::md_ptr(EVP_MD_fetch(nullptr, name.c_str(), nullptr)), d->size};
    ossl::clear_errors();
    // Rejected when the fetch fails or OpenSSL's digest size disagrees with the table's size, so
    // callers can rely on length.
    if (!h.md || static_cast<size_t>(EVP_MD_get_size(h.md.get())) != h.length) return std::nullopt;
    return h;
}

// db ^= MGF1(seed), over db's length.
bool mgf1_xor(const hash_fn& h, std::span<const uint8_t> seed, std::span<uint8_t> db) {
    std::array<uint8_t, max_hash> block{};
    size_t done = 0;
    // The counter goes in as 4 big-endian bytes per block, and the last block may be only partly
    // used: SHA-256 over a 222-byte db takes 7 blocks, with 30 bytes from the seventh.
    for (uint32_t counter = 0; done < db.size(); ++counter) {
        const std::array<uint8_t, 4> c{static_cast<uint8_t>(counter >> 24),
                                       static_cast<uint8_t>(counter >> 16),
                                       static_cast<uint8_t>(counter >> 8),
                                       static_cast<uint8_t>(counter)};
        if (!h.run({seed, c}, block.data())) return false;
        for (size_t i = 0; i < h.length && done < db.size(); ++i, ++done) db[done] ^= block[i];
    }
    return true;
}

}  // namespace

std::vector<uint8_t> emsa_pss_encode_with_salt(uint32_t token_id,
                                               std::span<const uint8_t> message,
                                               uint32_t modulus_bits,
                                               std::span<const uint8_t> salt) {
    const auto h = hash_of(token_id);
    if (!h || modulus_bits < 2 || salt.size() != h->length) return {};
    const size_t hlen = h->length;
    // Example: for 2048 bits, k = 256, em_bits = 2047 and em_len = 256; for 2049 bits, k = 257 and
    // em_len = 256, so out keeps one leading zero byte.
    const size_t k = (modulus_bits + 7) / 8;
    const size_t em_bits = modulus_bits - 1;
    const size_t em_len = (em_bits + 7) / 8;
    // The salt has hlen bytes, so the encoding needs two hash lengths plus the 0x01 separator and
    // the trailer byte; with SHA-256 that is at least 66 bytes.
    if (em_len < 2 * hlen + 2) return {};

    std::array<uint8_t, max_hash> m_hash{};
    // A message of exactly hash length is taken as an already computed hash, and a message of any
    // other length is hashed here.
    if (message.size() == hlen)
        std::copy(message.begin(), message.end(), m_hash.begin());
    else if (!h->run({message}, m_hash.data()))
        return {};

    std::vector<uint8_t> out(k, 0);
    // em fills the end of out, and any leading byte before it stays zero from the initialisation.
    const std::span<uint8_t> em = std::span(out).subspan(k - em_len);
    const size_t db_len = em_len - hlen - 1;
    const std::span<uint8_t> db = em.first(db_len);
    // em holds db (zero padding, 0x01, salt), then the hash H, then the trailer byte.
    const std::span<uint8_t> hh = em.subspan(db_len, hlen);

    constexpr std::array<uint8_t, 8> zeros{};
    // H is the hash of eight zero bytes, mHash and the salt, written straight into its place in
    // em.
    if (!h->run({zeros, std::span<const uint8_t>(m_hash).first(hlen), salt}, hh.data())) return {};
    // The separator sits just before the salt at db's end, and the padding before it is already
    // zero.
    db[db_len - hlen - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<std::ptrdiff_t>(hlen));
    if (!mgf1_xor(*h, hh, db)) return {};
    // Clears the top 8*em_len - em_bits bits: one bit (mask 0x7F) for a 2048-bit modulus and none
    // (mask 0xFF) for a 2049-bit one.
    db[0] &= static_cast<uint8_t>(0xFF >> (8 * em_len - em_bits));
    em[em_len - 1] = 0xBC;
    return out;
}

std::vector<uint8_t> emsa_pss_encode(uint32_t token_id, std::span<const uint8_t> message,
                                     uint32_t modulus_bits) {
    const protocol::digest_info* d = protocol::find_digest(token_id);
    if (d == nullptr) return {};
    // The salt length is the hash length, which emsa_pss_encode_with_salt requires.
    std::array<uint8_t, max_hash> salt{};
    const std::span<uint8_t> s = std::span(salt).first(d->size);
    if (!crypto::random_bytes(s)) return {};
    return emsa_pss_encode_with_salt(token_id, message, modulus_bits, s);
}

}  // namespace halvesta::minidriver
