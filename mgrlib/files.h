#pragma once
// Certificate files parsed with OpenSSL: PKCS #12 (with its password), PKCS #7 certificate
// bundles and single X.509 certificates (DER or PEM). Every parser takes the whole input and
// throws error(file_format) for anything else: trailing bytes, a truncated structure, no
// certificate where one is needed. These are the parsers of the fuzz target.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvesta::mgrlib {

struct x509_free_t {
    void operator()(X509* x) const { X509_free(x); }
};
struct pkey_free_t {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using x509_ptr = std::unique_ptr<X509, x509_free_t>;
using pkey_ptr = std::shared_ptr<EVP_PKEY>;

struct parsed_certificate {
    std::vector<uint8_t> der;
    int kind = 0;  // HMGR_CERT_*
};

struct parsed_pkcs12 {
    // The certificate of the private key first (when there is a key), then the others in file
    // order.
    std::vector<parsed_certificate> certificates;
    pkey_ptr key;  // may be empty; let go (and so wiped) once it is on a token
    bool had_key = false;
};

// A file of at most 1 MiB; throws error(file).
std::vector<uint8_t> read_file(const std::string& path);

// Throws error(password) for a wrong password, error(file_format) for anything that is no
// PKCS #12 file.
parsed_pkcs12 parse_pkcs12(std::span<const uint8_t> bytes, const char* password);
std::vector<parsed_certificate> parse_p7b(std::span<const uint8_t> bytes);
parsed_certificate parse_x509(std::span<const uint8_t> bytes);

// One DER certificate taking the whole input; null for anything else.
x509_ptr decode_certificate(std::span<const uint8_t> der);
// HMGR_CERT_ROOT for a self-signed CA, HMGR_CERT_CA for another CA, else HMGR_CERT_END_ENTITY.
int certificate_kind(X509* certificate);

}  // namespace halvesta::mgrlib
