// Key containers and certificates over an in-process token: keys and certificates written
// through the token's object list, read back after the list is loaded again, and the cases
// where the token must be left exactly as it was.
#include "cardfs/containers.h"
#include "cardfs/file_io.h"
#include "cardfs/keys.h"
#include "crypto/ossl.h"
#include "pkcs11/objects/certificate_attributes.h"
#include "pkcs11/objects/container_manager.h"
#include "pkcs11/objects/token_objects.h"
#include "pkcs11/vendor_api.h"
#include "tests/pkcs11/card_bench.h"
#include "token/os/image.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace halvesta::pkcs11::test {
namespace {

using bytes = std::vector<uint8_t>;

// The SO PIN initialises the token in SetUp, and the user PIN is used for the login there.
const std::string so_pin = "so-secret-1";
const std::string user_pin = "user-pin-1";
// CKA_EC_PARAMS values: the first goes into every EC template and is expected back; the second is
// expected for the 521-bit key generated straight on the card.
const bytes p256_params{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const bytes p521_params{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

// Copies the characters without a terminator, which is how labels and CK_DATE digits are compared.
bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}

// A template that owns its values.
class tmpl {
public:
    tmpl& add(CK_ATTRIBUTE_TYPE type, bytes value) {
        items_.emplace_back(type, std::move(value));
        return *this;
    }
    // Stores the CK_ULONG in native byte order and size, as CK_ULONG attributes are passed.
    tmpl& ul(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        bytes b(sizeof value);
        std::memcpy(b.data(), &value, sizeof value);
        return add(type, b);
    }
    // CK_BBOOL as a single byte, 1 or 0.
    tmpl& flag(CK_ATTRIBUTE_TYPE type, bool value) {
        return add(type, {value ? uint8_t{1} : uint8_t{0}});
    }
    // Scans every entry without stopping, so the last well-sized CKA_CLASS wins; returns no_class
    // when none is present.
    CK_OBJECT_CLASS object_class() const {
        CK_OBJECT_CLASS cls = no_class;
        for (const auto& [type, value] : items_)
            if (type == CKA_CLASS && value.size() == sizeof cls)
                std::memcpy(&cls, value.data(), sizeof cls);
        return cls;
    }
    // The CK_ATTRIBUTE pointers point into items_. They stay valid only while this tmpl lives and
    // nothing more is added to it.
    std::vector<CK_ATTRIBUTE> build() {
        std::vector<CK_ATTRIBUTE> out;
        for (auto& [type, value] : items_) out.push_back({type, value.data(), value.size()});
        return out;
    }

private:
    // Owns the value buffers, in the order they were added; duplicates of a type are kept.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>> items_;
};

// Writes the number big-endian, left-padded with zeros up to pad bytes; e.g. a 31-byte EC scalar
// with pad 32 gets one leading zero byte. bn takes ownership of the BIGNUM.
bytes bn_param(EVP_PKEY* key, const char* name, size_t pad = 0) {
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(key, name, &raw);
    ossl::bn_ptr bn(raw);
    bytes out(std::max<size_t>(pad, static_cast<size_t>(BN_num_bytes(bn.get()))));
    BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size()));
    return out;
}

// Gets the raw encoded public point, trimmed to the length the library reports.
bytes ec_public_point(EVP_PKEY* key) {
    bytes out(200);
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length);
    out.resize(length);
    return out;
}

