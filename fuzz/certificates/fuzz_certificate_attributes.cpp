// Outside bytes into the attributes a certificate object takes from its value, and into the
// EC point forms a key object may carry. The first byte picks the entry point. A value that
// derives must give eight date digits each, names and a serial, and keep a given label; one
// that does not derive must leave the object as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pkcs11/objects/attributes.h"
#include "pkcs11/objects/certificate_attributes.h"
#include "pkcs11/objects/key_import.h"

namespace {

using namespace halvesta::pkcs11;

void require(bool ok) {
    if (!ok) std::abort();
}

bool digits(std::span<const uint8_t> date) {
    return date.size() == 8 &&
           std::all_of(date.begin(), date.end(), [](uint8_t c) { return c >= '0' && c <= '9'; });
}

void derive(std::span<const uint8_t> der, bool labelled) {
    pkcs11_attribute_mgr a;
    constexpr std::string_view label = "kept";
    if (labelled) a.set(CKA_LABEL, label);
    const auto before = a.to_blob();
    const bool derived = derive_certificate_attributes(a, der);
    require(derived == is_x509_certificate(der));
    if (!derived) {
        require(a.to_blob() == before);
        return;
    }
    require(digits(a.bytes(CKA_START_DATE)) && digits(a.bytes(CKA_END_DATE)));
    require(!a.bytes(CKA_SUBJECT).empty() && !a.bytes(CKA_ISSUER).empty());
    require(!a.bytes(CKA_SERIAL_NUMBER).empty());
    if (labelled) {
        const auto kept = a.bytes(CKA_LABEL);
        require(std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size()) == label);
    }
}

void point(std::span<const uint8_t> given, std::size_t coordinate) {
    const auto raw = raw_ec_point(given, coordinate);
    if (!raw) return;
    require(raw->size() == 1 + 2 * coordinate && (*raw)[0] == 0x04);
    const auto der = der_ec_point(*raw);
    require(raw_ec_point(der, coordinate) == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: derive(rest, false); break;
        case 1: derive(rest, true); break;
        case 2: point(rest, ec_coordinate_size(256)); break;
        default: point(rest, ec_coordinate_size(521)); break;
    }
    return 0;
}
