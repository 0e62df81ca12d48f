#include "pkcs11/objects/certificate_attributes.h"

#include "crypto/x509.h"
#include "pkcs11/objects/attributes.h"

#include <algorithm>

namespace halvesta::pkcs11 {

namespace {

// `width` decimal digits of `value`, leading zeros included.
void put_digits(uint8_t* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

bool is_x509_certificate(std::span<const uint8_t> der) {
    return crypto::parse_certificate(der).ok();
}

std::array<uint8_t, 8> ck_date_of(std::chrono::sys_seconds when) {
    using namespace std::chrono;
    const year_month_day day{floor<days>(when)};
    std::array<uint8_t, 8> out{};
    put_digits(out.data(), std::clamp(static_cast<int>(day.year()), 0, 9999), 4);
    put_digits(out.data() + 4, static_cast<int>(static_cast<unsigned>(day.month())), 2);
    put_digits(out.data() + 6, static_cast<int>(static_cast<unsigned>(day.day())), 2);
    return out;
}

bool derive_certificate_attributes(pkcs11_attribute_mgr& attributes, std::span<const uint8_t> der) {
    const auto parsed = crypto::parse_certificate(der);
    if (!parsed) return false;
    const crypto::certificate_info& cert = *parsed;
    if (attributes.bytes(CKA_LABEL).empty()) attributes.set(CKA_LABEL, cert.common_name);
    attributes.set(CKA_SERIAL_NUMBER, cert.serial_content);
    attributes.set(CKA_SUBJECT, cert.subject);
    attributes.set(CKA_ISSUER, cert.issuer);
    attributes.set(CKA_START_DATE, ck_date_of(cert.not_before));
    attributes.set(CKA_END_DATE, ck_date_of(cert.not_after));
    return true;
}

}  // namespace halvesta::pkcs11
