#pragma once
// Certificate attributes taken from a DER X.509 certificate: CKA_SERIAL_NUMBER (the INTEGER's
// content bytes), CKA_SUBJECT and CKA_ISSUER (DER names), CKA_START_DATE and CKA_END_DATE
// (CK_DATE: four year digits, two month digits, two day digits), and CKA_LABEL = the subject's
// common name when the object has no label or an empty one.

#include "pkcs11/cryptoki.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace halvesta::pkcs11 {

class pkcs11_attribute_mgr;

// True when the bytes are exactly one DER X.509 certificate.
bool is_x509_certificate(std::span<const uint8_t> der);

// Sets the attributes above on the list. A value that is not a certificate changes nothing
// and returns false (no error: a stored value that does not parse simply gives no attributes).
bool derive_certificate_attributes(pkcs11_attribute_mgr& attributes, std::span<const uint8_t> der);

// The CK_DATE digits of a UTC time; a year outside 0-9999 is clamped to that range.
std::array<uint8_t, 8> ck_date_of(std::chrono::sys_seconds when);

}  // namespace halvesta::pkcs11
