// Template rules by class, attribute change and read rules, search matching and the objects of
// a key generation, as tables of cases over objects built in memory.
#include "pkcs11/objects/attribute_rules.h"
#include "pkcs11/objects/finder.h"
#include "pkcs11/objects/generated_object.h"
#include "pkcs11/objects/object.h"

#include <gtest/gtest.h>

#include <utility>
#include <functional>
#include <string>
#include <vector>

namespace halvesta::pkcs11::test {
namespace {

// A PKCS#11 template that owns its values.
class tmpl {
public:
    // Stores the CK_ULONG in native byte order and width, as a module reads it: 8 bytes where
    // CK_ULONG is 64-bit.
    tmpl& ulong_(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
        return bytes(type, {reinterpret_cast<const uint8_t*>(&v),
                            reinterpret_cast<const uint8_t*>(&v) + sizeof v});
    }
    // Always 4 bytes, so where CK_ULONG is wider this entry is shorter than what ulong_ writes;
    // cases use it to check how integer width is handled.
    tmpl& u32(CK_ATTRIBUTE_TYPE type, uint32_t v) {
        return bytes(type, {reinterpret_cast<const uint8_t*>(&v),
                            reinterpret_cast<const uint8_t*>(&v) + sizeof v});
    }
    // A one-byte CK_BBOOL entry, 1 or 0.
    tmpl& flag(CK_ATTRIBUTE_TYPE type, bool v) { return bytes(type, {uint8_t(v ? 1 : 0)}); }
    tmpl& text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
        return bytes(type, {s.begin(), s.end()});
    }
    // Every builder ends here; entries keep call order and are not merged, so a type added twice
    // appears twice.
    tmpl& bytes(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> v) {
        values_.push_back({type, std::move(v)});
        return *this;
    }
    // The entries point into this object's values: valid until it changes or goes.
    std::span<const CK_ATTRIBUTE> span() const {
        // Rebuilt on every call, so a span from an earlier call is invalidated by the next one; an
        // empty value gets a null pointer with length 0.
        entries_.clear();
        for (const auto& [type, v] : values_) {
            entries_.push_back({type, v.empty() ? nullptr : const_cast<uint8_t*>(v.data()),
                                v.size()});
        }
        return entries_;
    }

private:
    // Owns the value bytes that the entries point into.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> values_;
    // Mutable so that span() can stay const while rebuilding the entry list.
    mutable std::vector<CK_ATTRIBUTE> entries_;
};

// A template holding only CKA_CLASS; it is also the default source object of a copy case.
tmpl cls(CK_OBJECT_CLASS c) {
    tmpl t;
    t.ulong_(CKA_CLASS, c);
    return t;
}
// Has no CKA_KEY_TYPE: the create cases named RSA expect a key template without a key type to fall
// under the RSA rules.
tmpl rsa_public() {
    return cls(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, {0xC1, 0x01}).bytes(CKA_PUBLIC_EXPONENT, {3});
}
tmpl ec_public() {
    return cls(CKO_PUBLIC_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_EC)
        .bytes(CKA_EC_PARAMS, {6, 1, 1})
        .bytes(CKA_EC_POINT, {4, 1, 4});
}
tmpl rsa_private() {
    return cls(CKO_PRIVATE_KEY)
        .bytes(CKA_MODULUS, {0xC1})
        .bytes(CKA_PUBLIC_EXPONENT, {3})
        .bytes(CKA_PRIVATE_EXPONENT, {5});
}
tmpl ec_private() {
    return cls(CKO_PRIVATE_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_EC)
        .bytes(CKA_EC_PARAMS, {6, 1, 1})
        .bytes(CKA_VALUE, {9});
}
// A 16-byte AES value without CKA_EXTRACTABLE or CKA_SENSITIVE, so the read cases use it to test
// the defaults.
tmpl secret() {
    return cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE,
                                                                  std::vector<uint8_t>(16, 7));
}
tmpl certificate() {
    return cls(CKO_CERTIFICATE)
        .ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .bytes(CKA_SUBJECT, {0x30, 0})
        .bytes(CKA_VALUE, {0x30, 0});
}

// Throws if create returns null, so a bad fixture ends the test with an exception instead of a
// null dereference.
std::unique_ptr<pkcs11_object> make(CK_OBJECT_CLASS c, const tmpl& t) {
    auto o = pkcs11_object::create(c, t.span(), 0);
    if (o == nullptr) throw std::runtime_error("object not made");
    return o;
}

// Which verifier entry point a rule case calls.
enum class check { create, copy, generate, unwrap };