// DER OCTET STRING with tag 0x04. Lengths below 0x80 use one length byte; lengths up to 255 use
// 0x81 and one more byte. E.g. a 65-byte point gives 04 41 and a 133-byte point gives 04 81 85.
bytes der_octet_string(const bytes& raw) {
    bytes out{0x04};
    if (raw.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(raw.size()));
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// A self-signed certificate over the key, valid from 5 July 2021.
bytes certificate_of(EVP_PKEY* key, const char* common_name) {
    ossl::x509_ptr x(X509_new());
    // Version value 2 is X.509 v3, since versions count from zero.
    X509_set_version(x.get(), 2);
    // Read back later as CKA_SERIAL_NUMBER bytes 12 34.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x1234);
    // notBefore in two-digit-year UTCTime and notAfter in four-digit GeneralizedTime, so the date
    // conversion handles both forms.
    ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "210705101500Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "20340102000000Z");
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Halvesta"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Self-signed: the issuer is the subject, and the key signs its own certificate.
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    X509_set_pubkey(x.get(), key);
    X509_sign(x.get(), key, EVP_sha256());
    unsigned char* der = nullptr;
    // i2d_X509 allocates the DER; a negative length on failure gives an empty result through
    // std::max.
    const int length = i2d_X509(x.get(), &der);
    bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

// Generated once per process and shared by every test, so private and public templates built at
// different times describe the same key.
EVP_PKEY* rsa_key() {
    static ossl::pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    return key.get();
}
EVP_PKEY* ec_key() {
    static ossl::pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return key.get();
}

// All eight RSA components from the shared key, for a private-key import; the caller chooses the
// id and label.
tmpl rsa_private(const bytes& id, std::string_view label) {
    EVP_PKEY* k = rsa_key();
    tmpl t;
    t.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_RSA).flag(CKA_TOKEN, true);
    t.add(CKA_ID, id).add(CKA_LABEL, text(label));
    t.add(CKA_MODULUS, bn_param(k, OSSL_PKEY_PARAM_RSA_N))
        .add(CKA_PUBLIC_EXPONENT, bn_param(k, OSSL_PKEY_PARAM_RSA_E))
        .add(CKA_PRIVATE_EXPONENT, bn_param(k, OSSL_PKEY_PARAM_RSA_D))
        .add(CKA_PRIME_1, bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1))
        .add(CKA_PRIME_2, bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2))
        .add(CKA_EXPONENT_1, bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1))
        .add(CKA_EXPONENT_2, bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2))
        .add(CKA_COEFFICIENT, bn_param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    return t;
}

tmpl rsa_public(const bytes& id) {
    tmpl t;
    t.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_RSA).flag(CKA_TOKEN, true);
    t.add(CKA_ID, id).add(CKA_LABEL, text("rsa public"));
    t.add(CKA_MODULUS, bn_param(rsa_key(), OSSL_PKEY_PARAM_RSA_N))
        .add(CKA_PUBLIC_EXPONENT, bn_param(rsa_key(), OSSL_PKEY_PARAM_RSA_E));
    return t;
}

