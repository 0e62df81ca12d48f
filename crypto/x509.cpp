/*
 * Parses one DER certificate with d2i_X509, then re-encodes its subject, issuer, serial and
 * SubjectPublicKeyInfo as DER and reads its common name and validity times into a
 * certificate_info. certificate_key later builds a public_key from the saved key info alone, so it
 * needs no parsed certificate.
 */
#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <limits>

namespace halvesta::crypto {
namespace {

// One i2d_* encoding into a vector; empty on failure.
template <class T, int (*Encode)(const T*, unsigned char**)>
std::vector<uint8_t> encoded(const T* v) {
    unsigned char* der = nullptr;
    // A null field gives -1 and so an empty vector, which parse_certificate treats as a missing
    // field.
    const int len = v ? Encode(v, &der) : -1;
    if (len <= 0) return {};
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Thin wrappers give each i2d function the exact pointer type that the encoded template parameter
// takes.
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
    // UTC calendar fields to seconds since 1970 (what timegm does, which Windows lacks).
    using namespace std::chrono;
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    const sys_days date = year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                          day(static_cast<unsigned>(tm.tm_mday));
    return sys_seconds(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

// The content bytes of a DER TLV (short or long form length); empty when it is malformed.
std::vector<uint8_t> tlv_content(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    long length = 0;
    int tag = 0, cls = 0;
    const int ret = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size()));
    // Bit 0x80 of the return flags a parse error. For 02 01 05 the header is 2 bytes and the
    // length 1, so the content is {05}; header plus length must equal the whole input.
    if ((ret & 0x80) != 0 || length < 0) return {};
    const auto header = static_cast<size_t>(p - der.data());
    if (header + static_cast<size_t>(length) != der.size()) return {};
    return {der.begin() + static_cast<std::ptrdiff_t>(header), der.end()};
}

std::vector<uint8_t> common_name_of(const X509_NAME* name) {
    if (name == nullptr || X509_NAME_entry_count(name) <= 0) return {};
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    // With no commonName, falls back to the first attribute, index 0.
    if (at < 0) at = 0;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    if (data == nullptr || ASN1_STRING_length(data) <= 0) return {};
    const unsigned char* bytes = ASN1_STRING_get0_data(data);
    return {bytes, bytes + ASN1_STRING_length(data)};
}

}  // namespace

result<certificate_info> parse_certificate(std::span<const uint8_t> der) {
    // d2i_X509 takes a long length, so larger inputs are refused before the cast.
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
    info.serial_content = tlv_content(info.serial);
    info.common_name = common_name_of(X509_get_subject_name(cert.get()));
    info.public_key_info = encoded<X509_PUBKEY, pubkey_der>(X509_get_X509_PUBKEY(cert.get()));
    const auto from = time_of(X509_get0_notBefore(cert.get()));
    const auto to = time_of(X509_get0_notAfter(cert.get()));
    // Empty encodings and missing times carry the failures, so the queued OpenSSL errors are
    // dropped before the checks.
    ossl::clear_errors();
    // serial_content and common_name may be empty without failing the parse.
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
