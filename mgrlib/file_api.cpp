// Parsing PKCS #12 and PKCS #7 files for the import dialog, and the imports themselves.
#include "mgrlib/containers.h"
#include "mgrlib/edge.h"
#include "mgrlib/import.h"
#include "mgrlib/text.h"
#include "mgrlib/token_objects.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace halvesta::mgrlib {
namespace {

const parsed_certificate& numbered(const std::vector<parsed_certificate>& list, int number) {
    // The number is a 0-based index: with 3 certificates, numbers 0 to 2 pass, while 3 or -1 are
    // no_certificate.
    require(number >= 0 && static_cast<size_t>(number) < list.size(), errc::no_certificate);
    return list[static_cast<size_t>(number)];
}

const parsed_pkcs12& the_pkcs12(library_state& state) {
    // Each parse resets this field first, so after a failed parse this fails with not_parsed
    // rather than serving an older file.
    require(state.pkcs12.has_value(), errc::not_parsed);
    return *state.pkcs12;
}

const std::vector<parsed_certificate>& the_p7b(library_state& state) {
    require(state.p7b.has_value(), errc::not_parsed);
    return *state.p7b;
}

// The DER bytes into the caller's buffer of *length bytes; *length becomes the DER length.
void copy_certificate(const parsed_certificate& certificate, unsigned char* out, int* length) {
    // A negative *length or a buffer shorter than the DER is errc::arguments, and then nothing is
    // copied.
    require(*length >= 0 && static_cast<size_t>(*length) >= certificate.der.size(),
            errc::arguments);
    std::memcpy(out, certificate.der.data(), certificate.der.size());
    *length = static_cast<int>(certificate.der.size());
}

// Compares the CKA_VALUE of every certificate object without a container, byte for byte, with der.
// Certificates inside containers are ignored.
bool standalone_holds(library_state& state, int idx, std::span<const uint8_t> der) {
    for (const token_object& o : find_objects(state, idx, CKO_CERTIFICATE)) {
        if (!o.container.empty()) continue;
        const std::vector<uint8_t> value = attribute_bytes(state, idx, o.handle, CKA_VALUE);
        if (std::equal(value.begin(), value.end(), der.begin(), der.end())) return true;
    }
    return false;
}

// A certificate without a named container: into the container that holds its key, else
// stand-alone (roots, CAs, and end-entity certificates whose key is not on the token) unless
// the same certificate already stands alone there (a chain shared by several files).
void import_where_its_key_is(library_state& state, int idx, const parsed_certificate& certificate) {
    const x509_ptr x = decode_certificate(certificate.der);
    std::optional<key_place> place;
    // errc::unsupported_key means no container can hold this key, so the certificate falls through
    // to the stand-alone branch. Every other error propagates.
    try {
        place = container_of_key(state, idx, public_facts_of(X509_get0_pubkey(x.get())));
    } catch (const error& e) {
        if (e.reason() != errc::unsupported_key) throw;
    }
    if (place) {
        // The place was found by the public key, so the import demands a matching key in that
        // half.
        import_into_container(state, idx, place->container, place->key_spec, certificate.der,
                              nullptr, key_match::required);
    } else if (!standalone_holds(state, idx, certificate.der)) {
        import_standalone(state, idx, certificate.der);
    }
}

}  // namespace
}  // namespace halvesta::mgrlib

using namespace halvesta::mgrlib;

extern "C" int pkcs12_file_parse(const char* path, const char* password, int* count) {
    return guarded([&](library_state& state) {
        require(path != nullptr && count != nullptr, errc::arguments);
        // Resetting before reading makes a failed parse leave no earlier file behind.
        state.pkcs12.reset();
        std::vector<uint8_t> bytes = read_file(path);
        parsed_pkcs12 parsed = parse_pkcs12(bytes, password);
        // The raw file bytes carry the private key and are wiped before the vector is freed. This
        // runs only when parsing succeeded.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        *count = static_cast<int>(parsed.certificates.size());
        state.pkcs12 = std::move(parsed);
    });
}

extern "C" int p7b_file_parse(const char* path, int* count) {
    return guarded([&](library_state& state) {
        require(path != nullptr && count != nullptr, errc::arguments);
        state.p7b.reset();
        std::vector<parsed_certificate> parsed = parse_p7b(read_file(path));
        *count = static_cast<int>(parsed.size());
        state.p7b = std::move(parsed);
    });
}

extern "C" int pkcs12_file_get_certinfo(int number, int* kind) {
    return guarded([&](library_state& state) {
        require(kind != nullptr, errc::arguments);
        *kind = numbered(the_pkcs12(state).certificates, number).kind;
    });
}