tmpl ec_private(const bytes& id) {
    tmpl t;
    t.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_EC).flag(CKA_TOKEN, true);
    t.add(CKA_ID, id).add(CKA_LABEL, text("ec key")).add(CKA_EC_PARAMS, p256_params);
    // Padded to 32 bytes so the scalar always has the full width.
    t.add(CKA_VALUE, bn_param(ec_key(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
    return t;
}

// der_point picks between the raw point and its DER-wrapped form for CKA_EC_POINT.
tmpl ec_public(const bytes& id, bool der_point) {
    const bytes raw = ec_public_point(ec_key());
    tmpl t;
    t.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_EC).flag(CKA_TOKEN, true);
    t.add(CKA_ID, id).add(CKA_LABEL, text("ec public")).add(CKA_EC_PARAMS, p256_params);
    t.add(CKA_EC_POINT, der_point ? der_octet_string(raw) : raw);
    return t;
}

tmpl certificate(const bytes& value, const bytes& id, const char* label) {
    tmpl t;
    t.ul(CKA_CLASS, CKO_CERTIFICATE).ul(CKA_CERTIFICATE_TYPE, CKC_X_509).flag(CKA_TOKEN, true);
    // CKA_SUBJECT is a fixed two-byte value.
    t.add(CKA_VALUE, value).add(CKA_ID, id).add(CKA_SUBJECT, {0x30, 0x00});
    // A null label leaves CKA_LABEL out, so the module must choose the label itself.
    if (label != nullptr) t.add(CKA_LABEL, text(label));
    return t;
}

class Containers : public card_bench {
protected:
    // Each test starts with a card in reader0, an initialised token, a read-write session logged
    // in as user, and the object list loaded.
    void SetUp() override {
        plug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
        initialise(0, so_pin, user_pin);
        h = open(0, true);
        ASSERT_EQ(login_as(h, CKU_USER, user_pin), CKR_OK);
        objects().load_for({});
    }

    pkcs11_token_objects& objects() { return objects_of(token(0)); }
    pkcs11_container_manager& containers() { return objects().containers(); }
    device::device_base& device() { return *token(0).device(); }
    // Encoded persistent state of the simulated card; comparing snapshots proves whether anything
    // was written.
    bytes image() { return token::encode_image(cards.at(reader0)->persistent()); }

    // Creates the object in session h and adds it to the token's list. A template create refuses
    // gives CKR_TEMPLATE_INCONSISTENT; otherwise the result of add is returned, and out receives
    // the added object (null if none).
    CK_RV add(tmpl t, pkcs11_object** out = nullptr) {
        const auto entries = t.build();
        auto object = pkcs11_object::create(t.object_class(), entries, h);
        if (object == nullptr) return CKR_TEMPLATE_INCONSISTENT;
        pkcs11_object* added = nullptr;
        const CK_RV rv = objects().add(std::move(object), &added);
        if (out != nullptr) *out = added;
        return rv;
    }
    // The listed objects of a class whose CKA_ID is `id`.
    std::vector<pkcs11_object*> with_id(CK_OBJECT_CLASS cls, const bytes& id) {
        std::vector<pkcs11_object*> out;
        objects().list().for_each([&](pkcs11_object& o) {
            const auto stored = o.attributes().bytes(CKA_ID);
            // Matches only when the CKA_ID bytes are exactly equal; an empty id finds objects with
            // empty CKA_ID, which is how the standalone certificates are found.
            if (o.object_class() == cls && bytes(stored.begin(), stored.end()) == id)
                out.push_back(&o);
        });
        return out;
    }
    // Expects exactly one match, and throws when there is none, so the test stops instead of
    // dereferencing nothing.
    pkcs11_object& one(CK_OBJECT_CLASS cls, const bytes& id) {
        auto found = with_id(cls, id);
        EXPECT_EQ(found.size(), 1u) << "class " << cls;
        if (found.empty()) throw std::runtime_error("object not listed");
        return *found.front();
    }
    static bytes value(const pkcs11_object& o, CK_ATTRIBUTE_TYPE type) {
        const auto b = o.attributes().bytes(type);
        return {b.begin(), b.end()};
    }
    static std::string name_of(const pkcs11_object& o) {
        const bytes b = value(o, CKA_CONTAINER_NAME);
        return {b.begin(), b.end()};
    }

    CK_SESSION_HANDLE h = 0;
};

// Accepts exactly "cont_" followed by 20 lowercase hex digits, 25 characters in all.
bool is_generated_name(const std::string& name) {
    if (name.size() != 25 || name.rfind("cont_", 0) != 0) return false;
    return name.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

TEST_F(Containers, RsaKeyPairAndCertificateShareOneContainerAndReadBackAfterLoading) {
    const bytes id{0x01};
    const bytes cert = certificate_of(rsa_key(), "RSA holder");
    pkcs11_object* key = nullptr;
    ASSERT_EQ(add(rsa_private(id, "rsa key"), &key), CKR_OK);
    const std::string name = name_of(*key);
    EXPECT_TRUE(is_generated_name(name)) << name;
    // Once stored, the private RSA components are dropped from the in-memory attributes.
    for (const CK_ATTRIBUTE_TYPE part : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                         CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        EXPECT_FALSE(key->attributes().has(part)) << "component " << part << " kept in memory";
    pkcs11_object* pub = nullptr;
    ASSERT_EQ(add(rsa_public(id), &pub), CKR_OK);
    EXPECT_EQ(name_of(*pub), name);
    pkcs11_object* c = nullptr;
    ASSERT_EQ(add(certificate(cert, id, "rsa cert"), &c), CKR_OK);
    EXPECT_EQ(name_of(*c), name);
    // The same CKA_ID puts the key pair and the certificate into one container.
    EXPECT_EQ(containers().containers().size(), 1u);

    // Rebuilds the list from the token, so every check after this reads what the card holds.
    objects().reload();
    pkcs11_object& priv = one(CKO_PRIVATE_KEY, id);
    pkcs11_object& pub2 = one(CKO_PUBLIC_KEY, id);
    pkcs11_object& cert2 = one(CKO_CERTIFICATE, id);
    EXPECT_EQ(value(priv, CKA_LABEL), text("rsa key"));
    EXPECT_EQ(value(pub2, CKA_LABEL), text("rsa public"));
    EXPECT_EQ(value(cert2, CKA_LABEL), text("rsa cert"));
    EXPECT_EQ(priv.attributes().ulong_value(CKA_MODULUS_BITS), 2048u);
    EXPECT_TRUE(priv.attributes().is_true(CKA_SENSITIVE));
    EXPECT_TRUE(priv.is_private());

    // read_value fills in attributes read from the card, such as the certificate's CKA_VALUE.
    ASSERT_EQ(objects().read_value(cert2), CKR_OK);
    EXPECT_EQ(value(cert2, CKA_VALUE), cert) << "the certificate byte for byte";
    EXPECT_EQ(value(cert2, CKA_LABEL), text("rsa cert"));
    // The serial number set in certificate_of.
    EXPECT_EQ(value(cert2, CKA_SERIAL_NUMBER), (bytes{0x12, 0x34}));
    for (pkcs11_object* k : {&priv, &pub2}) {
        ASSERT_EQ(objects().read_value(*k), CKR_OK);
        EXPECT_EQ(value(*k, CKA_MODULUS), bn_param(rsa_key(), OSSL_PKEY_PARAM_RSA_N));
        EXPECT_EQ(value(*k, CKA_PUBLIC_EXPONENT), bn_param(rsa_key(), OSSL_PKEY_PARAM_RSA_E));
        // Each key takes its subject from the certificate in its container.
        EXPECT_EQ(value(*k, CKA_SUBJECT), value(cert2, CKA_SUBJECT));
    }
    // Even after read_value, the private key never carries its value or private components.
    for (const CK_ATTRIBUTE_TYPE part : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1})
        EXPECT_FALSE(priv.attributes().has(part));
}

// The token computes the public key from the imported private value: reading it back proves
// the value arrived whole. Both forms of a given point are taken; the DER form is given out.
TEST_F(Containers, EcKeysImportAndPointIsDer) {
    for (const bool der_point : {false, true}) {
        // The second id byte keeps the raw-point pair and the DER-point pair in separate
        // containers.
        const bytes id{0x02, static_cast<uint8_t>(der_point)};
        pkcs11_object* key = nullptr;
        ASSERT_EQ(add(ec_private(id), &key), CKR_OK);
        // The private value is not kept in memory after storing.
        EXPECT_FALSE(key->attributes().has(CKA_VALUE));
        ASSERT_EQ(add(ec_public(id, der_point)), CKR_OK);
    }
    objects().reload();
    // Whichever form was given, the DER-wrapped point is expected back.
    const bytes der = der_octet_string(ec_public_point(ec_key()));
    for (const bool der_point : {false, true}) {
        const bytes id{0x02, static_cast<uint8_t>(der_point)};
        for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
            pkcs11_object& k = one(cls, id);
            EXPECT_EQ(value(k, CKA_EC_PARAMS), p256_params);
            ASSERT_EQ(objects().read_value(k), CKR_OK);
            EXPECT_EQ(value(k, CKA_EC_POINT), der);
        }
    }
}

// Containers made on the token by another program, without stored identifiers.
TEST_F(Containers, KeysOfAContainerWithoutIdentifiers) {
    // The containers and keys are made straight on the card through cardfs, bypassing the object
    // layer, so no CKA_ID is stored with them.
    ASSERT_EQ(cardfs::select_key_dir(device()), 0u);
    ASSERT_EQ(cardfs::create_container(device(), 5, "plain"), 0u);
    ASSERT_EQ(cardfs::generate_key_pair(device(), 5, cardfs::usage_signature, 2048), 0u);
    ASSERT_EQ(cardfs::create_container(device(), 6, "big"), 0u);
    ASSERT_EQ(cardfs::generate_key_pair(device(), 6, cardfs::usage_exchange, 521), 0u);
    objects().reload();

    for (const CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        // Without a stored identifier, CKA_ID comes from the container name: the signature key of
        // "plain" shows up as "plainS", while the exchange key of "big" shows up as "big".
        pkcs11_object& rsa = one(cls, text("plainS"));
        EXPECT_EQ(rsa.attributes().ulong_value(CKA_MODULUS_BITS), 2048u);
        EXPECT_EQ(rsa.attributes().ulong_value(CKA_KEY_SPEC), key_spec_signature);
        pkcs11_object& ec = one(cls, text("big"));
        EXPECT_EQ(value(ec, CKA_EC_PARAMS), p521_params);
        EXPECT_EQ(ec.attributes().ulong_value(CKA_KEY_SPEC), key_spec_exchange);
        ASSERT_EQ(objects().read_value(ec), CKR_OK);
        const bytes point = value(ec, CKA_EC_POINT);
        // A 133-byte raw point gets the 3-byte header 04 81 85 from der_octet_string, and the
        // fourth byte is the raw point's first byte.
        ASSERT_EQ(point.size(), 3u + 133u);
        EXPECT_EQ((bytes{point[0], point[1], point[2], point[3]}), (bytes{0x04, 0x81, 0x85, 0x04}));
    }
}

// The label: kept when given, else the subject's common name; dates as CK_DATE digits.
TEST_F(Containers, CertificateLabelAndDates) {
    const bytes cert = certificate_of(ec_key(), "Common Name Here");
    const std::vector<std::pair<const char*, bytes>> cases = {
        {"given label", text("given label")},
        {nullptr, text("Common Name Here")},
    };
    // Ids 0x30 and 0x31; n is reset after the reload to find the same objects again.
    uint8_t n = 0x30;
    for (const auto& [label, expected] : cases) {
        const bytes id{n++};
        pkcs11_object* c = nullptr;
        ASSERT_EQ(add(certificate(cert, id, label), &c), CKR_OK);
        EXPECT_EQ(value(*c, CKA_LABEL), expected);
        // The validity dates come out as eight ASCII digits, year first.
        EXPECT_EQ(value(*c, CKA_START_DATE), text("20210705"));
        EXPECT_EQ(value(*c, CKA_END_DATE), text("20340102"));
    }
    objects().reload();
    n = 0x30;
    for (const auto& [label, expected] : cases) {
        pkcs11_object& c = one(CKO_CERTIFICATE, bytes{n++});
        ASSERT_EQ(objects().read_value(c), CKR_OK);
        EXPECT_EQ(value(c, CKA_LABEL), expected);
        EXPECT_EQ(value(c, CKA_START_DATE), text("20210705"));
    }
    using namespace std::chrono;
    // A three-digit year is zero-padded to four digits.
    EXPECT_EQ(ck_date_of(sys_days(year(812) / 1 / 9)),
              (std::array<uint8_t, 8>{'0', '8', '1', '2', '0', '1', '0', '9'}));
}

// Values the token cannot take are refused before anything is written.
TEST_F(Containers, RefusedValuesWriteNothing) {
    const bytes before = image();
    // 100 bytes is an 800-bit modulus.
    bytes short_rsa_modulus(100, 0x5A);
    tmpl odd_rsa = rsa_private({0x41}, "odd");
    // Appends a second CKA_MODULUS after the real one; tmpl keeps both.
    odd_rsa.add(CKA_MODULUS, short_rsa_modulus);
    tmpl other_curve = ec_private({0x42});
    other_curve.add(CKA_EC_PARAMS, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22});
    tmpl long_value = ec_private({0x43});
    // 69 bytes, one more than the 68 the case allows.
    long_value.add(CKA_VALUE, bytes(69, 1));
    tmpl long_name = ec_private({0x44});
    long_name.add(CKA_CONTAINER_NAME, bytes(40, 'n'));
    const std::vector<std::pair<const char*, tmpl>> cases = {
        {"certificate value that is no certificate", certificate(text("not DER"), {0x40}, "x")},
        {"RSA modulus of 800 bits", odd_rsa},
        {"curve the token lacks", other_curve},
        {"EC value longer than 68 bytes", long_value},
        {"container name of 40 characters", long_name},
    };
    for (const auto& [what, t] : cases) {
        const CK_RV rv = add(t);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID) << what;
        // Each refusal must leave the card image exactly as it was.
        EXPECT_EQ(image(), before) << what;
    }
    EXPECT_EQ(containers().containers().size(), 0u);
}

