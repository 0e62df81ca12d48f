/*
 * Computes message digests on the host through OpenSSL EVP, choosing the digest by the token's
 * algorithm identifier from an eight-row table of OpenSSL names and output lengths. select must
 * succeed before update and finish. finish spends the context, so another digest needs another
 * select.
 */
#include "pkcs11/ops/digest_holder.h"

#include "protocol/algorithms.h"

#include <array>

namespace halvesta::pkcs11 {

namespace {

namespace alg = protocol::alg;

struct md_row {
    uint32_t algorithm;
    const char* name;  // as OpenSSL's default provider knows it
    std::size_t length;
};

constexpr std::array<md_row, 8> md_rows = {{
    {alg::md5, "MD5", 16},
    {alg::sha1, "SHA1", 20},
    {alg::sha224, "SHA224", 28},
    {alg::sha256, "SHA256", 32},
    {alg::sha384, "SHA384", 48},
    {alg::sha512, "SHA512", 64},
    {alg::sha512_224, "SHA512-224", 28},
    {alg::sha512_256, "SHA512-256", 32},
}};

// Linear lookup returning nullptr for an identifier with no row, which length_of turns into 0 and
// select into CKR_MECHANISM_INVALID.
const md_row* row_of(uint32_t algorithm) {
    for (const md_row& r : md_rows) {
        if (r.algorithm == algorithm) return &r;
    }
    return nullptr;
}

// Fetched once for the life of the process: a fetch costs a provider lookup.
const EVP_MD* md_of(const md_row& r) {
    // Built on the first call, with one fetch per row in table order so that a row's position
    // indexes its EVP_MD. A name the provider does not know stays nullptr.
    static const auto fetched = [] {
        std::array<EVP_MD*, md_rows.size()> mds{};
        for (std::size_t i = 0; i < md_rows.size(); ++i)
            mds[i] = EVP_MD_fetch(nullptr, md_rows[i].name, nullptr);
        // Failed fetches leave entries on OpenSSL's error queue; clearing them keeps later error
        // checks from seeing them.
        ossl::clear_errors();
        return mds;
    }();
    // The pointer difference is the row's index, which holds because r always points into md_rows,
    // as row_of's results do.
    return fetched[static_cast<std::size_t>(&r - md_rows.data())];
}

}  // namespace

bool digest_holder::known(uint32_t algorithm) {
    return row_of(algorithm) != nullptr;
}

std::size_t digest_holder::length_of(uint32_t algorithm) {
    const md_row* r = row_of(algorithm);
    return r != nullptr ? r->length : 0;
}

CK_RV digest_holder::select(uint32_t algorithm) {
    // The old context is dropped before any check, so a failed select leaves no digest running and
    // algorithm 0.
    ctx_.reset();
    algorithm_ = 0;
    const md_row* r = row_of(algorithm);
    if (r == nullptr) return CKR_MECHANISM_INVALID;
    const EVP_MD* md = md_of(*r);
    if (md == nullptr) return CKR_MECHANISM_INVALID;
    ossl::md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx) return CKR_HOST_MEMORY;
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
        ossl::clear_errors();
        return CKR_FUNCTION_FAILED;
    }
    ctx_ = std::move(ctx);
    algorithm_ = algorithm;
    return CKR_OK;
}

CK_RV digest_holder::update(std::span<const uint8_t> data) {
    if (!ctx_) return CKR_OPERATION_NOT_INITIALIZED;
    if (data.empty()) return CKR_OK;
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
        ossl::clear_errors();
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV digest_holder::finish(std::span<uint8_t> out) {
    if (!ctx_) return CKR_OPERATION_NOT_INITIALIZED;
    if (out.size() < size()) return CKR_BUFFER_TOO_SMALL;
    unsigned int written = 0;
    const int ok = EVP_DigestFinal_ex(ctx_.get(), out.data(), &written);
    // The context is released whether or not the final step succeeded, so even a failed finish
    // needs a new select.
    ctx_.reset();
    if (ok != 1) {
        ossl::clear_errors();
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

}  // namespace halvesta::pkcs11