extern "C" int p7b_file_get_certinfo(int number, int* kind) {
    return guarded([&](library_state& state) {
        require(kind != nullptr, errc::arguments);
        *kind = numbered(the_p7b(state), number).kind;
    });
}

extern "C" int pkcs12_file_get_cert(int number, unsigned char* cert, int* length) {
    return guarded([&](library_state& state) {
        require(cert != nullptr && length != nullptr, errc::arguments);
        copy_certificate(numbered(the_pkcs12(state).certificates, number), cert, length);
    });
}

extern "C" int p7b_file_get_cert(int number, unsigned char* cert, int* length) {
    return guarded([&](library_state& state) {
        require(cert != nullptr && length != nullptr, errc::arguments);
        copy_certificate(numbered(the_p7b(state), number), cert, length);
    });
}

extern "C" int pkcs12_import_certificate(int idx, const char* container, int key_spec, int number) {
    return guarded([&](library_state& state) {
        // The check is written out here instead of using the_pkcs12, because the key must be
        // released through a non-const reference.
        require(state.pkcs12.has_value(), errc::not_parsed);
        parsed_pkcs12& file = *state.pkcs12;
        const parsed_certificate& certificate = numbered(file.certificates, number);
        // A null container with number 0 is not routed here. It reaches check_container_args and
        // fails as errc::arguments.
        if (container == nullptr && number != 0) {
            import_where_its_key_is(state, idx, certificate);
            return;
        }
        check_container_args(container, key_spec);
        // The key goes onto one token once; the file is parsed again for another.
        require(number != 0 || !file.had_key || file.key, errc::not_parsed);
        EVP_PKEY* key = number == 0 ? file.key.get() : nullptr;
        import_into_container(state, idx, container, static_cast<CK_ULONG>(key_spec), certificate.der,
                              key, key_match::optional);
        // The key is released only after a successful import; a failed import keeps it for another
        // try.
        if (key != nullptr) file.key.reset();  // freed, and so wiped, by OpenSSL
    });
}

extern "C" int p7b_import_certificate(int idx, const char* container, int key_spec, int number) {
    return guarded([&](library_state& state) {
        const parsed_certificate& certificate = numbered(the_p7b(state), number);
        // A null container routes by key, and key_spec is then not looked at.
        if (container == nullptr) {
            import_where_its_key_is(state, idx, certificate);
            return;
        }
        check_container_args(container, key_spec);
        import_into_container(state, idx, container, static_cast<CK_ULONG>(key_spec), certificate.der,
                              nullptr, key_match::optional);
    });
}

extern "C" int x509_import_certificate(int idx, const char* path) {
    return guarded([&](library_state& state) {
        require(path != nullptr, errc::arguments);
        import_where_its_key_is(state, idx, parse_x509(read_file(path)));
    });
}

extern "C" int x509_import_container_certificate(int idx, const char* container, int key_spec,
                                                 const char* path) {
    return guarded([&](library_state& state) {
        check_container_args(container, key_spec);
        require(path != nullptr, errc::arguments);
        const parsed_certificate certificate = parse_x509(read_file(path));
        import_into_container(
            state, idx, container, static_cast<CK_ULONG>(key_spec), certificate.der, nullptr,
            certificate.kind == HMGR_CERT_END_ENTITY ? key_match::required : key_match::optional);
    });
}

extern "C" int x509_get_certificate_container(int reserved, const unsigned char* der, int length,
                                              int* key_spec, char* name) {
    return guarded([&](library_state& state) {
        require(reserved == 0 && der != nullptr && length > 0 && key_spec != nullptr && name != nullptr,
                errc::arguments);
        const parsed_certificate certificate =
            parse_x509(std::span<const uint8_t>(der, static_cast<size_t>(length)));
        // parse_x509 accepts PEM as well, so its re-encoded DER is decoded again to reach the
        // public key.
        const x509_ptr x = decode_certificate(certificate.der);
        const public_key_facts facts = public_facts_of(X509_get0_pubkey(x.get()));
        // Tokens are searched in index order and the first container that matches wins. Only when
        // no token has one does the call end in no_key.
        for (int idx = 0; idx < static_cast<int>(state.tokens.size()); ++idx) {
            if (const auto place = container_of_key(state, idx, facts)) {
                *key_spec = static_cast<int>(place->key_spec);
                copy_out(place->container, name, HMGR_CONTAINER_NAME_SIZE);
                return;
            }
        }
        fail(errc::no_key);
    });
}
