// The object and search functions over an in-process token, with session objects: who may
// make, see, read and change what, and searches that go on across calls.
#include "crypto/ossl.h"
#include "pkcs11/objects/attributes.h"
#include "pkcs11/objects/object_ops.h"
#include "pkcs11/sessions/session.h"
#include "tests/pkcs11/card_bench.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace halvesta::pkcs11::test {
namespace {

// PIN given to initialise as the security officer PIN when SetUp sets up the token.
const std::string so_pin = "so-secret-1";
// PIN given to initialise as the user PIN in SetUp; the tests pass it to login_as to log the user
// in.
const std::string user_pin = "user-pin-1";

// Builds a PKCS#11 template from owned byte buffers. Each setter appends one entry and returns
// *this, so calls chain. Copying an entries copies its buffers, and data() on the copy points into
// the copy's own buffers.
class entries {
public:
    // Stores the CK_ULONG's own bytes in native order at full CK_ULONG width, the layout used for
    // class, key-type and certificate-type values.
    entries& ulong_(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
        return bytes(type, {reinterpret_cast<const uint8_t*>(&v),
                            reinterpret_cast<const uint8_t*>(&v) + sizeof v});
    }
    // One byte, 1 or 0, in CK_BBOOL layout.
    entries& flag(CK_ATTRIBUTE_TYPE type, bool v) { return bytes(type, {uint8_t(v ? 1 : 0)}); }
    // Copies the characters without a terminating zero, so "abc" gives a 3-byte value.
    entries& text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
        return bytes(type, {s.begin(), s.end()});
    }
    // Entries keep the order of the calls, and a type may appear more than once; nothing here
    // removes duplicates.
    entries& bytes(CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> v) {
        values_.push_back({type, std::move(v)});
        return *this;
    }
    // The entries point into this object's values: valid until it changes or goes.
    CK_ATTRIBUTE_PTR data() {
        // Rebuilt on each call, so entries appended since an earlier call are included and the
        // pointers come from the current buffers.
        list_.clear();
        for (auto& [type, v] : values_) list_.push_back({type, v.data(), v.size()});
        // An empty template gives a null pointer with size 0. The tests use that pair as "no
        // template", for example a search that matches every visible object.
        return list_.empty() ? nullptr : list_.data();
    }
    // Counted from values_, not list_, so it is correct even before data() has been called,
    // whatever order the two call arguments are evaluated in.
    CK_ULONG size() const { return values_.size(); }

private:
    // Each entry's attribute type and owned value bytes, in the order they were added.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> values_;
    // The CK_ATTRIBUTE view returned by data(); it holds pointers into values_.
    std::vector<CK_ATTRIBUTE> list_;
};

// Returned by value, so callers can chain more entries onto the result, as in
// data_object("t").flag(CKA_TOKEN, true).
entries data_object(const std::string& label, bool priv = false) {
    entries e;
    e.ulong_(CKA_CLASS, CKO_DATA).text(CKA_LABEL, label).flag(CKA_PRIVATE, priv);
    return e;
}

EVP_PKEY* p256_key() {
    // A function-local static, so the key is generated on the first call and reused. The
    // certificates and the EC point therefore belong to the same key.
    static ossl::pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return key.get();
}

// A self-signed certificate over the P-256 key with this common name.
std::vector<uint8_t> certificate(const char* common_name) {
    ossl::x509_ptr x(X509_new());
    // Version 2 is X.509 v3 because the version field counts from zero.
    X509_set_version(x.get(), 2);
    // SessionCertificateAndEcPoint expects this serial to read back as the bytes {0x24, 0x68}.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x2468);
    // Valid from now until 3600 seconds later.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed. The certificate test relies on
    // this when it compares CKA_ISSUER with CKA_SUBJECT.
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    X509_set_pubkey(x.get(), p256_key());
    X509_sign(x.get(), p256_key(), EVP_sha256());
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer. A negative length marks failure and becomes an
    // empty vector through std::max.
    const int length = i2d_X509(x.get(), &der);
    std::vector<uint8_t> out(der, der + std::max(length, 0));
    // The buffer came from OpenSSL, so it is freed with OPENSSL_free after the copy.
    OPENSSL_free(der);
    return out;
}