// With all eight containers taken a key gets CKR_DEVICE_MEMORY and nothing is written; a
// certificate becomes a standalone file, up to ten of them.
TEST_F(Containers, FullToken) {
    // Eight containers fill the token.
    for (int i = 0; i < 8; ++i) {
        pkcs11_container* made = nullptr;
        ASSERT_EQ(containers().create("full" + std::to_string(i), made), CKR_OK);
    }
    pkcs11_container* none = nullptr;
    // A duplicate name gets its own code, even on a full token.
    EXPECT_EQ(containers().create("full0", none), CKR_M_CONTAINER_EXISTS);
    EXPECT_EQ(containers().create("ninth", none), CKR_DEVICE_MEMORY);
    bytes before = image();
    // A key needs a container, so on a full token it is refused and nothing is written.
    EXPECT_EQ(add(ec_private({0x50})), CKR_DEVICE_MEMORY);
    EXPECT_EQ(image(), before);

    const bytes cert = certificate_of(ec_key(), "standalone");
    // All ten share one CKA_ID and one label, and each becomes its own file, numbered from
    // "cert00" to "cert09", with key spec 0.
    for (int i = 0; i < 10; ++i) {
        pkcs11_object* c = nullptr;
        ASSERT_EQ(add(certificate(cert, {0x60}, "alone"), &c), CKR_OK) << i;
        EXPECT_EQ(value(*c, CKA_OBJECT_FILE_NAME), text("cert0" + std::to_string(i)));
        EXPECT_EQ(c->attributes().ulong_value(CKA_KEY_SPEC), 0u);
    }
    before = image();
    pkcs11_object* eleventh = nullptr;
    // The eleventh certificate goes straight to store, bypassing the object list.
    tmpl t = certificate(cert, {0x60}, "eleventh");
    const auto entries = t.build();
    auto object = pkcs11_object::create(CKO_CERTIFICATE, entries, h);
    ASSERT_NE(object, nullptr);
    eleventh = object.get();
    EXPECT_EQ(containers().store(*eleventh, false), CKR_DEVICE_MEMORY);
    // After the refusal the file-name attribute is present but empty.
    EXPECT_TRUE(eleventh->attributes().has(CKA_OBJECT_FILE_NAME));
    EXPECT_TRUE(value(*eleventh, CKA_OBJECT_FILE_NAME).empty());
    EXPECT_EQ(image(), before);

    objects().reload();
    // After reloading, the standalone certificates carry an empty CKA_ID instead of the 0x60 they
    // were given, and their label is the common name, not the one given.
    std::vector<pkcs11_object*> standalone = with_id(CKO_CERTIFICATE, {});
    ASSERT_EQ(standalone.size(), 10u);
    ASSERT_EQ(objects().read_value(*standalone[3]), CKR_OK);
    EXPECT_EQ(value(*standalone[3], CKA_VALUE), cert);
    EXPECT_EQ(value(*standalone[3], CKA_LABEL), text("standalone"));
    // Removing one standalone certificate leaves nine after the reload.
    ASSERT_EQ(objects().remove(*standalone[3]), CKR_OK);
    objects().reload();
    EXPECT_EQ(with_id(CKO_CERTIFICATE, {}).size(), 9u);
}