struct rule_case {
    const char* name;
    CK_OBJECT_CLASS cls;
    check what;
    // For a copy case this is the template of changes checked against the source object, not the
    // object itself.
    std::function<tmpl()> tmpl_;
    CK_RV expected;
    std::function<tmpl()> source = nullptr;  // copy: the object copied (default: the class's)
};

// The verifier comes from an object built from source, by default only its class. Create, generate
// and unwrap cases check the template against that class, and copy cases check it against the
// object's attributes. A value outside the enum falls through to CKR_GENERAL_ERROR.
CK_RV run(const rule_case& c) {
    const tmpl source = c.source ? c.source() : cls(c.cls);
    const auto object = make(c.cls, source);
    // t lives until the end of the function, so the span it hands the verifier stays valid through
    // the switch.
    const tmpl t = c.tmpl_();
    switch (c.what) {
        case check::create: return object->verifier().check_create(t.span());
        case check::copy: return object->verifier().check_copy(t.span());
        case check::generate: return object->verifier().check_generate(t.span());
        case check::unwrap: return object->verifier().check_unwrap(t.span());
    }
    return CKR_GENERAL_ERROR;
}

// Rules these cases pin down: CKA_LOCAL is refused on creation, allowed on a data-object copy and
// compared on key copies; when an attribute is missing and a forbidden one is present,
// CKR_TEMPLATE_INCOMPLETE wins; and flag checks count only a one-byte true, so CKA_TRUSTED or
// CKA_LOCAL written as a CK_ULONG 1 passes.
const rule_case rule_cases[] = {
    {"data: plain", CKO_DATA, check::create, [] { return cls(CKO_DATA); }, CKR_OK},
    {"data: CKA_LOCAL", CKO_DATA, check::create,
     [] { return cls(CKO_DATA).flag(CKA_LOCAL, false); }, CKR_TEMPLATE_INCONSISTENT},
    {"data: copy allows CKA_LOCAL", CKO_DATA, check::copy,
     [] { return tmpl().flag(CKA_LOCAL, true); }, CKR_OK},
    {"certificate: complete", CKO_CERTIFICATE, check::create, certificate, CKR_OK},
    {"certificate: no subject", CKO_CERTIFICATE, check::create,
     [] { return cls(CKO_CERTIFICATE).ulong_(CKA_CERTIFICATE_TYPE, 0).bytes(CKA_VALUE, {1}); },
     CKR_TEMPLATE_INCOMPLETE},
    {"certificate: no value", CKO_CERTIFICATE, check::create,
     [] { return cls(CKO_CERTIFICATE).ulong_(CKA_CERTIFICATE_TYPE, 0).bytes(CKA_SUBJECT, {1}); },
     CKR_TEMPLATE_INCOMPLETE},
    {"public RSA: complete", CKO_PUBLIC_KEY, check::create, rsa_public, CKR_OK},
    {"public RSA: CKA_MODULUS_BITS", CKO_PUBLIC_KEY, check::create,
     [] { return rsa_public().ulong_(CKA_MODULUS_BITS, 2048); }, CKR_TEMPLATE_INCONSISTENT},
    {"public RSA: no exponent", CKO_PUBLIC_KEY, check::create,
     [] { return cls(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, {1}); }, CKR_TEMPLATE_INCOMPLETE},
    {"public RSA: missing comes before forbidden", CKO_PUBLIC_KEY, check::create,
     [] { return cls(CKO_PUBLIC_KEY).flag(CKA_LOCAL, true); }, CKR_TEMPLATE_INCOMPLETE},
    {"public EC: complete", CKO_PUBLIC_KEY, check::create, ec_public, CKR_OK},
    {"public EC: no point", CKO_PUBLIC_KEY, check::create,
     [] { return cls(CKO_PUBLIC_KEY).ulong_(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, {6}); },
     CKR_TEMPLATE_INCOMPLETE},
    {"public EC: 4-byte key type counts", CKO_PUBLIC_KEY, check::create,
     [] {
         // The EC key type written in 4 bytes must still select the EC rules, which then accept
         // CKA_EC_PARAMS and CKA_EC_POINT; where CK_ULONG is 8 bytes, this checks that the
         // narrower integer is read.
         return cls(CKO_PUBLIC_KEY).u32(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, {6}).bytes(
             CKA_EC_POINT, {4});
     },
     CKR_OK},
    {"public: trusted true", CKO_PUBLIC_KEY, check::create,
     [] { return rsa_public().flag(CKA_TRUSTED, true); }, CKR_TEMPLATE_INCONSISTENT},
    {"public: trusted false", CKO_PUBLIC_KEY, check::create,
     [] { return rsa_public().flag(CKA_TRUSTED, false); }, CKR_OK},
    {"public: trusted true only as one byte", CKO_PUBLIC_KEY, check::create,
     [] { return rsa_public().ulong_(CKA_TRUSTED, 1); }, CKR_OK},
    {"public: key generation mechanism", CKO_PUBLIC_KEY, check::create,
     [] { return rsa_public().ulong_(CKA_KEY_GEN_MECHANISM, 0); }, CKR_TEMPLATE_INCONSISTENT},
    {"public RSA generate: bits required", CKO_PUBLIC_KEY, check::generate,
     [] { return cls(CKO_PUBLIC_KEY); }, CKR_TEMPLATE_INCOMPLETE},
    {"public RSA generate: bits", CKO_PUBLIC_KEY, check::generate,
     [] { return tmpl().ulong_(CKA_MODULUS_BITS, 2048); }, CKR_OK},
    {"public EC generate: point", CKO_PUBLIC_KEY, check::generate,
     [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_POINT, {4}); },
     CKR_TEMPLATE_INCONSISTENT},
    {"public generate: local", CKO_PUBLIC_KEY, check::generate,
     [] { return tmpl().ulong_(CKA_MODULUS_BITS, 1024).flag(CKA_LOCAL, true); },
     CKR_TEMPLATE_INCONSISTENT},
    {"public unwrap: key type", CKO_PUBLIC_KEY, check::unwrap, [] { return tmpl(); },
     CKR_TEMPLATE_INCOMPLETE},
    {"public copy: local differs", CKO_PUBLIC_KEY, check::copy,
     [] { return tmpl().flag(CKA_LOCAL, true); }, CKR_TEMPLATE_INCONSISTENT},
    {"public copy: local same", CKO_PUBLIC_KEY, check::copy,
     [] { return tmpl().flag(CKA_LOCAL, false); }, CKR_OK},
    {"public copy: trusted true", CKO_PUBLIC_KEY, check::copy,
     [] { return tmpl().flag(CKA_TRUSTED, true); }, CKR_TEMPLATE_INCONSISTENT},
    {"private RSA: complete", CKO_PRIVATE_KEY, check::create, rsa_private, CKR_OK},
    {"private RSA: no exponent", CKO_PRIVATE_KEY, check::create,
     [] { return cls(CKO_PRIVATE_KEY).bytes(CKA_MODULUS, {1}); }, CKR_TEMPLATE_INCOMPLETE},
    {"private RSA: no public exponent", CKO_PRIVATE_KEY, check::create,
     [] { return cls(CKO_PRIVATE_KEY).bytes(CKA_MODULUS, {1}).bytes(CKA_PRIVATE_EXPONENT, {5}); },
     CKR_TEMPLATE_INCOMPLETE},
    {"private EC: complete", CKO_PRIVATE_KEY, check::create, ec_private, CKR_OK},
    {"private EC: no value", CKO_PRIVATE_KEY, check::create,
     [] { return cls(CKO_PRIVATE_KEY).ulong_(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, {6}); },
     CKR_TEMPLATE_INCOMPLETE},
    {"private: always sensitive", CKO_PRIVATE_KEY, check::create,
     [] { return rsa_private().flag(CKA_ALWAYS_SENSITIVE, true); }, CKR_TEMPLATE_INCONSISTENT},
    {"private RSA generate: a prime", CKO_PRIVATE_KEY, check::generate,
     [] { return tmpl().bytes(CKA_PRIME_1, {3}); }, CKR_TEMPLATE_INCONSISTENT},
    {"private EC generate: value", CKO_PRIVATE_KEY, check::generate,
     [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_EC).bytes(CKA_VALUE, {3}); },
     CKR_TEMPLATE_INCONSISTENT},
    {"private EC generate: plain", CKO_PRIVATE_KEY, check::generate,
     [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_EC); }, CKR_OK},
    {"private unwrap: no key type", CKO_PRIVATE_KEY, check::unwrap,
     [] { return tmpl().flag(CKA_SIGN, true); }, CKR_TEMPLATE_INCOMPLETE},
    {"private EC unwrap: parameters", CKO_PRIVATE_KEY, check::unwrap,
     [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, {6}); },
     CKR_TEMPLATE_INCONSISTENT},
    {"private copy: sensitive true to false", CKO_PRIVATE_KEY, check::copy,
     [] { return tmpl().flag(CKA_SENSITIVE, false); }, CKR_TEMPLATE_INCONSISTENT},
    {"private copy: sensitive stays", CKO_PRIVATE_KEY, check::copy,
     [] { return tmpl().flag(CKA_SENSITIVE, true); }, CKR_OK},
    {"private copy: extractable false to true", CKO_PRIVATE_KEY, check::copy,
     [] { return tmpl().flag(CKA_EXTRACTABLE, true); }, CKR_TEMPLATE_INCONSISTENT},
    {"private copy: extractable true stays", CKO_PRIVATE_KEY, check::copy,
     [] { return tmpl().flag(CKA_EXTRACTABLE, true); }, CKR_OK,
     [] { return cls(CKO_PRIVATE_KEY).flag(CKA_EXTRACTABLE, true); }},
    {"private copy: always sensitive differs", CKO_PRIVATE_KEY, check::copy,
     [] { return tmpl().flag(CKA_ALWAYS_SENSITIVE, true); }, CKR_TEMPLATE_INCONSISTENT},
    {"private copy: equality only for one-byte values", CKO_PRIVATE_KEY, check::copy,
     [] { return tmpl().ulong_(CKA_LOCAL, 1); }, CKR_OK},
    {"secret: complete", CKO_SECRET_KEY, check::create, secret, CKR_OK},
    {"secret: no value", CKO_SECRET_KEY, check::create,
     [] { return cls(CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES); }, CKR_TEMPLATE_INCOMPLETE},
    {"secret: no key type", CKO_SECRET_KEY, check::create,
     [] { return cls(CKO_SECRET_KEY).bytes(CKA_VALUE, {1}); }, CKR_TEMPLATE_INCOMPLETE},
    {"secret: value length", CKO_SECRET_KEY, check::create,
     [] { return secret().ulong_(CKA_VALUE_LEN, 16); }, CKR_TEMPLATE_INCONSISTENT},
    {"secret generate: value", CKO_SECRET_KEY, check::generate,
     [] { return tmpl().bytes(CKA_VALUE, {1}); }, CKR_TEMPLATE_INCONSISTENT},
    {"secret generate: value length", CKO_SECRET_KEY, check::generate,
     [] { return tmpl().ulong_(CKA_VALUE_LEN, 16); }, CKR_OK},
    {"secret unwrap: trusted", CKO_SECRET_KEY, check::unwrap,
     [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_AES).flag(CKA_TRUSTED, true); },
     CKR_TEMPLATE_INCONSISTENT},
    {"secret copy: never extractable differs", CKO_SECRET_KEY, check::copy,
     [] { return tmpl().flag(CKA_NEVER_EXTRACTABLE, true); }, CKR_TEMPLATE_INCONSISTENT},
    {"secret copy: sensitive may be set", CKO_SECRET_KEY, check::copy,
     [] { return tmpl().flag(CKA_SENSITIVE, true); }, CKR_OK},
};

