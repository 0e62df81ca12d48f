// Arbitrary bytes as the certificate files the management library reads: a PKCS #12 file (with
// the seeds' password), a PKCS #7 bundle and an X.509 certificate, DER or PEM. Each parser
// either gives certificates that decode again with a kind, or throws the library's error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mgrlib/errors.h"
#include "mgrlib/files.h"
#include "mgrlib/keys.h"

namespace {

using namespace halvesta::mgrlib;

void check(const parsed_certificate& c) {
    const x509_ptr again = decode_certificate(c.der);
    if (!again || certificate_kind(again.get()) != c.kind) __builtin_trap();
}

template <typename Parse>
void attempt(Parse&& parse) {
    try {
        parse();
    } catch (const error&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    attempt([&] {
        const parsed_pkcs12 p = parse_pkcs12(bytes, "fuzz");
        for (size_t i = 1; i < p.certificates.size(); ++i) check(p.certificates[i]);
        if (p.key) {
            try {
                const private_key_material material(p.key.get());
                (void)key_id_of(material.facts());
            } catch (const error&) {}
        }
    });
    attempt([&] {
        for (const parsed_certificate& c : parse_p7b(bytes)) check(c);
    });
    attempt([&] { check(parse_x509(bytes)); });
    return 0;
}
