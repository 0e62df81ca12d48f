// `cert ...`: certificates in container halves and stand-alone ones; import from PKCS #12 or
// X.509 files, export as DER or PEM, the user's certificate store.
#include "mgrlib/halvesta_mgrlib.h"
#include "tools/halvesta-tool/handlers.h"
#include "tools/halvesta-tool/session.h"

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace halvesta::tool {
namespace {

using bytes = std::vector<unsigned char>;

// Maps the library's kinds 0 to 2 to names; any other value, including the -1 that
// import_certificates starts with, gives "unknown".
const char* kind_name(int kind) {
    static const char* const kinds[] = {"end-entity", "root", "ca"};
    return kind >= 0 && kind <= 2 ? kinds[kind] : "unknown";
}

// Any spec other than the signature one is named exchange.
const char* spec_name(int spec) { return spec == HMGR_SPEC_SIGNATURE ? "signature" : "exchange"; }

// Defaults to exchange; takes either the name or the number 1 or 2.
int spec_option(const arguments& args) {
    const std::string s = args.get("--spec").value_or("exchange");
    if (s == "exchange" || s == "1") return HMGR_SPEC_EXCHANGE;
    if (s == "signature" || s == "2") return HMGR_SPEC_SIGNATURE;
    throw usage_error{"--spec takes exchange or signature"};
}

// Where a certificate is: a container half, or a stand-alone certificate by number.
struct place {
    // Set when the certificate is in a container; spec then picks which of its halves.
    std::optional<std::string> container;
    int spec = HMGR_SPEC_EXCHANGE;
    // Stays -1 when the certificate is named by container.
    int standalone = -1;
};

// Exactly one of --container and --standalone must be given, both or neither is a usage error; a
// stand-alone number has 1 to 4 digits, so stoi always fits. --spec is parsed in both cases,
// though stand-alone reads and deletes ignore it.
place place_option(const arguments& args) {
    place p;
    p.container = args.get("--container");
    const auto alone = args.get("--standalone");
    if (p.container.has_value() == alone.has_value())
        throw usage_error{"name the certificate with --container NAME [--spec ...] or "
                          "--standalone N"};
    if (alone) {
        if (alone->empty() || alone->size() > 4 ||
            alone->find_first_not_of("0123456789") != std::string::npos)
            throw usage_error{"--standalone takes a number from `cert list`"};
        p.standalone = std::stoi(*alone);
    }
    p.spec = spec_option(args);
    return p;
}

// The buffer's size goes in through length as the capacity and comes back as the certificate's
// size; a stand-alone number is compared with the current count first, so a number past the end
// fails with HMGR_E_NO_CERTIFICATE before token_get_cert is called.
bytes read_cert(int idx, const place& p) {
    bytes der(HMGR_CERT_BUFFER);
    int length = HMGR_CERT_BUFFER;
    if (p.container) {
        check(container_get_cert(idx, p.container->c_str(), p.spec, der.data(), &length),
              "reading the certificate of " + *p.container + " (" + spec_name(p.spec) + ")");
    } else {
        int count = 0;
        check(token_find_standalone_certs(idx, &count), "listing the stand-alone certificates");
        if (p.standalone >= count)
            throw failure{HMGR_E_NO_CERTIFICATE,
                          "reading stand-alone certificate " + std::to_string(p.standalone)};
        check(token_get_cert(idx, p.standalone, der.data(), &length),
              "reading stand-alone certificate " + std::to_string(p.standalone));
    }
    // The reported length is range-checked before resize so the vector never grows past the bytes
    // the library could have written.
    if (length < 0 || length > HMGR_CERT_BUFFER) throw failure{HMGR_E_FAILED, "reading a certificate"};
    der.resize(static_cast<size_t>(length));
    return der;
}

value describe(const bytes& der) {
    halvesta_cert_info info{};
    value c = value::make_object();
    // Only the fields are read from the DER bytes; a parse failure throws through check before any
    // field is set.
    check(helper_get_cert_info2(der.data(), static_cast<int>(der.size()), &info),
          "reading the certificate's fields");
    c.set("subject", info.subject);
    c.set("issuer", info.issuer);
    c.set("serial", info.serial);
    c.set("version", info.version);
    c.set("valid_from", info.valid_from);
    c.set("valid_to", info.valid_to);
    c.set("kind", kind_name(info.kind));
    return c;
}

// Base64 in groups of 3 bytes: missing bytes count as zero and their output characters become '=';
// e.g. a last lone byte 0x4D gives n = 0x4D0000, which encodes as "TQ==".
std::string pem(const bytes& der) {
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    for (size_t i = 0; i < der.size(); i += 3) {
        const unsigned n = (unsigned{der[i]} << 16) |
                           (i + 1 < der.size() ? unsigned{der[i + 1]} << 8 : 0u) |
                           (i + 2 < der.size() ? unsigned{der[i + 2]} : 0u);
        body += b64[(n >> 18) & 63];
        body += b64[(n >> 12) & 63];
        body += i + 1 < der.size() ? b64[(n >> 6) & 63] : '=';
        body += i + 2 < der.size() ? b64[n & 63] : '=';
    }
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    // Lines of 64 characters as PEM wants; an empty input gives just the two marker lines.
    for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

// Defaults to "Halvesta"; an explicitly empty --provider is refused.
std::string provider_option(const arguments& args) {
    const std::string p = args.get("--provider").value_or("Halvesta");
    if (p.empty()) throw usage_error{"--provider takes a name"};
    return p;
}

// Case-sensitive, so "cert.P12" is not recognised as PKCS #12 and falls through to x509 in
// cert_import.
bool ends_with(const std::string& s, const char* tail) {
    const std::string t = tail;
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The certificates on the token: stand-alone ones, and those in container halves.
std::pair<int, int> certificate_counts(int idx) {
    // Counts by reading both halves of every container; a half without a certificate
    // (HMGR_E_NO_CERTIFICATE) is skipped, any other error throws.
    int alone = 0;
    check(token_find_standalone_certs(idx, &alone), "listing the stand-alone certificates");
    int in_containers = 0;
    for (const std::string& name : container_names(idx)) {
        for (const int spec : {HMGR_SPEC_EXCHANGE, HMGR_SPEC_SIGNATURE}) {
            bytes der(HMGR_CERT_BUFFER);
            int length = HMGR_CERT_BUFFER;
            const int rc = container_get_cert(idx, name.c_str(), spec, der.data(), &length);
            if (rc == HMGR_E_NO_CERTIFICATE) continue;
            check(rc, "reading the certificate of " + name);
            ++in_containers;
        }
    }
    return {alone, in_containers};
}

// Imports certificates first..count-1 of a parsed file without a named container (the library
// puts each into the container holding its key, else stand-alone); says where each went.
value import_certificates(int idx, const std::string& path, int first, int count,
                          int (*kind_of)(int, int*), int (*import)(int, const char*, int, int)) {
    value list = value::make_array();
    // A failure stops the loop with a throw; certificates already imported stay on the token.
    for (int number = first; number < count; ++number) {
        int kind = -1;
        check(kind_of(number, &kind), "reading certificate " + std::to_string(number) + " of " + path);
        // Comparing the counts before and after each import tells where it went: a rise in
        // stand-alone ones means stand-alone, a rise in container ones means the container of its
        // key, no change means it was already there. Each import thus costs two full scans of the
        // token.
        const auto before = certificate_counts(idx);
        // A null container name with the exchange spec leaves the placement to the library.
        check(import(idx, nullptr, HMGR_SPEC_EXCHANGE, number),
              "importing certificate " + std::to_string(number) + " of " + path);
        const auto after = certificate_counts(idx);
        value c = value::make_object();
        c.set("number", number);
        c.set("kind", kind_name(kind));
        c.set("placed", after.first > before.first    ? "standalone"
                        : after.second > before.second ? "container of its key"
                                                       : "already on the token");
        list.push(c);
    }
    return list;
}

}  // namespace

// Lists container halves first, then stand-alone certificates by number; each entry's own keys
// come first and describe's fields are copied in after them.
void cert_list(const arguments& args, value& out) {
    session s(args);
    value& list = out.set("certificates", value::make_array());
    for (const std::string& name : container_names(s.idx)) {
        for (const int spec : {HMGR_SPEC_EXCHANGE, HMGR_SPEC_SIGNATURE}) {
            bytes der(HMGR_CERT_BUFFER);
            int length = HMGR_CERT_BUFFER;
            const int rc = container_get_cert(s.idx, name.c_str(), spec, der.data(), &length);
            if (rc == HMGR_E_NO_CERTIFICATE) continue;
            check(rc, "reading the certificate of " + name);
            der.resize(static_cast<size_t>(length));
            value c = value::make_object();
            c.set("container", name);
            c.set("spec", spec_name(spec));
            const value fields = describe(der);
            for (const auto& kv : *std::get<std::shared_ptr<object>>(fields.v))
                c.set(kv.first, kv.second);
            list.push(c);
        }
    }
    int count = 0;
    check(token_find_standalone_certs(s.idx, &count), "listing the stand-alone certificates");
    for (int i = 0; i < count; ++i) {
        // Goes through read_cert, which recounts the stand-alone certificates on every call.
        bytes der = read_cert(s.idx, place{std::nullopt, HMGR_SPEC_EXCHANGE, i});
        value c = value::make_object();
        c.set("standalone", i);
        const value fields = describe(der);
        for (const auto& kv : *std::get<std::shared_ptr<object>>(fields.v)) c.set(kv.first, kv.second);
        list.push(c);
    }
}

void cert_show(const arguments& args, value& out) {
    // The place is checked before the session is opened, so a usage error never reaches the token.
    const place p = place_option(args);
    session s(args);
    const bytes der = read_cert(s.idx, p);
    value& c = out.set("certificate", describe(der));
    c.set("der_length", static_cast<int>(der.size()));
    if (args.has("--pem")) c.set("pem", pem(der));
}

void cert_export(const arguments& args, value& out) {
    const place p = place_option(args);
    const auto path = args.get("--out");
    if (!path) throw usage_error{"cert export needs --out FILE"};
    // The format defaults to pem; anything other than pem or der is refused before the token is
    // read.
    const std::string form = args.get("--format").value_or("pem");
    if (form != "pem" && form != "der") throw usage_error{"--format takes pem or der"};
    session s(args);
    const bytes der = read_cert(s.idx, p);
    std::ofstream f(*path, std::ios::binary | std::ios::trunc);
    if (form == "pem") f << pem(der);
    else f.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    // Closing before the test makes a failed open, write or close all end as HMGR_E_FILE; the
    // certificate has been read from the token by then.
    f.close();
    if (!f) throw failure{HMGR_E_FILE, "writing " + *path};
    out.set("written", *path);
    out.set("format", form);
    out.set("der_length", static_cast<int>(der.size()));
}

// The type comes from --type or else from the extension: .p12 or .pfx is PKCS #12, .p7b or .p7c is
// PKCS #7, anything else X.509. PKCS #12 needs --container, PKCS #7 forbids it, X.509 takes it
// optionally.
void cert_import(const arguments& args, value& out) {
    const std::string& path = args.positionals[0];
    std::string type = args.get("--type").value_or("");
    if (type.empty())
        type = ends_with(path, ".p12") || ends_with(path, ".pfx")   ? "p12"
               : ends_with(path, ".p7b") || ends_with(path, ".p7c") ? "p7b"
                                                                    : "x509";
    if (type != "p12" && type != "x509" && type != "p7b")
        throw usage_error{"--type takes p12, p7b or x509"};
    const auto container = args.get("--container");
    if (type == "p12" && !container) throw usage_error{"a PKCS #12 import needs --container NAME"};
    if (type == "p7b" && container)
        throw usage_error{"a PKCS #7 import places each certificate itself (no --container)"};
    const int spec = spec_option(args);
    session s(args);
    if (type == "p7b") {
        int count = 0;
        // The file is parsed before the PIN is asked for, so an unreadable or empty file fails
        // without a login.
        check(p7b_file_parse(path.c_str(), &count), "reading " + path);
        if (count == 0) throw failure{HMGR_E_NO_CERTIFICATE, "reading " + path};
        secret pin = user_pin(args);
        s.login_user(pin);
        out.set("certificates", import_certificates(s.idx, path, 0, count, p7b_file_get_certinfo,
                                                    p7b_import_certificate));
        out.set("with_key", false);
    } else if (type == "p12") {
        int count = 0;
        {
            // The password lives only in this block, so it goes out of scope right after the parse
            // and before the PIN is read.
            secret password =
                read_secret(args, "--password", "HALVESTA_P12_PASSWORD", "PKCS #12 password");
            check(pkcs12_file_parse(path.c_str(), password.c_str(), &count), "reading " + path);
        }
        secret pin = user_pin(args);
        s.login_user(pin);
        // Certificate 0, the one with the key, goes into the named container; the rest start at 1,
        // so a one-certificate file gives an empty list.
        check(pkcs12_import_certificate(s.idx, container->c_str(), spec, 0),
              "importing " + path + " into " + *container);
        out.set("container", *container);
        out.set("spec", spec_name(spec));
        out.set("with_key", true);
        // The file's other certificates (its chain), placed by the library.
        out.set("certificates", import_certificates(s.idx, path, 1, count,
                                                    pkcs12_file_get_certinfo,
                                                    pkcs12_import_certificate));
    } else {
        secret pin = user_pin(args);
        s.login_user(pin);
        // With --container the certificate goes into that half; without it the library places it.
        if (container) {
            check(x509_import_container_certificate(s.idx, container->c_str(), spec, path.c_str()),
                  "importing " + path + " into " + *container);
            out.set("container", *container);
            out.set("spec", spec_name(spec));
        } else {
            check(x509_import_certificate(s.idx, path.c_str()), "importing " + path);
        }
        out.set("with_key", false);
    }
    out.set("imported", path);
}

void cert_delete(const arguments& args, value& out) {
    const place p = place_option(args);
    session s(args);
    secret pin = user_pin(args);
    s.login_user(pin);
    // Deleting needs the user login made just above; a stand-alone number is checked against the
    // current count as read_cert does.
    if (p.container) {
        check(container_delete_cert(s.idx, p.container->c_str(), p.spec),
              "deleting the certificate of " + *p.container);
        out.set("container", *p.container);
        out.set("spec", spec_name(p.spec));
    } else {
        int count = 0;
        check(token_find_standalone_certs(s.idx, &count), "listing the stand-alone certificates");
        if (p.standalone >= count)
            throw failure{HMGR_E_NO_CERTIFICATE,
                          "deleting stand-alone certificate " + std::to_string(p.standalone)};
        check(token_delete_cert(s.idx, p.standalone),
              "deleting stand-alone certificate " + std::to_string(p.standalone));
        out.set("standalone", p.standalone);
    }
    out.set("deleted", true);
}

void cert_register(const arguments& args, value& out) {
    const place p = place_option(args);
    // Only a container half can be registered; the DER is read from the token and handed to the
    // store with the provider name.
    if (!p.container) throw usage_error{"cert register takes --container NAME [--spec ...]"};
    const std::string provider = provider_option(args);
    session s(args);
    const bytes der = read_cert(s.idx, p);
    check(container_addcert_to_store(p.container->c_str(), provider.c_str(), p.spec,
                                     static_cast<int>(der.size()), der.data()),
          "registering the certificate of " + *p.container);
    out.set("registered", *p.container);
    out.set("spec", spec_name(p.spec));
    out.set("provider", provider);
}

void cert_unregister(const arguments& args, value& out) {
    const std::string provider = provider_option(args);
    // No PIN is read and no login made; every certificate of the provider is removed, not just
    // one.
    session s(args, false);
    check(remove_all_certs_from_store(provider.c_str()),
          "removing the certificates of " + provider);
    out.set("unregistered", provider);
}

}  // namespace halvesta::tool