// A container goes with its last key pair once no certificate is left in it.
TEST_F(Containers, EmptyContainersAreDeleted) {
    const bytes cert = certificate_of(ec_key(), "holder");
    // 0x70 gets a key pair only; 0x71 gets a private key and a certificate.
    ASSERT_EQ(add(ec_private({0x70})), CKR_OK);
    ASSERT_EQ(add(ec_public({0x70}, true)), CKR_OK);
    ASSERT_EQ(add(ec_private({0x71})), CKR_OK);
    ASSERT_EQ(add(certificate(cert, {0x71}, "kept")), CKR_OK);
    objects().reload();
    ASSERT_EQ(containers().containers().size(), 2u);

    // Removing a public key does not remove its container.
    ASSERT_EQ(objects().remove(one(CKO_PUBLIC_KEY, {0x70})), CKR_OK);
    EXPECT_EQ(containers().containers().size(), 2u) << "a public key stays in its container";
    ASSERT_EQ(objects().remove(one(CKO_PRIVATE_KEY, {0x70})), CKR_OK);
    EXPECT_EQ(containers().containers().size(), 1u);
    // Container 0x71 stays as long as its certificate is there.
    ASSERT_EQ(objects().remove(one(CKO_PRIVATE_KEY, {0x71})), CKR_OK);
    EXPECT_EQ(containers().containers().size(), 1u) << "its certificate is still there";
    ASSERT_EQ(objects().remove(one(CKO_CERTIFICATE, {0x71})), CKR_OK);
    EXPECT_EQ(containers().containers().size(), 0u);

    // After reloading, neither containers nor objects remain on the token.
    objects().reload();
    EXPECT_EQ(containers().containers().size(), 0u);
    EXPECT_EQ(objects().list().size(), 0u);
}

