// X.509 certificates: the fields a token object needs, read out of one DER certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/public_key.h"

namespace halvesta::crypto {

struct certificate_info {
    std::vector<uint8_t> subject;          // DER Name
    std::vector<uint8_t> issuer;           // DER Name
    std::vector<uint8_t> serial;           // DER INTEGER, tag and length included
    std::vector<uint8_t> serial_content;   // the INTEGER's content bytes alone
    // The value bytes of the subject's first commonName (2.5.4.3) attribute, or of its first
    // attribute when it has none (empty for an empty subject).
    std::vector<uint8_t> common_name;
    std::chrono::sys_seconds not_before;   // UTC
    std::chrono::sys_seconds not_after;    // UTC
    std::vector<uint8_t> public_key_info;  // DER SubjectPublicKeyInfo
};

// Exactly one DER certificate and nothing after it; anything else (empty, truncated, another
// structure, trailing bytes) gives error::not_certificate.
result<certificate_info> parse_certificate(std::span<const uint8_t> der);

// The certificate's public key (error::unsupported for a key type or curve we do not use).
result<public_key> certificate_key(const certificate_info& cert);

}  // namespace halvesta::crypto
