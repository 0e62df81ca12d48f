// helper_get_cert_info2 and helper_show_cert_ui.
#include "mgrlib/edge.h"
#include "mgrlib/files.h"
#include "mgrlib/text.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace halvesta::mgrlib {
namespace {

// Uses RFC 2253 one-line form with ESC_MSB cleared, so bytes above 0x7F are kept rather than
// escaped. A memory BIO's data is not NUL-terminated, so the length returned is what bounds the
// copy.
std::string name_text(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    require(bio != nullptr, errc::failed);
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string out(data != nullptr && length > 0 ? data : "",
                    length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(bio);
    return out;
}

// Only the date is kept and the time of day is dropped. tm_year counts from 1900 and tm_mon from
// 0, hence the two offsets.
std::string date_text(const ASN1_TIME* time) {
    std::tm tm{};
    require(time != nullptr && ASN1_TIME_to_tm(time, &tm) == 1, errc::file_format);
    char text[40];
    std::snprintf(text, sizeof text, "%.4d-%.2d-%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return text;
}

std::string serial_text(const ASN1_INTEGER* serial) {
    // A serial that cannot be converted counts as a badly formed certificate, while a failed hex
    // conversion counts as a plain failure.
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    require(bn != nullptr, errc::file_format);
    char* hex = BN_bn2hex(bn);
    BN_free(bn);
    require(hex != nullptr, errc::failed);
    std::string out(hex);
    OPENSSL_free(hex);
    return out;
}

}  // namespace
}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;

extern "C" int helper_get_cert_info2(const unsigned char* der, int length,
                                     halvesta_cert_info* info) {
    return guarded([&](library_state&) {
        require(der != nullptr && length > 0 && info != nullptr, errc::arguments);
        const x509_ptr x =
            decode_certificate(std::span<const uint8_t>(der, static_cast<size_t>(length)));
        require(x != nullptr, errc::file_format);
        // The fields are filled into a local struct and copied to *info only at the end.
        halvesta_cert_info out{};
        copy_out(name_text(X509_get_subject_name(x.get())), out.subject, sizeof out.subject);
        copy_out(name_text(X509_get_issuer_name(x.get())), out.issuer, sizeof out.issuer);
        // X509_get_version is zero-based, so a v3 certificate (value 2) is reported as 3.
        out.version = static_cast<int>(X509_get_version(x.get())) + 1;
        copy_out(serial_text(X509_get0_serialNumber(x.get())), out.serial, sizeof out.serial);
        copy_out(date_text(X509_get0_notBefore(x.get())), out.valid_from, sizeof out.valid_from);
        copy_out(date_text(X509_get0_notAfter(x.get())), out.valid_to, sizeof out.valid_to);
        out.kind = certificate_kind(x.get());
        *info = out;
    });
}

// The arguments are ignored and the call always reports not supported.
extern "C" int helper_show_cert_ui(void*, const unsigned char*, int) {
    return HMGR_E_NOT_SUPPORTED;
}
