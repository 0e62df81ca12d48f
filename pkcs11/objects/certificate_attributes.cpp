/*
 * Fills certificate attributes from a DER certificate parsed by crypto::parse_certificate,
 * formatting its validity times through ck_date_of as ASCII CK_DATE digits.
 */
#include "pkcs11/objects/certificate_attributes.h"

#include "crypto/x509.h"
#include "pkcs11/objects/attributes.h"

#include <algorithm>
#include <string>

namespace halvesta::pkcs11 {

namespace {

// `width` decimal digits of a non-negative value, leading zeros included.
std::string digits(int value, std::size_t width) {
    // Digits are filled from the right and the rest stays '0': digits(7, 2) gives "07",
    // digits(123, 2) keeps only "23", and zero gives all zeros.
    std::string out(width, '0');
    for (auto it = out.rbegin(); it != out.rend() && value > 0; ++it, value /= 10)
        *it = static_cast<char>('0' + value % 10);
    return out;
}

}  // namespace

bool is_x509_certificate(std::span<const uint8_t> der) {
    return crypto::parse_certificate(der).ok();
}

std::array<uint8_t, 8> ck_date_of(std::chrono::sys_seconds when) {
    using namespace std::chrono;
    const year_month_day day{floor<days>(when)};
    const std::string text = digits(std::clamp(static_cast<int>(day.year()), 0, 9999), 4) +
                             digits(static_cast<int>(static_cast<unsigned>(day.month())), 2) +
                             digits(static_cast<int>(static_cast<unsigned>(day.day())), 2);
    std::array<uint8_t, 8> out{};
    std::transform(text.begin(), text.end(), out.begin(),
                   [](char c) { return static_cast<uint8_t>(c); });
    return out;
}

bool derive_certificate_attributes(pkcs11_attribute_mgr& attributes, std::span<const uint8_t> der) {
    const auto parsed = crypto::parse_certificate(der);
    // Returns before any set, so a value that does not parse changes no attribute.
    if (!parsed) return false;
    const crypto::certificate_info& cert = *parsed;
    // A non-empty label is kept; every other attribute below is always overwritten.
    if (attributes.bytes(CKA_LABEL).empty()) attributes.set(CKA_LABEL, cert.common_name);
    attributes.set(CKA_SERIAL_NUMBER, cert.serial_content);
    attributes.set(CKA_SUBJECT, cert.subject);
    attributes.set(CKA_ISSUER, cert.issuer);
    attributes.set(CKA_START_DATE, ck_date_of(cert.not_before));
    attributes.set(CKA_END_DATE, ck_date_of(cert.not_after));
    return true;
}

}  // namespace halvesta::pkcs11