std::vector<uint8_t> p256_point() {
    // 65 bytes fits an uncompressed P-256 point: one format byte and two 32-byte coordinates.
    std::vector<uint8_t> point(65);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(p256_key(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                    &n);
    // Shrunk to the length actually written; the certificate test asserts that this length is 65.
    point.resize(n);
    return point;
}

class ObjectOps : public card_bench {
protected:
    // Each test starts with an initialised token in slot 0 and a read/write session, rw, with
    // nobody logged in. ASSERT_EQ stops the setup if hot_plug does not return 0.
    void SetUp() override {
        plug(reader0);
        ASSERT_EQ(hot_plug(), 0u);
        initialise(0, so_pin, user_pin);
        rw = open(0, true);
    }
    // The template is taken by value, so the CK_ATTRIBUTE array points into this copy, which lives
    // until the call returns.
    CK_RV create(CK_SESSION_HANDLE h, entries e, CK_OBJECT_HANDLE* out) {
        return create_object(session(h), e.data(), e.size(), out);
    }
    // Records a failure unless creation succeeds. The result is 0 if the call wrote no handle.
    CK_OBJECT_HANDLE made(CK_SESSION_HANDLE h, entries e) {
        CK_OBJECT_HANDLE out = 0;
        EXPECT_EQ(create(h, std::move(e), &out), CKR_OK);
        return out;
    }
    // Every handle a search finds, fetched `step` at a time.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, entries e, CK_ULONG step = 10) {
        // Each find call runs a complete search from init to final, so a later search in the same
        // session does not get CKR_OPERATION_ACTIVE.
        EXPECT_EQ(find_objects_init(session(h), e.data(), e.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        for (;;) {
            std::vector<CK_OBJECT_HANDLE> got(step);
            CK_ULONG n = 0;
            EXPECT_EQ(find_objects(session(h), got.data(), step, &n), CKR_OK);
            // A fetch that returns no handles marks the end of the search.
            if (n == 0) break;
            // Only the first n slots of got were filled.
            all.insert(all.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(find_objects_final(session(h)), CKR_OK);
        return all;
    }
    std::vector<CK_OBJECT_HANDLE> find_data(CK_SESSION_HANDLE h) {
        entries e;
        e.ulong_(CKA_CLASS, CKO_DATA);
        return find(h, std::move(e));
    }
    // Two calls: the first, with a null buffer, asks for the length, and the second fills a buffer
    // of that size. The attribute type is streamed with any failure to name the attribute.
    std::vector<uint8_t> value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        EXPECT_EQ(get_attribute_value(session(h), o, &a, 1), CKR_OK) << type;
        std::vector<uint8_t> out(a.ulValueLen);
        a.pValue = out.data();
        EXPECT_EQ(get_attribute_value(session(h), o, &a, 1), CKR_OK) << type;
        return out;
    }

    // Set in SetUp, so every test can use the read/write session.
    CK_SESSION_HANDLE rw = 0;
};

TEST_F(ObjectOps, DataObjectWithOnlyItsClassGetsTheDefaults) {
    entries e;
    e.ulong_(CKA_CLASS, CKO_DATA);
    // Only the class is given, so every other attribute the test checks below comes from the
    // defaults.
    const CK_OBJECT_HANDLE o = made(rw, std::move(e));
    // The default label, 13 bytes long.
    const std::string label = "A data object";
    EXPECT_EQ(value(rw, o, CKA_LABEL), std::vector<uint8_t>(label.begin(), label.end()));
    EXPECT_EQ(value(rw, o, CKA_TOKEN), std::vector<uint8_t>{0});
    // Casting -1 sets every bit at CK_ULONG width; the comparison uses the native byte order.
    const CK_ULONG minus_one = static_cast<CK_ULONG>(-1);
    const auto* m = reinterpret_cast<const uint8_t*>(&minus_one);
    EXPECT_EQ(value(rw, o, CKA_DATA_OBJECT_INDEX), std::vector<uint8_t>(m, m + sizeof minus_one));
    // Ten attributes of 8 header bytes each: the class, value length and index at CK_ULONG
    // width, the 13-byte label, three one-byte flags, three empty values.
    CK_ULONG size = 0;
    ASSERT_EQ(get_object_size(session(rw), o, &size), CKR_OK);
    // With an 8-byte CK_ULONG: 80 + 24 + 13 + 3 = 120.
    EXPECT_EQ(size, 10 * 8 + 3 * sizeof(CK_ULONG) + 13 + 3);
}

TEST_F(ObjectOps, CreateOutcomes) {
    // A read-only public session, so the rows can test what such a session may create.
    const CK_SESSION_HANDLE ro = open(0, false);
    struct row {
        const char* name;
        CK_SESSION_HANDLE session;
        entries tmpl;
        CK_RV expected;
    };
    const std::vector<uint8_t> not_a_certificate{0x30, 0x03, 0x02, 0x01, 0x01};
    std::vector<row> rows;
    // Every row is expected to fail except the last one.
    rows.push_back({"no class", rw, entries().text(CKA_LABEL, "x"), CKR_TEMPLATE_INCOMPLETE});
    // Four zero bytes instead of a value at CK_ULONG width.
    rows.push_back({"class as 4 bytes", rw, entries().bytes(CKA_CLASS, {0, 0, 0, 0}),
                    CKR_ATTRIBUTE_VALUE_INVALID});
    rows.push_back({"unknown class", rw, entries().ulong_(CKA_CLASS, CKO_HW_FEATURE),
                    CKR_TEMPLATE_INCONSISTENT});
    rows.push_back({"private object, public read/write session", rw, data_object("p", true),
                    CKR_USER_NOT_LOGGED_IN});
    // Same template as the row above, but the read-only session answer is expected in place of the
    // login answer.
    rows.push_back({"private object, public read-only session", ro, data_object("p", true),
                    CKR_SESSION_READ_ONLY});
    rows.push_back({"token object, read-only session", ro, data_object("t").flag(CKA_TOKEN, true),
                    CKR_SESSION_READ_ONLY});
    // CKA_LOCAL may not appear in a creation template, whatever its value.
    rows.push_back({"forbidden attribute", rw, data_object("l").flag(CKA_LOCAL, false),
                    CKR_TEMPLATE_INCONSISTENT});
    // Without a subject, incompleteness is reported before the bad value is noticed.
    rows.push_back({"certificate without subject", rw,
                    entries()
                        .ulong_(CKA_CLASS, CKO_CERTIFICATE)
                        .ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509)
                        .bytes(CKA_VALUE, not_a_certificate),
                    CKR_TEMPLATE_INCOMPLETE});
    // Once the subject is present, the value is checked and refused because it does not parse as a
    // certificate.
    rows.push_back({"certificate value that is no certificate", rw,
                    entries()
                        .ulong_(CKA_CLASS, CKO_CERTIFICATE)
                        .ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509)
                        .bytes(CKA_SUBJECT, {0x30, 0})
                        .bytes(CKA_VALUE, not_a_certificate),
                    CKR_ATTRIBUTE_VALUE_INVALID});
    // A public session object can be created even through a read-only session.
    rows.push_back({"public object, read-only session", ro, data_object("ok"), CKR_OK});
    for (row& r : rows) {
        CK_OBJECT_HANDLE out = 0;
        // create works on a copy of r.tmpl, so the row's own template stays unchanged.
        EXPECT_EQ(create(r.session, r.tmpl, &out), r.expected) << r.name;
    }
    // An empty template matches everything visible, so a count of 1 shows that no refused row left
    // an object behind.
    EXPECT_EQ(find(rw, entries()).size(), 1u) << "only the last one was made";
    CK_OBJECT_HANDLE out = 0;
    // A null template with a nonzero count is refused before anything is created.
    EXPECT_EQ(create_object(session(rw), nullptr, 1, &out), CKR_ARGUMENTS_BAD);
    entries e = data_object("x");
    EXPECT_EQ(create_object(session(rw), e.data(), e.size(), nullptr), CKR_ARGUMENTS_BAD);
}

// One template, entries failing in different ways: each failing entry gets -1, the others
// their values, and the call answers with the last failure.
TEST_F(ObjectOps, GetAttributeValueEntryByEntry) {
    ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    entries key;
    key.ulong_(CKA_CLASS, CKO_SECRET_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_AES)
        .text(CKA_LABEL, "aes key")
        .bytes(CKA_VALUE, std::vector<uint8_t>(16, 0x5A))
        .flag(CKA_SENSITIVE, true);
    const CK_OBJECT_HANDLE o = made(rw, std::move(key));

    // label has exactly the 7 bytes of "aes key", and short_label is one byte short. secret starts
    // zeroed, so a refused copy-out shows as all zeros.
    std::vector<uint8_t> label(7), short_label(6), secret(16);
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE t[] = {
        {CKA_LABEL, label.data(), label.size()},
        {CKA_VALUE, secret.data(), secret.size()},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_MODULUS, nullptr, 0},
        {CKA_LABEL, short_label.data(), short_label.size()},
        {CKA_ID, nullptr, 0},
    };
    // Entries 1, 3 and 4 fail in that order: sensitive, missing, too short. The return is
    // BUFFER_TOO_SMALL because entry 4 fails last. Entry 5 is a length query and counts as
    // success.
    EXPECT_EQ(get_attribute_value(session(rw), o, t, 6), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "aes key");
    EXPECT_EQ(t[0].ulValueLen, 7u);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "sensitive";
    EXPECT_EQ(secret, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(type, CKK_AES);
    EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "missing";
    EXPECT_EQ(t[4].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "one byte short";
    // The test expects this key's CKA_ID to report a length of 64.
    EXPECT_EQ(t[5].ulValueLen, 64u) << "a length query";

    // With only the first two entries, the sensitive value is the last failure.
    EXPECT_EQ(get_attribute_value(session(rw), o, t, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(get_attribute_value(session(rw), o, &t[3], 1), CKR_ATTRIBUTE_TYPE_INVALID);
    // Unlike find_objects_init, this call refuses a null template with count 0.
    EXPECT_EQ(get_attribute_value(session(rw), o, nullptr, 0), CKR_ARGUMENTS_BAD);
    // o + 1000 is taken to be no handle in this fresh token.
    EXPECT_EQ(get_attribute_value(session(rw), o + 1000, t, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectOps, PrivateKeyValueIsNeverGivenOut) {
    ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    entries key;
    key.ulong_(CKA_CLASS, CKO_PRIVATE_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, {0xC5, 0x01})
        .bytes(CKA_PUBLIC_EXPONENT, {0x03})
        .bytes(CKA_PRIVATE_EXPONENT, {0x11})
        .flag(CKA_SENSITIVE, false)
        .flag(CKA_EXTRACTABLE, true);
    const CK_OBJECT_HANDLE o = made(rw, std::move(key));
    // Both entries are length queries, so only the availability of each attribute is tested.
    CK_ATTRIBUTE t[] = {{CKA_PRIVATE_EXPONENT, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    // The private exponent is refused even though the key is marked non-sensitive and extractable.
    EXPECT_EQ(get_attribute_value(session(rw), o, t, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The modulus is readable: 2 bytes, as given at creation.
    EXPECT_EQ(t[1].ulValueLen, 2u);
}

TEST_F(ObjectOps, SetAttributeValueRules) {
    const CK_OBJECT_HANDLE o = made(rw, data_object("before").bytes(CKA_VALUE, {1, 2}));
    entries relabel;
    relabel.text(CKA_LABEL, "after").bytes(CKA_VALUE, {3});
    // Both entries are applied in one call.
    ASSERT_EQ(set_attribute_value(session(rw), o, relabel.data(), relabel.size()), CKR_OK);
    EXPECT_EQ(value(rw, o, CKA_LABEL), (std::vector<uint8_t>{'a', 'f', 't', 'e', 'r'}));
    EXPECT_EQ(value(rw, o, CKA_VALUE), std::vector<uint8_t>{3});

    entries read_only;
    read_only.text(CKA_LABEL, "again").bytes(CKA_OBJECT_ID, {6});
    // CKA_OBJECT_ID cannot be changed, so the whole call is refused, even though the label entry
    // comes first.
    EXPECT_EQ(set_attribute_value(session(rw), o, read_only.data(), read_only.size()),
              CKR_ATTRIBUTE_READ_ONLY);
    // The label is still "after", 5 bytes long, not "again".
    EXPECT_EQ(value(rw, o, CKA_LABEL).size(), 5u) << "a refused change changes nothing";

    // With CKA_MODIFIABLE false, even the label cannot be changed.
    const CK_OBJECT_HANDLE fixed = made(rw, data_object("fixed").flag(CKA_MODIFIABLE, false));
    entries label;
    label.text(CKA_LABEL, "x");
    EXPECT_EQ(set_attribute_value(session(rw), fixed, label.data(), label.size()),
              CKR_ATTRIBUTE_READ_ONLY);
    // The argument check comes before the modifiable check, so a null template gets ARGUMENTS_BAD
    // and not READ_ONLY.
    EXPECT_EQ(set_attribute_value(session(rw), fixed, nullptr, 0), CKR_ARGUMENTS_BAD);
}

// A search fetched one handle at a time goes on where it stopped, also after objects it has
// still to visit were destroyed; objects made after it began are not in it.
TEST_F(ObjectOps, SearchResumesAcrossCallsAndDestroyedObjects) {
    std::vector<CK_OBJECT_HANDLE> made_;
    // Six data objects, d0 to d5, made in order.
    for (int i = 0; i < 6; ++i) made_.push_back(made(rw, data_object("d" + std::to_string(i))));
    entries e;
    e.ulong_(CKA_CLASS, CKO_DATA);
    ASSERT_EQ(find_objects_init(session(rw), e.data(), e.size()), CKR_OK);
    CK_OBJECT_HANDLE got = 0;
    CK_ULONG n = 0;
    std::vector<CK_OBJECT_HANDLE> seen;
    // The first fetch returns made_[0] and leaves the rest of the search pending.
    ASSERT_EQ(find_objects(session(rw), &got, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    seen.push_back(got);
    // Two objects still ahead of the search are destroyed while it is paused.
    ASSERT_EQ(destroy_object(session(rw), made_[1]), CKR_OK);
    ASSERT_EQ(destroy_object(session(rw), made_[4]), CKR_OK);
    // Made after find_objects_init, so it is not in this search's results.
    made(rw, data_object("late"));
    for (;;) {
        ASSERT_EQ(find_objects(session(rw), &got, 1, &n), CKR_OK);
        if (n == 0) break;
        seen.push_back(got);
    }
    // The rest come in creation order, with the destroyed handles skipped.
    EXPECT_EQ(seen, (std::vector<CK_OBJECT_HANDLE>{made_[0], made_[2], made_[3], made_[5]}));
    // An exhausted search keeps answering OK with n = 0 until it is finalised.
    ASSERT_EQ(find_objects(session(rw), &got, 1, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    // A null count pointer is refused while the search is still active.
    EXPECT_EQ(find_objects(session(rw), &got, 1, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(find_objects_final(session(rw)), CKR_OK);
    // After final, both fetch and final report that no search is running.
    EXPECT_EQ(find_objects(session(rw), &got, 1, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(find_objects_final(session(rw)), CKR_OPERATION_NOT_INITIALIZED);

    // A second init while a search runs is refused and leaves the first one running; a call
    // without a handle array is refused and takes nothing from the search.
    ASSERT_EQ(find_objects_init(session(rw), e.data(), e.size()), CKR_OK);
    EXPECT_EQ(find_objects_init(session(rw), nullptr, 0), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(find_objects(session(rw), nullptr, 0, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(find_objects(session(rw), nullptr, 5, &n), CKR_ARGUMENTS_BAD);
    std::vector<CK_OBJECT_HANDLE> all(8);
    // Eight slots return all five, which shows the refused calls above took nothing from the
    // search.
    ASSERT_EQ(find_objects(session(rw), all.data(), all.size(), &n), CKR_OK);
    EXPECT_EQ(n, 5u);
}

TEST_F(ObjectOps, SearchMatchesValuesAndLabels) {
    const CK_OBJECT_HANDLE a = made(rw, data_object("abc").bytes(CKA_VALUE, {1, 2, 3}));
    // The value {1, 2} is a prefix of a's value and the label "abcd" extends "abc". The rows below
    // show that matching is by exact length, not by prefix.
    made(rw, data_object("abcd").bytes(CKA_VALUE, {1, 2}));
    // The label is stored with a trailing zero byte.
    const CK_OBJECT_HANDLE zero =
        made(rw, entries().ulong_(CKA_CLASS, CKO_DATA).bytes(CKA_LABEL, {'x', 'y', 0}).bytes(
                     CKA_VALUE, {9}));
    struct row {
        const char* name;
        entries tmpl;
        std::vector<CK_OBJECT_HANDLE> expected;
    };
    std::vector<row> rows;
    rows.push_back({"value", entries().bytes(CKA_VALUE, {1, 2, 3}), {a}});
    rows.push_back(
        {"value and label", entries().text(CKA_LABEL, "abc").bytes(CKA_VALUE, {1, 2, 3}), {a}});
    // A 2-byte "xy" is expected to match the stored 3-byte label ending in zero.
    rows.push_back({"label with stored zero", entries().text(CKA_LABEL, "xy"), {zero}});
    // Data objects have no CKA_SUBJECT, yet a is still found: an attribute the object lacks does
    // not exclude it here.
    rows.push_back(
        {"subject nobody has", entries().text(CKA_LABEL, "abc").bytes(CKA_SUBJECT, {0x30}), {a}});
    rows.push_back({"no such value", entries().bytes(CKA_VALUE, {7}), {}});
    // Each row runs its own complete search on the three objects made in this test.
    for (row& r : rows) EXPECT_EQ(find(rw, r.tmpl), r.expected) << r.name;
}

TEST_F(ObjectOps, SessionObjectsGoWithTheirSession) {
    // A second read/write session, whose session objects the test expects to vanish when it
    // closes.
    const CK_SESSION_HANDLE other = open(0, true);
    const CK_OBJECT_HANDLE mine = made(other, data_object("other's"));
    const CK_OBJECT_HANDLE kept = made(rw, data_object("kept"));
    // Token objects made through the closing session stay, under the same handles.
    ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    const CK_OBJECT_HANDLE stored = made(other, data_object("stored", true).flag(CKA_TOKEN, true));
    entries cert;
    cert.ulong_(CKA_CLASS, CKO_CERTIFICATE)
        .ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .flag(CKA_TOKEN, true)
        .bytes(CKA_ID, {0x42})
        .bytes(CKA_SUBJECT, {0x30, 0x00})
        .bytes(CKA_VALUE, certificate("stored cert"));
    const CK_OBJECT_HANDLE stored_cert = made(other, std::move(cert));
    // Results across both sessions come back in creation order.
    EXPECT_EQ(find_data(rw), (std::vector<CK_OBJECT_HANDLE>{mine, kept, stored}));
    // Closing other removes mine, its session object. The token objects made through it stay.
    ASSERT_EQ(close_session(core.lists(), other), CKR_OK);
    EXPECT_EQ(find_data(rw), (std::vector<CK_OBJECT_HANDLE>{kept, stored}));
    CK_ULONG size = 0;
    // The handle of the removed session object no longer resolves.
    EXPECT_EQ(get_object_size(session(rw), mine, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(value(rw, stored, CKA_LABEL), (std::vector<uint8_t>{'s', 't', 'o', 'r', 'e', 'd'}));
    EXPECT_EQ(value(rw, stored_cert, CKA_ID), std::vector<uint8_t>{0x42});
    // The token certificate made through the closed session is still found, under its original
    // handle.
    EXPECT_EQ(find(rw, entries().ulong_(CKA_CLASS, CKO_CERTIFICATE)),
              std::vector<CK_OBJECT_HANDLE>{stored_cert});
}

TEST_F(ObjectOps, PrivateSessionObjectsOnlyWhileLoggedIn) {
    const CK_SESSION_HANDLE ro = open(0, false);
    const CK_OBJECT_HANDLE pub = made(rw, data_object("public"));
    ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    const CK_OBJECT_HANDLE priv = made(rw, data_object("private", true));
    // The read-only session sees priv because the user logged in through rw.
    EXPECT_EQ(find_data(ro), (std::vector<CK_OBJECT_HANDLE>{pub, priv}));

    // Logging out removes private session objects, not just hides them.
    ASSERT_EQ(logout(core.lists(), session(rw)), CKR_OK);
    EXPECT_EQ(find_data(ro), std::vector<CK_OBJECT_HANDLE>{pub}) << "dropped at log out";
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    // After logout the old private handle no longer resolves for any session.
    EXPECT_EQ(get_attribute_value(session(ro), priv, &label, 1), CKR_OBJECT_HANDLE_INVALID);

    // Made again, a private object stays out of sight of the sessions while nobody is logged in.
    ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    const CK_OBJECT_HANDLE again = made(rw, data_object("private", true));
    // The search begins while the user is still logged in; the empty template matches every
    // visible object.
    ASSERT_EQ(find_objects_init(session(ro), nullptr, 0), CKR_OK);
    // The token state changes without going through logout, so again is not removed, only hidden.
    token(0).set_login(login_state::nobody);  // as another process's log out leaves it
    // Each session is told of the change, so both see the token's new login state.
    for (CK_SESSION_HANDLE h : {ro, rw}) session(h).session->follow_login(login_state::nobody);
    std::vector<CK_OBJECT_HANDLE> got(8);
    CK_ULONG n = 0;
    // Visibility is checked when handles are fetched, so again is left out even though the search
    // began while it was visible.
    ASSERT_EQ(find_objects(session(ro), got.data(), 8, &n), CKR_OK);
    got.resize(n);
    EXPECT_EQ(got, std::vector<CK_OBJECT_HANDLE>{pub});
    // To a session that may not see it, the private object is no object at all.
    EXPECT_EQ(get_attribute_value(session(ro), again, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    entries change;
    change.text(CKA_LABEL, "mine now");
    EXPECT_EQ(set_attribute_value(session(rw), again, change.data(), change.size()),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(destroy_object(session(rw), again), CKR_OBJECT_HANDLE_INVALID);
    CK_OBJECT_HANDLE copy = 0;
    // copy_object also treats the hidden object as absent.
    EXPECT_EQ(copy_object(session(rw), again, nullptr, 0, &copy), CKR_OBJECT_HANDLE_INVALID);
    CK_ULONG size = 0;
    EXPECT_EQ(get_object_size(session(ro), again, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectOps, CopyObject) {
    const CK_SESSION_HANDLE ro = open(0, false);
    const CK_OBJECT_HANDLE source = made(rw, data_object("source").bytes(CKA_VALUE, {4, 5}));
    entries relabel;
    relabel.text(CKA_LABEL, "copy");
    CK_OBJECT_HANDLE copy = 0;
    // A public session object can be copied, with a new label, through a read-only session.
    ASSERT_EQ(copy_object(session(ro), source, relabel.data(), relabel.size(), &copy), CKR_OK);
    // The copy gets a new handle, greater than its source's.
    EXPECT_GT(copy, source);
    EXPECT_EQ(value(rw, copy, CKA_VALUE), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(value(rw, copy, CKA_LABEL), (std::vector<uint8_t>{'c', 'o', 'p', 'y'}));
    // The source keeps its 6-byte label "source".
    EXPECT_EQ(value(rw, source, CKA_LABEL).size(), 6u);

    struct row {
        const char* name;
        CK_SESSION_HANDLE session;
        entries tmpl;
        CK_RV expected;
    };
    std::vector<row> rows;
    rows.push_back({"into a token object from a read-only session", ro,
                    entries().flag(CKA_TOKEN, true), CKR_SESSION_READ_ONLY});
    // The test expects SESSION_READ_ONLY here, even though rw is a read/write session;
    // create_object answered a similar case with USER_NOT_LOGGED_IN.
    rows.push_back({"into a private object without login", rw, entries().flag(CKA_PRIVATE, true),
                    CKR_SESSION_READ_ONLY});
    // A copy cannot change the object's class.
    rows.push_back({"into another class", rw, entries().ulong_(CKA_CLASS, CKO_SECRET_KEY),
                    CKR_ATTRIBUTE_READ_ONLY});
    for (row& r : rows) {
        EXPECT_EQ(copy_object(session(r.session), source, r.tmpl.data(), r.tmpl.size(), &copy),
                  r.expected)
            << r.name;
    }
    EXPECT_EQ(copy_object(session(rw), source + 1000, nullptr, 0, &copy),
              CKR_OBJECT_HANDLE_INVALID);
    // Only the source and the first copy exist, so every refused copy made nothing.
    EXPECT_EQ(find_data(rw).size(), 2u);

    // The copy of a key settles the flags that follow from the template.
    ASSERT_EQ(login_as(rw, CKU_USER, user_pin), CKR_OK);
    entries key;
    key.ulong_(CKA_CLASS, CKO_SECRET_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_AES)
        .bytes(CKA_VALUE, std::vector<uint8_t>(16, 1))
        .flag(CKA_EXTRACTABLE, true);
    const CK_OBJECT_HANDLE k = made(rw, std::move(key));
    entries extractable;
    extractable.flag(CKA_EXTRACTABLE, true);
    // A copy that stays extractable has CKA_NEVER_EXTRACTABLE false.
    ASSERT_EQ(copy_object(session(rw), k, extractable.data(), extractable.size(), &copy), CKR_OK);
    EXPECT_EQ(value(rw, copy, CKA_NEVER_EXTRACTABLE), std::vector<uint8_t>{0});
    entries sensitive;
    sensitive.flag(CKA_SENSITIVE, true);
    // copy is reused; from here it names the sensitive copy.
    ASSERT_EQ(copy_object(session(rw), k, sensitive.data(), sensitive.size(), &copy), CKR_OK);
    CK_ATTRIBUTE v{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(get_attribute_value(session(rw), copy, &v, 1), CKR_ATTRIBUTE_SENSITIVE);
    // Making the copy sensitive leaves the source's value readable.
    EXPECT_EQ(value(rw, k, CKA_VALUE).size(), 16u) << "the source stays extractable";
}

// A session certificate takes its attributes from its value; an EC point is kept as DER.
TEST_F(ObjectOps, SessionCertificateAndEcPoint) {
    const std::vector<uint8_t> der = certificate("session cert");
    entries cert;
    cert.ulong_(CKA_CLASS, CKO_CERTIFICATE)
        .ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .bytes(CKA_SUBJECT, {0x30, 0x00})
        .bytes(CKA_VALUE, der);
    const CK_OBJECT_HANDLE c = made(rw, std::move(cert));
    const std::string cn = "session cert";
    // No label was given, so it is taken from the certificate's common name.
    EXPECT_EQ(value(rw, c, CKA_LABEL), std::vector<uint8_t>(cn.begin(), cn.end()));
    // The content bytes of the serial 0x2468 set in certificate().
    EXPECT_EQ(value(rw, c, CKA_SERIAL_NUMBER), (std::vector<uint8_t>{0x24, 0x68}));
    EXPECT_EQ(value(rw, c, CKA_ISSUER), value(rw, c, CKA_SUBJECT));
    // The template gave a 2-byte subject, so a longer value shows that the subject was taken from
    // the certificate.
    EXPECT_GT(value(rw, c, CKA_SUBJECT).size(), 2u) << "the subject of the certificate";

    const std::vector<uint8_t> raw = p256_point();
    ASSERT_EQ(raw.size(), 65u);
    // The DER OCTET STRING form: tag 0x04, length 0x41 = 65, then the 65 raw bytes, 67 bytes in
    // all.
    std::vector<uint8_t> wrapped{0x04, 0x41};
    wrapped.insert(wrapped.end(), raw.begin(), raw.end());
    const std::vector<uint8_t> p256_params{0x06, 0x08, 0x2A, 0x86, 0x48,
                                           0xCE, 0x3D, 0x03, 0x01, 0x07};
    // The raw point and the wrapped point are each expected to be stored as the wrapped 67 bytes.
    for (const std::vector<uint8_t>& given : {raw, wrapped}) {
        entries key;
        key.ulong_(CKA_CLASS, CKO_PUBLIC_KEY)
            .ulong_(CKA_KEY_TYPE, CKK_EC)
            .bytes(CKA_EC_PARAMS, p256_params)
            .bytes(CKA_EC_POINT, given);
        const CK_OBJECT_HANDLE k = made(rw, std::move(key));
        EXPECT_EQ(value(rw, k, CKA_EC_POINT), wrapped) << given.size() << "-byte point";
    }
    entries bad;
    bad.ulong_(CKA_CLASS, CKO_PUBLIC_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_EC)
        .bytes(CKA_EC_PARAMS, p256_params)
        .bytes(CKA_EC_POINT, {0x04, 0x01, 0x02});
    CK_OBJECT_HANDLE out = 0;
    EXPECT_EQ(create(rw, std::move(bad), &out), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(ObjectOps, DestroyObject) {
    const CK_SESSION_HANDLE ro = open(0, false);
    const CK_OBJECT_HANDLE o = made(rw, data_object("gone"));
    // A read-only session may destroy a public session object.
    EXPECT_EQ(destroy_object(session(ro), o), CKR_OK) << "a public session object";
    // The handle stays invalid after destruction; a second destroy does not succeed.
    EXPECT_EQ(destroy_object(session(rw), o), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(find_data(rw).empty());
}

}  // namespace
}  // namespace halvesta::pkcs11::test
