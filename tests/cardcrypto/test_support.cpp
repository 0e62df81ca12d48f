/*
 * Helpers shared by the card cryptography tests. They parse hex literals, cache one generated
 * private key per algorithm, and turn a key into the public key that its exported blob decodes to.
 * They also check card results against OpenSSL called directly. The setup helpers throw
 * std::runtime_error on any failing step, so a test stops rather than comparing against a broken
 * reference; openssl_verify reports failure as false instead.
 */
#include "tests/cardcrypto/test_support.h"

#include <openssl/rsa.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace halvesta::token::crypto::testing {

std::vector<uint8_t> hex(std::string_view s) {
    std::string digits;
    for (char c : s)
        if (c != ' ') digits.push_back(c);
    std::vector<uint8_t> out;
    // Spaces are removed first, then digits are read in pairs and an odd last digit is dropped, so
    // "0a 1" gives the single byte 0x0a. std::stoi throws when a pair does not start with a hex
    // digit.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

const private_key& generated_key(uint32_t algorithm) {
    // The cache is static: each algorithm's key is generated on its first request and reused for
    // the rest of the process. References stay valid because std::map does not move its elements
    // on insertion.
    static std::map<uint32_t, private_key> keys;
    auto it = keys.find(algorithm);
    if (it == keys.end()) {
        auto k = private_key::generate(algorithm);
        if (!k) throw std::runtime_error("key generation failed");
        it = keys.emplace(algorithm, std::move(*k)).first;
    }
    return it->second;
}

public_key exported_public(const private_key& k) {
    auto pub = k.public_part();
    if (!pub) throw std::runtime_error("no public part");
    auto blob = pub->export_blob(protocol::key_size_order::wire);
    if (!blob) throw std::runtime_error("export failed");
    // Decoding uses the private key's algorithm and the same wire order as the export.
    auto back = public_key::from_blob(k.algorithm(), *blob, protocol::key_size_order::wire);
    if (!back) throw std::runtime_error("exported blob does not import");
    return std::move(*back);
}

bool openssl_verify(EVP_PKEY* pub, uint32_t scheme, std::span<const uint8_t> input,
                    std::span<const uint8_t> signature) {
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    std::vector<uint8_t> sig(signature.begin(), signature.end());
    if (EVP_PKEY_is_a(pub, "RSA")) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
        // With a known hash scheme the digest is set, so OpenSSL treats input as a digest inside a
        // DigestInfo. Otherwise input is compared directly with the recovered PKCS #1 payload.
        if (const auto* h = find_hash_algorithm(scheme)) {
            ossl::md_ptr md(EVP_MD_fetch(nullptr, h->name, nullptr));
            if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) return false;
        }
    } else {
        // r || s to DER.
        const size_t w = signature.size() / 2;
        ossl::ecdsa_sig_ptr es(ECDSA_SIG_new());
        // The halves are r and s at equal width. ECDSA_SIG_set0 takes ownership of both when it
        // succeeds.
        BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(w), nullptr);
        BIGNUM* s = BN_bin2bn(signature.data() + w, static_cast<int>(w), nullptr);
        if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) return false;
        unsigned char* der = nullptr;
        const int len = i2d_ECDSA_SIG(es.get(), &der);
        if (len <= 0) return false;
        sig.assign(der, der + len);
        OPENSSL_free(der);
    }
    const int ok = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), input.data(), input.size());
    // Clears the error queue so that a rejected signature leaves nothing behind for later OpenSSL
    // calls.
    ERR_clear_error();
    return ok == 1;
}

std::vector<uint8_t> rsa_public_encrypt(EVP_PKEY* pub, int padding, std::span<const uint8_t> in) {
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        throw std::runtime_error("encrypt init");
    // The output buffer is the modulus size, which both raw RSA and PKCS #1 padding produce.
    std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(pub)));
    size_t len = out.size();
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1)
        throw std::runtime_error("encrypt");
    out.resize(len);
    return out;
}

std::vector<uint8_t> bn_to_bytes(const BIGNUM* v, size_t width) {
    std::vector<uint8_t> out(width);
    // Left-pads with zeros to exactly width bytes. A value longer than width makes BN_bn2binpad
    // fail, and the helper throws.
    if (BN_bn2binpad(v, out.data(), static_cast<int>(width)) < 0)
        throw std::runtime_error("bn width");
    return out;
}

}  // namespace halvesta::token::crypto::testing
