#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <limits>

namespace halvesta::crypto {
namespace {

// One i2d_* encoding into a vector; empty on failure.
template <class T, int (*Encode)(const T*, unsigned char**)>
std::vector<uint8_t> encoded(const T* v) {
    unsigned char* der = nullptr;
    const int len = v ? Encode(v, &der) : -1;
    if (len <= 0) return {};
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

int name_der(const X509_NAME* n, unsigned char** out) {
    return i2d_X509_NAME(n, out);
}
int integer_der(const ASN1_INTEGER* v, unsigned char** out) {
    return i2d_ASN1_INTEGER(v, out);
}
int pubkey_der(const X509_PUBKEY* v, unsigned char** out) {
    return i2d_X509_PUBKEY(v, out);
}

std::optional<std::chrono::sys_seconds> time_of(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

}  // namespace

result<certificate_info> parse_certificate(std::span<const uint8_t> der) {
    if (der.empty() || der.size() > static_cast<size_t>(std::numeric_limits<long>::max()))
        return error::not_certificate;
    const unsigned char* p = der.data();
    ossl::x509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        ossl::clear_errors();
        return error::not_certificate;
    }
    certificate_info info;
    info.subject = encoded<X509_NAME, name_der>(X509_get_subject_name(cert.get()));
    info.issuer = encoded<X509_NAME, name_der>(X509_get_issuer_name(cert.get()));
    info.serial = encoded<ASN1_INTEGER, integer_der>(X509_get0_serialNumber(cert.get()));
    info.public_key_info = encoded<X509_PUBKEY, pubkey_der>(X509_get_X509_PUBKEY(cert.get()));
    const auto from = time_of(X509_get0_notBefore(cert.get()));
    const auto to = time_of(X509_get0_notAfter(cert.get()));
    ossl::clear_errors();
    if (info.subject.empty() || info.issuer.empty() || info.serial.empty() ||
        info.public_key_info.empty() || !from || !to)
        return error::not_certificate;
    info.not_before = *from;
    info.not_after = *to;
    return info;
}

result<public_key> certificate_key(const certificate_info& cert) {
    return public_key::from_spki(cert.public_key_info);
}

}  // namespace halvesta::crypto