// Keys with a new CKA_ID get containers of their own with names never seen on the token; a
// key with a known CKA_ID joins that container.
TEST_F(Containers, TyingByIdentifier) {
    pkcs11_object* a = nullptr;
    pkcs11_object* b = nullptr;
    pkcs11_object* c = nullptr;
    ASSERT_EQ(add(ec_private({0x80}), &a), CKR_OK);
    ASSERT_EQ(add(ec_private({0x81}), &b), CKR_OK);
    // The public key has the known CKA_ID 0x81, so it joins b's container instead of getting one
    // of its own.
    ASSERT_EQ(add(ec_public({0x81}, false), &c), CKR_OK);
    EXPECT_TRUE(is_generated_name(name_of(*a)));
    EXPECT_TRUE(is_generated_name(name_of(*b)));
    EXPECT_NE(name_of(*a), name_of(*b));
    EXPECT_EQ(name_of(*c), name_of(*b));
    EXPECT_EQ(containers().containers().size(), 2u);
}

// Removing a key or certificate needs a PIN verified on the token.
TEST_F(Containers, RemovingNeedsAVerifiedPin) {
    const bytes cert = certificate_of(ec_key(), "public one");
    ASSERT_EQ(add(certificate(cert, {0x90}, "public")), CKR_OK);
    // Logging out leaves the session open; load_for({}) reloads the list as seen without a PIN.
    ASSERT_EQ(logout(core.lists(), session(h)), CKR_OK);
    objects().load_for({});
    pkcs11_object& c = one(CKO_CERTIFICATE, {0x90});
    // Without a verified PIN, removal is refused with CKR_SESSION_READ_ONLY, even though the
    // session was opened read-write.
    EXPECT_EQ(objects().remove(c), CKR_SESSION_READ_ONLY);
    objects().reload();
    // The certificate is still on the token after reloading.
    EXPECT_EQ(with_id(CKO_CERTIFICATE, {0x90}).size(), 1u);
}

}  // namespace
}  // namespace halvesta::pkcs11::test