// A failing case is reported by its name, and the loop goes on through the remaining cases.
TEST(ObjectRules, TemplateChecksByClass) {
    for (const rule_case& c : rule_cases) {
        EXPECT_EQ(run(c), c.expected) << c.name;
    }
}

// object builds the object, change is the template handed to check_change, and level is the access
// level of the session making the change.
struct change_case {
    const char* name;
    CK_OBJECT_CLASS cls;
    std::function<tmpl()> object;
    std::function<tmpl()> change;
    access_level level;
    CK_RV expected;
};

// One-way flags: CKA_SENSITIVE may go from false to true, but a private key's, true in this case,
// may not be cleared. CKA_EXTRACTABLE may not be set to true, CKA_NEVER_EXTRACTABLE may not become
// true, and CKA_ALWAYS_SENSITIVE may become false. CKA_TRUSTED may become true only at
// access_level::rw_so, and false at any level. One refused entry refuses the whole change, and a
// value for a sensitive object gives CKR_INFORMATION_SENSITIVE.
const change_case change_cases[] = {
    {"data label", CKO_DATA, [] { return cls(CKO_DATA); },
     [] { return tmpl().text(CKA_LABEL, "x"); }, access_level::rw_user, CKR_OK},
    {"data object id", CKO_DATA, [] { return cls(CKO_DATA); },
     [] { return tmpl().bytes(CKA_OBJECT_ID, {6}); }, access_level::rw_user,
     CKR_ATTRIBUTE_READ_ONLY},
    {"not modifiable", CKO_DATA, [] { return cls(CKO_DATA).flag(CKA_MODIFIABLE, false); },
     [] { return tmpl().text(CKA_LABEL, "x"); }, access_level::rw_user, CKR_ATTRIBUTE_READ_ONLY},
    {"certificate value", CKO_CERTIFICATE, certificate,
     [] { return tmpl().bytes(CKA_VALUE, {0x30, 0}); }, access_level::rw_user,
     CKR_ATTRIBUTE_READ_ONLY},
    {"certificate id", CKO_CERTIFICATE, certificate, [] { return tmpl().bytes(CKA_ID, {1}); },
     access_level::rw_user, CKR_OK},
    {"extractable back to true", CKO_PRIVATE_KEY, rsa_private,
     [] { return tmpl().flag(CKA_EXTRACTABLE, true); }, access_level::rw_user,
     CKR_ATTRIBUTE_READ_ONLY},
    {"sensitive once true", CKO_PRIVATE_KEY, rsa_private,
     [] { return tmpl().flag(CKA_SENSITIVE, false); }, access_level::rw_user,
     CKR_ATTRIBUTE_READ_ONLY},
    {"sensitive while false", CKO_SECRET_KEY, secret,
     [] { return tmpl().flag(CKA_SENSITIVE, true); }, access_level::rw_user, CKR_OK},
    {"private key encrypt", CKO_PRIVATE_KEY, rsa_private,
     [] { return tmpl().flag(CKA_ENCRYPT, true); }, access_level::rw_user,
     CKR_ATTRIBUTE_READ_ONLY},
    {"trusted true by the user", CKO_PUBLIC_KEY, rsa_public,
     [] { return tmpl().flag(CKA_TRUSTED, true); }, access_level::rw_user,
     CKR_ATTRIBUTE_READ_ONLY},
    {"trusted true by the officer", CKO_PUBLIC_KEY, rsa_public,
     [] { return tmpl().flag(CKA_TRUSTED, true); }, access_level::rw_so, CKR_OK},
    {"trusted false by anyone", CKO_PUBLIC_KEY, rsa_public,
     [] { return tmpl().flag(CKA_TRUSTED, false); }, access_level::rw_public, CKR_OK},
    {"never extractable to true", CKO_PUBLIC_KEY, rsa_public,
     [] { return tmpl().flag(CKA_NEVER_EXTRACTABLE, true); }, access_level::rw_user,
     CKR_ATTRIBUTE_READ_ONLY},
    {"always sensitive to false", CKO_PUBLIC_KEY, rsa_public,
     [] { return tmpl().flag(CKA_ALWAYS_SENSITIVE, false); }, access_level::rw_user, CKR_OK},
    {"one bad entry spoils all", CKO_SECRET_KEY, secret,
     [] { return tmpl().text(CKA_LABEL, "x").bytes(CKA_VALUE, {1}); }, access_level::rw_user,
     CKR_ATTRIBUTE_READ_ONLY},
    {"key component into a sensitive object", CKO_DATA,
     [] { return cls(CKO_DATA).flag(CKA_SENSITIVE, true); },
     [] { return tmpl().bytes(CKA_VALUE, {1}); }, access_level::rw_user,
     CKR_INFORMATION_SENSITIVE},
};

