/*
 * Maps each digest_alg to its OpenSSL name and output size through a table indexed by the enum's
 * value, and wraps an OpenSSL digest context in hasher. fetched_md fetches every algorithm once
 * and keeps them for the process. A hasher is made by start, fed by update any number of times and
 * closed by one finish, after which it refuses further calls. digest chains these three steps.
 * Each OpenSSL failure clears the error queue and becomes error::backend.
 */
#include "crypto/digest.h"

#include <array>

namespace halvesta::crypto {
namespace {

struct md_row {
    digest_alg alg;
    const char* name;
    size_t size;
};

// Each row must sit at the index equal to its enum value, because lookups index the table
// directly; the check below enforces this at compile time.
constexpr std::array<md_row, 8> md_table{{
    {digest_alg::sha1, "SHA1", 20},
    {digest_alg::sha224, "SHA224", 28},
    {digest_alg::sha256, "SHA256", 32},
    {digest_alg::sha384, "SHA384", 48},
    {digest_alg::sha512, "SHA512", 64},
    {digest_alg::md5, "MD5", 16},
    {digest_alg::sha512_224, "SHA512-224", 28},
    {digest_alg::sha512_256, "SHA512-256", 32},
}};

// The enum's underlying value is the row index, e.g. sha256 gives 2.
constexpr size_t index_of(digest_alg alg) noexcept {
    return static_cast<size_t>(alg);
}

constexpr bool rows_in_enum_order() {
    for (size_t i = 0; i < md_table.size(); ++i)
        if (index_of(md_table[i].alg) != i) return false;
    return true;
}
static_assert(rows_in_enum_order());

}  // namespace

size_t digest_size(digest_alg alg) noexcept {
    // A value beyond the eight enumerators gives 0 instead of reading past the table.
    return index_of(alg) < md_table.size() ? md_table[index_of(alg)].size : 0;
}

const EVP_MD* fetched_md(digest_alg alg) noexcept {
    // Fetched once and kept for the life of the process: a fetch costs a provider lookup.
    static const auto fetched = [] {
        // A name that cannot be fetched leaves null in its slot, and its queued errors are
        // cleared.
        std::array<EVP_MD*, md_table.size()> mds{};
        for (size_t i = 0; i < md_table.size(); ++i)
            mds[i] = EVP_MD_fetch(nullptr, md_table[i].name, nullptr);
        ossl::clear_errors();
        return mds;
    }();
    // Null both for an unfetchable algorithm and for an out-of-range value.
    return index_of(alg) < fetched.size() ? fetched[index_of(alg)] : nullptr;
}

result<std::vector<uint8_t>> digest(digest_alg alg, std::span<const uint8_t> data) {
    auto h = hasher::start(alg);
    if (!h) return h.err();
    if (auto s = h->update(data); !s) return s.err();
    return h->finish();
}

result<hasher> hasher::start(digest_alg alg) {
    const EVP_MD* md = fetched_md(alg);
    if (md == nullptr) return error::unsupported;
    ossl::md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    return hasher(alg, std::move(ctx));
}

status hasher::update(std::span<const uint8_t> data) {
    // finish sets finished_, so any call after it is refused.
    if (finished_) return error::invalid_argument;
    if (data.empty()) return {};
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
        ossl::clear_errors();
        return error::backend;
    }
    return {};
}

status hasher::finish(std::span<uint8_t> out) {
    if (finished_) return error::invalid_argument;
    // Checked before finished_ is set, so a short buffer leaves the hasher usable for another
    // finish.
    if (out.size() < size()) return error::bad_length;
    // Set before the final call, so a backend failure also spends the hasher.
    finished_ = true;
    unsigned int n = 0;
    // The written length must match the table, e.g. 48 bytes for sha384.
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != size()) {
        ossl::clear_errors();
        return error::backend;
    }
    return {};
}

result<std::vector<uint8_t>> hasher::finish() {
    std::vector<uint8_t> out(size());
    if (auto s = finish(out); !s) return s.err();
    return out;
}

}  // namespace halvesta::crypto
