/*
 * Builds and parses host-side RSA encodings from one table of digests. Each row ties together the
 * token's algorithm identifier, the digest, its X9.31 hash id and its DigestInfo prefix, and every
 * lookup function searches that table. MGF1 masking is shared by PSS encoding and OAEP decoding.
 * PSS encoding produces a k-byte block for the token's raw private operation, and OAEP decoding
 * unmasks the raw private operation's result. X9.31 framing places a payload between a header byte
 * and a trailing 0xCC. The functions keep no state and report failure as a CK_RV code or false.
 */
#include "pkcs11/ops/rsa/rsa_encoding.h"

#include "crypto/random.h"
#include "crypto/secure.h"
#include "protocol/algorithms.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace halvesta::pkcs11::rsa {
namespace {

namespace alg = protocol::alg;

// One row per digest. x931_id is 0xFF where the digest has none.
struct digest_row {
    uint32_t algorithm;
    digest_alg digest;
    uint8_t x931_id;
    std::span<const uint8_t> prefix;
};

constexpr std::array<uint8_t, 15> sha1_prefix{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                              0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<uint8_t, 18> md5_prefix{0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                             0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::array<uint8_t, 19> sha224_prefix{0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                0x04, 0x05, 0x00, 0x04, 0x1C};
constexpr std::array<uint8_t, 19> sha256_prefix{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<uint8_t, 19> sha384_prefix{0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<uint8_t, 19> sha512_prefix{0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                0x03, 0x05, 0x00, 0x04, 0x40};

// Rows in the order the DigestInfo prefixes are recognised. SHA-224 is recognised last: the
// token signs it like the others, and a caller that wraps a SHA-224 hash means it.
const std::array<digest_row, 6> digest_rows{{
    {alg::sha1, digest_alg::sha1, 0x33, sha1_prefix},
    {alg::md5, digest_alg::md5, 0xFF, md5_prefix},
    {alg::sha256, digest_alg::sha256, 0x34, sha256_prefix},
    {alg::sha384, digest_alg::sha384, 0x36, sha384_prefix},
    {alg::sha512, digest_alg::sha512, 0x35, sha512_prefix},
    {alg::sha224, digest_alg::sha224, 0xFF, sha224_prefix},
}};

// Linear search that returns the first matching row. On nullptr, callers fall back to 0, an empty
// prefix or 0xFF.
const digest_row* row_of(digest_alg d) {
    for (const auto& r : digest_rows)
        if (r.digest == d) return &r;
    return nullptr;
}

// The smallest DigestInfo prefix plus the shortest hash: anything shorter is no DigestInfo.
constexpr size_t digest_info_min = 20;

}  // namespace

std::optional<digest_alg> digest_of(uint32_t algorithm) {
    for (const auto& r : digest_rows)
        if (r.algorithm == algorithm) return r.digest;
    return std::nullopt;
}

uint32_t algorithm_of(digest_alg d) {
    const digest_row* r = row_of(d);
    return r ? r->algorithm : 0;
}

digest_info_split split_digest_info(std::span<const uint8_t> data) {
    // Each prefix is compared only against data at least as long as it; what follows the prefix
    // may be any length.
    if (data.size() >= digest_info_min) {
        for (const auto& r : digest_rows) {
            if (data.size() >= r.prefix.size() &&
                std::equal(r.prefix.begin(), r.prefix.end(), data.begin()))
                return {r.algorithm, data.subspan(r.prefix.size())};
        }
    }
    // Unrecognised data comes back whole, so the caller can sign it as raw input.
    return {0, data};
}

std::span<const uint8_t> digest_info_prefix(digest_alg d) {
    const digest_row* r = row_of(d);
    return r ? r->prefix : std::span<const uint8_t>{};
}

bool mgf1_xor(digest_alg d, std::span<const uint8_t> seed, std::span<uint8_t> target) {
    std::array<uint8_t, crypto::max_digest_size> block{};
    const size_t h = crypto::digest_size(d);
    uint32_t counter = 0;
    // Each round hashes seed || counter, with a big-endian 4-byte counter, and XORs up to h bytes.
    // Example: 223 target bytes with h = 32 take seven rounds, and the last uses 31 bytes.
    for (size_t at = 0; at < target.size(); at += h, ++counter) {
        const std::array<uint8_t, 4> c{static_cast<uint8_t>(counter >> 24),
                                       static_cast<uint8_t>(counter >> 16),
                                       static_cast<uint8_t>(counter >> 8),
                                       static_cast<uint8_t>(counter)};
        auto hs = crypto::hasher::start(d);
        if (!hs || !hs->update(seed) || !hs->update(c) || !hs->finish(block)) return false;
        const size_t n = std::min(h, target.size() - at);
        for (size_t i = 0; i < n; ++i) target[at + i] ^= block[i];
    }
    // The mask block is wiped once all rounds are done.
    crypto::wipe(block);
    return true;
}

size_t pss_em_length(size_t mod_bits) {
    // Example: 2048 bits gives (2047 + 7) / 8 = 256, and 2049 bits gives 256 while k is 257.
    return mod_bits == 0 ? 0 : (mod_bits - 1 + 7) / 8;
}

bool pss_fits(const pss_params& p, size_t mod_bits) {
    // Example: SHA-256 with a 32-byte salt needs 32 + 32 + 2 = 66 bytes, which a 2048-bit modulus
    // (256 bytes) fits.
    return pss_em_length(mod_bits) >= crypto::digest_size(p.hash) + p.salt_length + 2;
}

CK_RV pss_encode(const pss_params& p, std::span<const uint8_t> mhash,
                 std::span<const uint8_t> salt, size_t mod_bits, std::span<uint8_t> em) {
    const size_t h = crypto::digest_size(p.hash);
    const size_t k = (mod_bits + 7) / 8;
    const size_t em_len = pss_em_length(mod_bits);
    if (mhash.size() != h || salt.size() != p.salt_length) return CKR_DATA_LEN_RANGE;
    // Checks run before any hashing, so a bad size never consumes a digest.
    if (!pss_fits(p, mod_bits) || em.size() != k) return CKR_SIGNATURE_LEN_RANGE;

    // H = Hash(00 x 8 || mHash || salt)
    constexpr std::array<uint8_t, 8> zeros{};
    std::array<uint8_t, crypto::max_digest_size> hh{};
    auto hs = crypto::hasher::start(p.hash);
    if (!hs || !hs->update(zeros) || !hs->update(mhash) || !hs->update(salt) || !hs->finish(hh))
        return CKR_FUNCTION_FAILED;

    // EM = [00 when shorter than k] maskedDB || H || BC, DB = 00.. 01 || salt
    std::fill(em.begin(), em.end(), 0);
    // When em_len < k, the leading byte stays the zero from the fill.
    const auto out = em.subspan(k - em_len);
    const size_t db_len = em_len - h - 1;
    const auto db = out.first(db_len);
    // Example: 2048 bits with SHA-256 gives db_len = 256 - 32 - 1 = 223, puts the 01 at index 190
    // and the salt at 191 to 222, and leaves zeros before them.
    db[db_len - p.salt_length - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<ptrdiff_t>(salt.size()));
    if (!mgf1_xor(p.mgf1, std::span(hh).first(h), db)) return CKR_FUNCTION_FAILED;
    std::copy_n(hh.begin(), h, out.begin() + static_cast<ptrdiff_t>(db_len));
    out[em_len - 1] = 0xBC;
    // Clear the bits above emBits = mod_bits - 1.
    const size_t unused = 8 * em_len - (mod_bits - 1);
    out[0] &= static_cast<uint8_t>(0xFF >> unused);
    return CKR_OK;
}

CK_RV pss_encode(const pss_params& p, std::span<const uint8_t> mhash, size_t mod_bits,
                 std::span<uint8_t> em) {
    std::vector<uint8_t> salt(p.salt_length);
    if (!crypto::random_bytes(salt)) return CKR_FUNCTION_FAILED;
    return pss_encode(p, mhash, salt, mod_bits, em);
}

uint8_t x931_hash_id(digest_alg d) {
    const digest_row* r = row_of(d);
    return r ? r->x931_id : 0xFF;
}

CK_RV x931_encode(std::span<const uint8_t> payload, std::span<uint8_t> em) {
    const size_t k = em.size();
    // The k < 2 test comes first so that k - 2 cannot wrap around.
    if (k < 2 || payload.size() > k - 2) return CKR_DATA_INVALID;
    // d is the count of framing bytes before the payload, beyond the header. Example: k = 8 with a
    // 4-byte payload gives d = 2, so the block is 6B BB BA P CC. A 6-byte payload gives d = 0, so
    // 6A P CC. A 5-byte payload gives d = 1, so 6B BA P CC.
    const size_t d = k - payload.size() - 2;
    if (d == 0) {
        em[0] = 0x6A;
    } else {
        em[0] = 0x6B;
        std::fill_n(em.begin() + 1, d - 1, 0xBB);
        em[d] = 0xBA;
    }
    std::copy(payload.begin(), payload.end(), em.begin() + static_cast<ptrdiff_t>(d + 1));
    em[k - 1] = 0xCC;
    return CKR_OK;
}

CK_RV x931_payload(std::span<const uint8_t> em, std::span<const uint8_t>& payload) {
    if (em.size() < 2 || em.back() != 0xCC) return CKR_DATA_INVALID;
    size_t at = 1;
    if (em[0] == 0x6B) {
        // 6B, then 0xBB bytes up to a 0xBA. A payload one byte shorter than the block leaves
        // no room for any 0xBB: the framing is then 6B BA, as x931_encode makes it.
        while (at < em.size() - 1 && em[at] == 0xBB) ++at;
        // A run of BB that reaches the trailer, or that ends on any byte but BA, is rejected.
        if (at >= em.size() - 1 || em[at] != 0xBA) return CKR_DATA_INVALID;
        ++at;
    } else if (em[0] != 0x6A) {
        return CKR_DATA_INVALID;
    }
    // Everything between the framing and the trailing CC; it may be empty.
    payload = em.subspan(at, em.size() - 1 - at);
    return CKR_OK;
}

size_t oaep_room(const oaep_params& p, size_t k) {
    const size_t h = crypto::digest_size(p.hash);
    // Example: k = 256 with SHA-256 gives 256 - 64 - 2 = 190. Smaller k gives 0 rather than
    // wrapping.
    return k >= 2 * h + 2 ? k - 2 * h - 2 : 0;
}

CK_RV oaep_decode(const oaep_params& p, std::span<const uint8_t> em,
                  std::vector<uint8_t>& message) {
    const size_t h = crypto::digest_size(p.hash);
    const size_t k = em.size();
    // Blocks too short for the seed and the label hash are rejected before any digest runs.
    if (k < 2 * h + 2) return CKR_ENCRYPTED_DATA_INVALID;

    auto lhash = crypto::digest(p.hash, p.label);
    if (!lhash) return CKR_FUNCTION_FAILED;

    // EM = Y || maskedSeed || maskedDB
    std::vector<uint8_t> seed(em.begin() + 1, em.begin() + 1 + static_cast<ptrdiff_t>(h));
    std::vector<uint8_t> db(em.begin() + 1 + static_cast<ptrdiff_t>(h), em.end());
    // The seed is unmasked first because the database mask is derived from the unmasked seed.
    if (!mgf1_xor(p.mgf1, db, seed) || !mgf1_xor(p.mgf1, seed, db)) return CKR_FUNCTION_FAILED;

    // DB = lHash' || 00.. || 01 || M. Every check runs to the end whatever fails first.
    unsigned bad = em[0];
    bad |= crypto::equal_ct(std::span(db).first(h), *lhash) ? 0u : 1u;
    size_t separator = 0;  // index of the 01 byte, 0 while not found
    unsigned looking = 1;
    for (size_t i = h; i < db.size(); ++i) {
        const unsigned is_one = db[i] == 0x01 ? 1u : 0u;
        const unsigned is_zero = db[i] == 0x00 ? 1u : 0u;
        // Only the first 01 after the run of zeros is recorded. separator indexes into db, and
        // since i starts at h it is never 0 once set.
        separator = (looking & is_one) ? i : separator;
        // A byte that is neither 00 nor 01 while still looking marks the block bad.
        bad |= looking & ((is_one | is_zero) ^ 1u);
        looking &= is_zero;
    }
    // Reaching the end still looking means no 01 was found.
    bad |= looking;
    crypto::wipe(seed);
    if (bad != 0) {
        crypto::wipe(db);
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    // The message is everything after the 01 and may be empty.
    message.assign(db.begin() + static_cast<ptrdiff_t>(separator + 1), db.end());
    crypto::wipe(db);
    return CKR_OK;
}

}  // namespace halvesta::pkcs11::rsa