// The object is rebuilt for each case, so no case sees an earlier change.
TEST(ObjectRules, AttributeChanges) {
    for (const change_case& c : change_cases) {
        const auto object = make(c.cls, c.object());
        EXPECT_EQ(check_change(*object, c.change().span(), c.level), c.expected) << c.name;
    }
}

// A private key's CKA_VALUE and CKA_PRIVATE_EXPONENT are never readable, whatever its flags, while
// its modulus is. A secret key's value is readable only when it is extractable and not sensitive,
// and data and certificate values always are.
TEST(ObjectRules, ReadableValues) {
    struct row {
        const char* name;
        CK_OBJECT_CLASS cls;
        std::function<tmpl()> object;
        CK_ATTRIBUTE_TYPE type;
        bool readable;
    };
    const row rows[] = {
        {"private key value, whatever its flags", CKO_PRIVATE_KEY,
         [] { return ec_private().flag(CKA_SENSITIVE, false).flag(CKA_EXTRACTABLE, true); },
         CKA_VALUE, false},
        {"private key modulus", CKO_PRIVATE_KEY, rsa_private, CKA_MODULUS, true},
        {"private key exponent", CKO_PRIVATE_KEY, rsa_private, CKA_PRIVATE_EXPONENT, false},
        {"secret key, defaults (not extractable)", CKO_SECRET_KEY, secret, CKA_VALUE, false},
        {"secret key, extractable", CKO_SECRET_KEY,
         [] { return secret().flag(CKA_EXTRACTABLE, true); }, CKA_VALUE, true},
        {"secret key, sensitive", CKO_SECRET_KEY,
         [] { return secret().flag(CKA_EXTRACTABLE, true).flag(CKA_SENSITIVE, true); },
         CKA_VALUE, false},
        {"data value", CKO_DATA, [] { return cls(CKO_DATA).bytes(CKA_VALUE, {1}); }, CKA_VALUE,
         true},
        {"certificate value", CKO_CERTIFICATE, certificate, CKA_VALUE, true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(value_readable(*make(r.cls, r.object()), r.type), r.readable) << r.name;
    }
}

TEST(ObjectRules, SearchMatching) {
    // The stored label ends in a zero byte and the application value does not, which the lenient
    // rows use to show how a trailing stored zero is treated.
    const auto object = make(CKO_DATA, cls(CKO_DATA)
                                           .bytes(CKA_LABEL, {'a', 'b', 'c', 0})
                                           .bytes(CKA_APPLICATION, {'a', 'p'})
                                           .bytes(CKA_VALUE, {1, 2, 3}));
    struct row {
        const char* name;
        pkcs11_attribute want;
        bool lenient;
        bool matches;
    };
    // CKO_DATA as a CK_ULONG, so the row can give the class in its native bytes.
    const CK_ULONG data = CKO_DATA;
    const auto* d = reinterpret_cast<const uint8_t*>(&data);
    // With lenient set, a wanted value matches a stored one equal to it or to it plus a trailing
    // zero, and a 4-byte class entry is compared as an integer. CKA_SUBJECT and CKA_CONTAINER_NAME
    // match when the object lacks them, but CKA_ID does not. Without lenient, only an exact value
    // of a present attribute matches, never a prefix.
    const row rows[] = {
        {"label without its stored zero", {CKA_LABEL, {'a', 'b', 'c'}}, true, true},
        {"label with it", {CKA_LABEL, {'a', 'b', 'c', 0}}, true, true},
        {"shorter label", {CKA_LABEL, {'a', 'b'}}, true, false},
        {"application exact", {CKA_APPLICATION, {'a', 'p'}}, true, true},
        {"application one byte short, no zero stored", {CKA_APPLICATION, {'a'}}, true, false},
        {"class as CK_ULONG", {CKA_CLASS, {d, d + sizeof data}}, true, true},
        {"class as 4 bytes", {CKA_CLASS, {0, 0, 0, 0}}, true, true},
        {"other class", {CKA_CLASS, {1, 0, 0, 0}}, true, false},
        {"subject the object lacks", {CKA_SUBJECT, {0x30, 0}}, true, true},
        {"container name the object lacks", {CKA_CONTAINER_NAME, {'c'}}, true, true},
        {"id the object lacks", {CKA_ID, {1}}, true, false},
        {"value", {CKA_VALUE, {1, 2, 3}}, false, true},
        {"value prefix", {CKA_VALUE, {1, 2}}, false, false},
        {"missing attribute as value entry", {CKA_MODULUS, {1}}, false, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(attribute_matches(*object, r.want, r.lenient), r.matches) << r.name;
    }
    // The key stores 16 bytes of 7, yet searching on exactly that value must fail, since
    // value_readable refuses that value.
    const auto key = make(CKO_SECRET_KEY, secret());
    EXPECT_FALSE(attribute_matches(*key, {CKA_VALUE, std::vector<uint8_t>(16, 7)}, false))
        << "a value that may not be read is no search criterion";
}

struct generation_case {
    const char* name;
    access_level level;
    CK_OBJECT_CLASS cls;
    CK_MECHANISM_TYPE mechanism;
    std::function<tmpl()> tmpl_;
    CK_RV expected;
};

// RSA public keys need CKA_MODULUS_BITS and EC ones do not. Values the generation itself produces,
// such as an EC private value or an RSA modulus, are refused. A token key at rw_public for a
// private key, or at ro_user, gives CKR_SESSION_READ_ONLY. A key type unlike the mechanism's, such
// as CKK_DES under CKM_AES_KEY_GEN, is inconsistent, and a class value the rules do not know gives
// CKR_TEMPLATE_INCOMPLETE.
const generation_case generation_cases[] = {
    {"RSA public", access_level::rw_user, CKO_PUBLIC_KEY, CKM_RSA_PKCS_KEY_PAIR_GEN,
     [] { return tmpl().ulong_(CKA_MODULUS_BITS, 2048); }, CKR_OK},
    {"RSA public without bits", access_level::rw_user, CKO_PUBLIC_KEY, CKM_RSA_PKCS_KEY_PAIR_GEN,
     [] { return tmpl(); }, CKR_TEMPLATE_INCOMPLETE},
    {"EC public needs no bits", access_level::rw_user, CKO_PUBLIC_KEY, CKM_EC_KEY_PAIR_GEN,
     [] { return tmpl().bytes(CKA_EC_PARAMS, {6}); }, CKR_OK},
    {"EC private with a value", access_level::rw_user, CKO_PRIVATE_KEY, CKM_EC_KEY_PAIR_GEN,
     [] { return tmpl().bytes(CKA_VALUE, {1}); }, CKR_TEMPLATE_INCONSISTENT},
    {"RSA private with a modulus", access_level::rw_user, CKO_PRIVATE_KEY,
     CKM_RSA_PKCS_KEY_PAIR_GEN, [] { return tmpl().bytes(CKA_MODULUS, {1}); },
     CKR_TEMPLATE_INCONSISTENT},
    {"token key in a public session", access_level::rw_public, CKO_PRIVATE_KEY,
     CKM_RSA_PKCS_KEY_PAIR_GEN, [] { return tmpl().flag(CKA_TOKEN, true); },
     CKR_SESSION_READ_ONLY},
    {"public token key in a read-only session", access_level::ro_user, CKO_PUBLIC_KEY,
     CKM_RSA_PKCS_KEY_PAIR_GEN,
     [] { return tmpl().flag(CKA_TOKEN, true).ulong_(CKA_MODULUS_BITS, 1024); },
     CKR_SESSION_READ_ONLY},
    {"AES key of another type", access_level::rw_user, CKO_SECRET_KEY, CKM_AES_KEY_GEN,
     [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_DES); }, CKR_TEMPLATE_INCONSISTENT},
    {"generic secret without length", access_level::rw_user, CKO_SECRET_KEY,
     CKM_GENERIC_SECRET_KEY_GEN, [] { return tmpl(); }, CKR_TEMPLATE_INCOMPLETE},
    {"secret with local", access_level::rw_user, CKO_SECRET_KEY, CKM_AES_KEY_GEN,
     [] { return tmpl().flag(CKA_LOCAL, true); }, CKR_TEMPLATE_INCONSISTENT},
    {"no such class", access_level::rw_user, CKO_PUBLIC_KEY, CKM_RSA_PKCS_KEY_PAIR_GEN,
     [] { return tmpl().ulong_(CKA_CLASS, 0x1234); }, CKR_TEMPLATE_INCOMPLETE},
};

// The third-to-last argument 1000 becomes the creator; out must be set exactly when the result is
// CKR_OK, so a refused template leaves no object.
TEST(GeneratedObjects, TemplateOutcomes) {
    for (const generation_case& c : generation_cases) {
        std::unique_ptr<pkcs11_object> out;
        const tmpl t = c.tmpl_();
        EXPECT_EQ(make_generated_object(c.level, 1000, c.cls, t.span(), c.mechanism, out),
                  c.expected)
            << c.name;
        EXPECT_EQ(out != nullptr, c.expected == CKR_OK) << c.name;
    }
}

TEST(GeneratedObjects, MarkedAsMadeOnTheToken) {
    std::unique_ptr<pkcs11_object> pub, priv, ec, loose;
    // The template asks for CKK_EC, but the RSA mechanism overrides it with CKK_RSA, records
    // itself as CKA_KEY_GEN_MECHANISM and marks the key local.
    const tmpl bits = tmpl().ulong_(CKA_MODULUS_BITS, 2048).ulong_(CKA_KEY_TYPE, CKK_EC);
    ASSERT_EQ(make_generated_object(access_level::rw_user, 1000, CKO_PUBLIC_KEY, bits.span(),
                                    CKM_RSA_PKCS_KEY_PAIR_GEN, pub),
              CKR_OK);
    EXPECT_EQ(pub->attributes().ulong_value(CKA_KEY_TYPE), CKK_RSA) << "the mechanism decides";
    EXPECT_EQ(pub->attributes().ulong_value(CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_TRUE(pub->attributes().is_true(CKA_LOCAL));
    EXPECT_EQ(pub->creator(), 1000u);

    const tmpl token = tmpl().flag(CKA_TOKEN, true);
    // A private key whose template sets only CKA_TOKEN gets CKA_LOCAL, CKA_ALWAYS_SENSITIVE and
    // CKA_NEVER_EXTRACTABLE set to true.
    ASSERT_EQ(make_generated_object(access_level::rw_user, 1000, CKO_PRIVATE_KEY, token.span(),
                                    CKM_RSA_PKCS_KEY_PAIR_GEN, priv),
              CKR_OK);
    for (CK_ATTRIBUTE_TYPE t : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        EXPECT_TRUE(priv->attributes().is_true(t)) << t;

    // An empty template under the EC mechanism gives key type EC with signing on and CKA_DECRYPT
    // and CKA_UNWRAP off.
    ASSERT_EQ(make_generated_object(access_level::rw_user, 1000, CKO_PRIVATE_KEY, {},
                                    CKM_EC_KEY_PAIR_GEN, ec),
              CKR_OK);
    EXPECT_EQ(ec->attributes().ulong_value(CKA_KEY_TYPE), CKK_EC);
    for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_UNWRAP})
        EXPECT_EQ(ec->attributes().flag(t), false) << t;
    EXPECT_TRUE(ec->attributes().is_true(CKA_SIGN));

    // An AES key made non-sensitive and extractable must claim neither CKA_ALWAYS_SENSITIVE nor
    // CKA_NEVER_EXTRACTABLE, though it is still local.
    const tmpl extractable = tmpl().flag(CKA_SENSITIVE, false).flag(CKA_EXTRACTABLE, true);
    ASSERT_EQ(make_generated_object(access_level::rw_user, 1000, CKO_SECRET_KEY,
                                    extractable.span(), CKM_AES_KEY_GEN, loose),
              CKR_OK);
    EXPECT_EQ(loose->attributes().ulong_value(CKA_KEY_TYPE), CKK_AES);
    EXPECT_EQ(loose->attributes().flag(CKA_ALWAYS_SENSITIVE), false);
    EXPECT_EQ(loose->attributes().flag(CKA_NEVER_EXTRACTABLE), false);
    EXPECT_TRUE(loose->attributes().is_true(CKA_LOCAL));
}

// make_unwrapped_object takes no class or mechanism: the class follows from CKA_KEY_TYPE, RSA
// giving a private key and AES a secret key, and a key type that is missing or -1 gives
// CKR_TEMPLATE_INCOMPLETE. An unwrapped key is not local, its CKA_KEY_GEN_MECHANISM reads
// CK_ULONG(-1), and it stays extractable unless the template says otherwise.
TEST(GeneratedObjects, UnwrappedObjects) {
    struct row {
        const char* name;
        access_level level;
        std::function<tmpl()> tmpl_;
        CK_RV expected;
        // These defaults serve the refused rows, which never reach the class and flag checks.
        CK_OBJECT_CLASS cls = 0;
        bool extractable = true;
    };
    const row rows[] = {
        {"no key type", access_level::rw_user, [] { return tmpl().flag(CKA_DECRYPT, true); },
         CKR_TEMPLATE_INCOMPLETE},
        {"key type -1", access_level::rw_user,
         [] { return tmpl().ulong_(CKA_KEY_TYPE, static_cast<CK_ULONG>(-1)); },
         CKR_TEMPLATE_INCOMPLETE},
        {"RSA: a private key", access_level::rw_user,
         [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_RSA); }, CKR_OK, CKO_PRIVATE_KEY},
        {"AES: a secret key", access_level::rw_user,
         [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_AES); }, CKR_OK, CKO_SECRET_KEY},
        {"AES kept inside", access_level::rw_user,
         [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_AES).flag(CKA_EXTRACTABLE, false); }, CKR_OK,
         CKO_SECRET_KEY, false},
        {"EC parameters alone: the unwrap rules want a key type", access_level::rw_user,
         [] { return cls(CKO_PRIVATE_KEY).bytes(CKA_EC_PARAMS, {6}); }, CKR_TEMPLATE_INCOMPLETE},
        {"secret key with a value", access_level::rw_user,
         [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, {1}); },
         CKR_TEMPLATE_INCONSISTENT},
        {"private secret key in a public session", access_level::rw_public,
         [] { return tmpl().ulong_(CKA_KEY_TYPE, CKK_AES); }, CKR_SESSION_READ_ONLY},
    };
    for (const row& r : rows) {
        std::unique_ptr<pkcs11_object> out;
        const tmpl t = r.tmpl_();
        // ASSERT stops the test at the first wrong result code, so no later check runs against an
        // object that should not exist.
        ASSERT_EQ(make_unwrapped_object(r.level, 1000, t.span(), out), r.expected) << r.name;
        if (r.expected != CKR_OK) continue;
        EXPECT_EQ(out->object_class(), r.cls) << r.name;
        EXPECT_EQ(out->attributes().flag(CKA_EXTRACTABLE), r.extractable) << r.name;
        EXPECT_EQ(out->attributes().flag(CKA_LOCAL), false) << r.name;
        EXPECT_EQ(out->attributes().ulong_value(CKA_KEY_GEN_MECHANISM), CK_ULONG(-1)) << r.name;
    }
}

}  // namespace
}  // namespace halvesta::pkcs11::test
