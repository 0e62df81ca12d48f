#pragma once
// OpenSSL called directly: the results the probes check the module's against.

#include "tests/pkcs11/probe.h"

#include <openssl/evp.h>

namespace halvesta::pkcs11::probe {

// OpenSSL's own result for a cipher by name (padding as the name's mechanism wants).
inline bytes ossl_cipher(const char* name, const bytes& key, const bytes& iv, const bytes& in,
                         bool pad, bool encrypt = true) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex2(c, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                       nullptr);
    EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
    EVP_CipherUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n1, &n2);
    out.resize(static_cast<std::size_t>(n1 + n2));
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(c);
    return out;
}

}  // namespace halvesta::pkcs11::probe
