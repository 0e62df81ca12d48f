/*
 * Reads certificate files into memory and decodes them with OpenSSL into DER bytes tagged with an
 * HMGR_CERT_* kind, plus the private key for PKCS #12. read_file caps input at file_max. Each
 * parser then takes the whole byte span. The P7B and X.509 parsers read PEM when the text starts
 * with "-----BEGIN" after whitespace, and strict DER otherwise, where decode_whole rejects
 * trailing bytes. Every decoded X509 is re-encoded by parsed_of, so callers hold DER bytes rather
 * than X509 objects. OpenSSL's error queue is cleared after each decode so that no entries are
 * left behind for later calls.
 */
#include "mgrlib/files.h"

#include "mgrlib/errors.h"
#include "mgrlib/halvesta_mgrlib.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string_view>

namespace halvesta::mgrlib {
namespace {

// The size limit for files and for decoder input: 1 << 20 is 1,048,576 bytes.
constexpr size_t file_max = 1 << 20;
constexpr std::string_view pem_begin = "-----BEGIN";

struct bio_free_t {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct p12_free_t {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct p7_free_t {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct stack_free_t {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free_t>;

// Leading blanks and line breaks are skipped. Empty or all-whitespace input is not PEM, so it goes
// down the DER path and fails there.
bool looks_like_pem(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t start = text.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && text.substr(start).starts_with(pem_begin);
}

bio_ptr memory_bio(std::span<const uint8_t> bytes) {
    // BIO_new_mem_buf takes an int length, so the size is bounded first. The BIO reads the
    // caller's bytes in place, so they must outlive it.
    require(bytes.size() <= file_max, errc::file_format);
    bio_ptr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    require(bio != nullptr, errc::failed);
    return bio;
}

// The whole input as one DER structure of a type; nothing when bytes are left over.
template <typename T, typename D2i, typename Free>
T* decode_whole(std::span<const uint8_t> bytes, D2i d2i, Free free) {
    // Empty or oversized input gives null rather than an exception; callers turn null into
    // file_format.
    if (bytes.empty() || bytes.size() > file_max) return nullptr;
    const unsigned char* p = bytes.data();
    T* out = d2i(nullptr, &p, static_cast<long>(bytes.size()));
    // d2i advances p past what it decoded. A 1000-byte certificate followed by 2 stray bytes
    // leaves p 2 short of the end and is rejected.
    if (out != nullptr && p != bytes.data() + bytes.size()) {
        free(out);
        return nullptr;
    }
    return out;
}

parsed_certificate parsed_of(X509* certificate) {
    parsed_certificate out;
    // The first i2d call only measures. The second writes through a copy of the pointer, because
    // i2d advances it.
    const int length = i2d_X509(certificate, nullptr);
    require(length > 0, errc::file_format);
    out.der.resize(static_cast<size_t>(length));
    unsigned char* p = out.der.data();
    require(i2d_X509(certificate, &p) == length, errc::file_format);
    out.kind = certificate_kind(certificate);
    return out;
}

}  // namespace

// Reads in 4 KiB chunks. Exceeding file_max closes the file and fails with file_format, so exactly
// 1 MiB is accepted and one byte more is not. A read error is errc::file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    require(f != nullptr, errc::file);
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        if (bytes.size() + n > file_max) {
            std::fclose(f);
            fail(errc::file_format);
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    require(!bad, errc::file);
    return bytes;
}

x509_ptr decode_certificate(std::span<const uint8_t> der) {
    return x509_ptr(decode_whole<X509>(der, d2i_X509, X509_free));
}

int certificate_kind(X509* certificate) {
    // X509_check_ca returning 0 means no CA, which is end-entity. A CA counts as root only when
    // OpenSSL flags it self-signed (EXFLAG_SS).
    X509_check_purpose(certificate, -1, 0);  // computes the extension flags
    if (X509_check_ca(certificate) == 0) return HMGR_CERT_END_ENTITY;
    return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0 ? HMGR_CERT_ROOT : HMGR_CERT_CA;
}

parsed_pkcs12 parse_pkcs12(std::span<const uint8_t> bytes, const char* password) {
    const std::unique_ptr<PKCS12, p12_free_t> p12(
        decode_whole<PKCS12>(bytes, d2i_PKCS12, PKCS12_free));
    ERR_clear_error();
    require(p12 != nullptr, errc::file_format);
    const char* pass = password != nullptr ? password : "";
    // The MAC is checked before PKCS12_parse so that a wrong password reports errc::password and
    // not file_format. A file without a MAC skips this.
    if (PKCS12_mac_present(p12.get())) {
        // An empty password may have been written as no password at all.
        const bool ok = PKCS12_verify_mac(p12.get(), pass, -1) == 1 ||
                        (*pass == '\0' && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1);
        ERR_clear_error();
        require(ok, errc::password);
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    // Outputs are put under owning pointers before parsed is tested, so they are freed when
    // parsing failed.
    const int parsed = PKCS12_parse(p12.get(), pass, &key, &certificate, &others);
    ERR_clear_error();
    parsed_pkcs12 out;
    out.key = pkey_ptr(key, pkey_free_t{});
    const x509_ptr own(certificate);
    const std::unique_ptr<STACK_OF(X509), stack_free_t> rest(others);
    require(parsed == 1, errc::file_format);
    if (own) {
        out.certificates.push_back(parsed_of(own.get()));
        // The key's own certificate is marked end-entity whatever its extensions say.
        out.certificates.front().kind = HMGR_CERT_END_ENTITY;  // the key's own certificate
    }
    for (int i = 0; rest && i < sk_X509_num(rest.get()); ++i)
        out.certificates.push_back(parsed_of(sk_X509_value(rest.get(), i)));
    // A key whose certificate is not in the file cannot go anywhere.
    if (out.key && !own) out.key.reset();
    // had_key is set after an unmatched key is dropped, so it is true only for a key that can be
    // imported.
    out.had_key = out.key != nullptr;
    return out;
}

std::vector<parsed_certificate> parse_p7b(std::span<const uint8_t> bytes) {
    std::unique_ptr<PKCS7, p7_free_t> p7;
    if (looks_like_pem(bytes)) {
        const bio_ptr bio = memory_bio(bytes);
        p7.reset(PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, nullptr));
    } else {
        p7.reset(decode_whole<PKCS7>(bytes, d2i_PKCS7, PKCS7_free));
    }
    ERR_clear_error();
    // Only signed-data is accepted. A bundle with no certificate list gives an empty vector, not
    // an error.
    require(p7 != nullptr && PKCS7_type_is_signed(p7.get()) && p7->d.sign != nullptr,
            errc::file_format);
    std::vector<parsed_certificate> out;
    STACK_OF(X509)* certificates = p7->d.sign->cert;
    for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i)
        out.push_back(parsed_of(sk_X509_value(certificates, i)));
    return out;
}

parsed_certificate parse_x509(std::span<const uint8_t> bytes) {
    x509_ptr certificate;
    if (looks_like_pem(bytes)) {
        const bio_ptr bio = memory_bio(bytes);
        certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    } else {
        certificate = decode_certificate(bytes);
    }
    ERR_clear_error();
    require(certificate != nullptr, errc::file_format);
    return parsed_of(certificate.get());
}

}  // namespace halvesta::mgrlib
