// Runs inside a virtual-token environment with one factory token: malformed templates given to
// every function that takes one, as a caller with raw pointers can give them (flags of two or
// four bytes, numbers of two bytes or of the other ABI's width, a length without a value, an
// unknown type, a type twice), must be refused before anything reads them, and leave no object
// behind; a search template of that kind finds nothing. Then the rules that follow from values read
// right: a generation or derivation keeps its class, a derivation needs CKA_DERIVE, gives the
// length asked, is not local, and a derived token key is stored. Every check runs; the exit status
// says whether any failed.
#include "tests/pkcs11/probe.h"
#include "tests/pkcs11/p11_entries.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using halvesta::pkcs11::client::entries;
using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;

// Used as a type no object can carry: every row that sends it, on create, copy, set or key-pair
// generation, expects CKR_ATTRIBUTE_TYPE_INVALID, and a search with it must find nothing.
constexpr CK_ATTRIBUTE_TYPE unknown_type = 0xFFFFFFFF;
// Passed as CKA_EC_PARAMS both for the key-pair public template and for the public key carrying
// the off-curve point.
const std::vector<uint8_t> p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

using halvesta::pkcs11::probe::expect;
using halvesta::pkcs11::probe::expect_rv;
using halvesta::pkcs11::probe::failures;

// Holds the one user session that every helper below works through; open_logged_in must run before
// any other member, and again after each C_Finalize, since it is the only place that sets s.
class probe {
public:
    explicit probe(module& p11) : p11_(p11) {}

    void open_logged_in(const std::string& pin) {
        module::check(p11_->C_OpenSession(p11_.slots().at(0), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                          nullptr, nullptr, &s),
                      "C_OpenSession");
        std::string text = pin;
        module::check(p11_->C_Login(s, CKU_USER, utf8(text), text.size()), "C_Login");
    }
    // Collects every handle the template matches, not just the first batch, so count() and the
    // stored-key check see the whole result.
    std::vector<CK_OBJECT_HANDLE> find(entries e) {
        std::vector<CK_OBJECT_HANDLE> all;
        expect_rv(p11_->C_FindObjectsInit(s, e.data(), e.size()), CKR_OK, "C_FindObjectsInit");
        // Handles are read in chunks of 64: with 70 matches the loop takes 64, then 6, then stops
        // when a call returns n == 0 or anything but CKR_OK.
        std::vector<CK_OBJECT_HANDLE> got(64);
        CK_ULONG n = 0;
        while (p11_->C_FindObjects(s, got.data(), got.size(), &n) == CKR_OK && n != 0)
            all.insert(all.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
        // Called even when the loop ended on an error, so the session is never left with an active
        // search that would block the next C_FindObjectsInit.
        p11_->C_FindObjectsFinal(s);
        return all;
    }
    // An empty template matches every object the session can see, so this is the total that each
    // refused call must leave unchanged.
    std::size_t count() { return find(entries()).size(); }
    CK_OBJECT_HANDLE create(entries e, const char* what) {
        CK_OBJECT_HANDLE h = 0;
        module::check(p11_->C_CreateObject(s, e.data(), e.size(), &h), what);
        return h;
    }
    // Reads into a 512-byte buffer and trims it to the length the module reports.
    std::vector<uint8_t> value(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        std::vector<uint8_t> out(512);
        CK_ATTRIBUTE a{type, out.data(), static_cast<CK_ULONG>(out.size())};
        // On any error the result is {0xEE, 0xEE}, which equals none of the values the checks
        // compare against ({0}, the label bytes, or a 32-byte key), so a failed read counts as a
        // failed check.
        if (p11_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {0xEE, 0xEE};
        out.resize(a.ulValueLen);
        return out;
    }
    // The reply is read straight into a native CK_ULONG of sizeof(CK_ULONG) bytes.
    CK_ULONG number(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        // If the module writes nothing, 0xEEEE comes back, which matches neither 16 nor 32, so the
        // length checks fail rather than pass by accident.
        CK_ULONG n = 0xEEEE;
        CK_ATTRIBUTE a{type, &n, sizeof n};
        p11_->C_GetAttributeValue(s, o, &a, 1);
        return n;
    }

    // Public so main can copy the handle into the call lambdas; after a re-login it holds the new
    // session.
    CK_SESSION_HANDLE s = 0;

private:
    module& p11_;
};

// A 16-byte AES key whose CKA_VALUE is all 0x42, with the two flags the copy and set rows depend
// on; entries calls chain, so callers append more attributes to the returned template.
entries aes_key(const std::string& label, bool sensitive, bool extractable) {
    entries e;
    e.ulong_(CKA_CLASS, CKO_SECRET_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_AES)
        .text(CKA_LABEL, label)
        .bytes(CKA_VALUE, std::vector<uint8_t>(16, 0x42))
        .flag(CKA_SENSITIVE, sensitive)
        .flag(CKA_EXTRACTABLE, extractable);
    return e;
}

// A minimal valid data object; the create rows append one bad attribute to it so that the bad
// entry alone explains the refusal.
entries data_object() {
    entries e;
    e.ulong_(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "d").bytes(CKA_VALUE, {1, 2, 3});
    return e;
}

// A number `low` in the width a caller built for the other ABI would send: 4 bytes where
// CK_ULONG is 8 (Linux), 8 where it is 4 (Windows).
std::vector<uint8_t> foreign_number(uint8_t low) {
    // The low byte goes first, so foreign_number(16) is {16,0,0,0} where CK_ULONG is 8 bytes and
    // {16,0,0,0,0,0,0,0} where it is 4.
    std::vector<uint8_t> b(sizeof(CK_ULONG) == 8 ? 4 : 8, 0);
    b[0] = low;
    return b;
}
// Yields " of 4 bytes" or " of 8 bytes", added to the row names so a failure report shows which
// width was sent.
const std::string foreign_width = " of " + std::to_string(foreign_number(0).size()) + " bytes";

// One refusal case: the name used in failure messages, the return value the call must produce, and
// a call that has captured its own template.
struct row {
    std::string name;
    CK_RV expected;
    std::function<CK_RV()> call;
};

}  // namespace

// Takes the module path as its only argument and sets up a fresh token before any check runs.
int main(int argc, char** argv) {
    halvesta::pkcs11::probe::probe_name = "templates probe";
    // A wrong argument count exits with 2, kept apart from the 1 used when setup throws.
    if (argc != 2) {
        std::fprintf(stderr, "usage: templates_probe MODULE\n");
        return 2;
    }
    try {
        module p11(argv[1]);
        module::check(p11->C_Initialize(nullptr), "C_Initialize");
        const CK_SLOT_ID slot = p11.slots().at(0);
        std::string so_pin = "templates-so-pin", user_pin = "templates-user-pin";
        std::string label = "templates";
        // C_InitToken takes a label of exactly 32 bytes padded with blanks, so the shorter text is
        // padded with spaces.
        label.resize(32, ' ');
        module::check(p11->C_InitToken(slot, utf8(so_pin), so_pin.size(), utf8(label)),
                      "C_InitToken");
        probe p(p11);
        CK_SESSION_HANDLE so = 0;
        module::check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &so),
                      "C_OpenSession");
        // The user PIN can only be set by the security officer, so an SO session logs in, runs
        // C_InitPIN, logs out and is closed before the user logs in.
        module::check(p11->C_Login(so, CKU_SO, utf8(so_pin), so_pin.size()), "C_Login(SO)");
        module::check(p11->C_InitPIN(so, utf8(user_pin), user_pin.size()), "C_InitPIN");
        module::check(p11->C_Logout(so), "C_Logout");
        p11->C_CloseSession(so);
        p.open_logged_in(user_pin);
        // Copied once for the lambdas below; it stays the first session's handle even after the
        // re-login near the end.
        const CK_SESSION_HANDLE s = p.s;

        // Sensitive and not extractable: the copy rows try to weaken exactly these two flags on
        // it.
        const CK_OBJECT_HANDLE kept_in = p.create(aes_key("kept in", true, false), "kept in");
        // Not sensitive, extractable, an unwrapping key and without CKA_DERIVE, so it serves as
        // the set target, the unwrap key and the base that derivation must refuse.
        const CK_OBJECT_HANDLE plain = p.create(
            aes_key("plain", false, true).flag(CKA_UNWRAP, true).flag(CKA_DERIVE, false),
            "plain");
        // A 32-byte generic secret with CKA_DERIVE true, the base for every derivation that is
        // expected to get past the permission check.
        const CK_OBJECT_HANDLE base = p.create(entries()
                                                   .ulong_(CKA_CLASS, CKO_SECRET_KEY)
                                                   .ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
                                                   .bytes(CKA_VALUE, std::vector<uint8_t>(32, 7))
                                                   .flag(CKA_DERIVE, true),
                                               "derivation base");

        CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
        CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
        CK_MECHANISM derive{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
        // Each builder returns a call that owns a copy of its template, so the temporary entries
        // built inline in a row can go away before the call runs; mechanisms and p11 are taken by
        // reference and live in main until the end.
        auto create = [&](entries e) {
            return [&p11, s, e]() mutable {
                CK_OBJECT_HANDLE h = 0;
                return p11->C_CreateObject(s, e.data(), e.size(), &h);
            };
        };
        auto copy = [&](entries e) {
            return [&p11, s, kept_in, e]() mutable {
                CK_OBJECT_HANDLE h = 0;
                return p11->C_CopyObject(s, kept_in, e.data(), e.size(), &h);
            };
        };
        auto set = [&](entries e) {
            return [&p11, s, plain, e]() mutable {
                return p11->C_SetAttributeValue(s, plain, e.data(), e.size());
            };
        };
        auto generate = [&](entries e) {
            return [&p11, s, &aes_gen, e]() mutable {
                CK_OBJECT_HANDLE h = 0;
                return p11->C_GenerateKey(s, &aes_gen, e.data(), e.size(), &h);
            };
        };
        // The two templates are copied separately, so a bad public template can be paired with the
        // shared valid ec_private and the reverse.
        auto generate_pair = [&](entries pub, entries priv) {
            return [&p11, s, &ec_gen, pub, priv]() mutable {
                CK_OBJECT_HANDLE a = 0, b = 0;
                return p11->C_GenerateKeyPair(s, &ec_gen, pub.data(), pub.size(), priv.data(),
                                              priv.size(), &a, &b);
            };
        };
        auto unwrap = [&](entries e) {
            return [&p11, s, plain, &ecb, e]() mutable {
                // 16 arbitrary bytes, one AES block for CKM_AES_ECB, so a refusal here comes from
                // the template, not the ciphertext length.
                std::vector<uint8_t> wrapped(16, 0x24);
                CK_OBJECT_HANDLE h = 0;
                return p11->C_UnwrapKey(s, &ecb, plain, wrapped.data(), wrapped.size(), e.data(),
                                        e.size(), &h);
            };
        };
        // The base is a parameter so one builder covers both the key without CKA_DERIVE and the
        // permitted base.
        auto derive_from = [&](CK_OBJECT_HANDLE from, entries e) {
            return [&p11, s, from, &derive, e]() mutable {
                CK_OBJECT_HANDLE h = 0;
                return p11->C_DeriveKey(s, &derive, from, e.data(), e.size(), &h);
            };
        };
        // Valid key-pair halves that are reused unchanged opposite a malformed partner.
        entries ec_public;
        ec_public.bytes(CKA_EC_PARAMS, p256).flag(CKA_TOKEN, true);
        entries ec_private;
        ec_private.flag(CKA_TOKEN, true).flag(CKA_SIGN, true);
        // An uncompressed point in the 0x04 || X || Y layout of SEC 1, where X and Y are 32-byte
        // big-endian numbers each set to 1.
        std::vector<uint8_t> off_curve(65, 0);
        off_curve[0] = 0x04;
        off_curve[32] = 1;
        off_curve[64] = 1;

        // Each refused call leaves the object count as it was.
        const std::vector<row> refused = {
            {"create: CKA_PRIVATE of 4 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
             create(data_object().flag(CKA_TOKEN, true).bytes(CKA_PRIVATE, {1, 0, 0, 0}))},
            {"create: CKA_TOKEN of 2 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
             create(data_object().bytes(CKA_TOKEN, {1, 0}))},
            {"create: flag byte 2", CKR_ATTRIBUTE_VALUE_INVALID,
             create(data_object().bytes(CKA_PRIVATE, {2}))},
            {"create: empty flag", CKR_ATTRIBUTE_VALUE_INVALID,
             create(data_object().bytes(CKA_PRIVATE, {}))},
            {"create: NULL value with a length", CKR_ATTRIBUTE_VALUE_INVALID,
             create(entries().ulong_(CKA_CLASS, CKO_DATA).null_value(CKA_LABEL, 5))},
            {"create: unknown type", CKR_ATTRIBUTE_TYPE_INVALID,
             create(data_object().bytes(unknown_type, {1}))},
            {"create: CKA_LABEL twice", CKR_TEMPLATE_INCONSISTENT,
             create(data_object().text(CKA_LABEL, "again"))},
            {"create: CKA_CLASS twice", CKR_TEMPLATE_INCONSISTENT,
             create(aes_key("k", false, true).ulong_(CKA_CLASS, CKO_DATA))},
            {"create: CKA_CLASS" + foreign_width, CKR_ATTRIBUTE_VALUE_INVALID,
             create(entries().bytes(CKA_CLASS, foreign_number(0)).text(CKA_LABEL, "d"))},
            {"create: RSA private key without public exponent", CKR_TEMPLATE_INCOMPLETE,
             create(entries()
                        .ulong_(CKA_CLASS, CKO_PRIVATE_KEY)
                        .ulong_(CKA_KEY_TYPE, CKK_RSA)
                        .flag(CKA_TOKEN, true)
                        .bytes(CKA_MODULUS, std::vector<uint8_t>(128, 0xC3))
                        .bytes(CKA_PRIVATE_EXPONENT, std::vector<uint8_t>(128, 0x11)))},
            {"create: EC point off the curve", CKR_ATTRIBUTE_VALUE_INVALID,
             create(entries()
                        .ulong_(CKA_CLASS, CKO_PUBLIC_KEY)
                        .ulong_(CKA_KEY_TYPE, CKK_EC)
                        .bytes(CKA_EC_PARAMS, p256)
                        .bytes(CKA_EC_POINT, off_curve))},
            {"create: date of 3 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
             create(aes_key("k", false, true).bytes(CKA_START_DATE, {'2', '0', '2'}))},
            {"copy: CKA_SENSITIVE {0,0}", CKR_ATTRIBUTE_VALUE_INVALID,
             copy(entries().bytes(CKA_SENSITIVE, {0, 0}))},
            {"copy: CKA_EXTRACTABLE {1,0}", CKR_ATTRIBUTE_VALUE_INVALID,
             copy(entries().bytes(CKA_EXTRACTABLE, {1, 0}))},
            {"copy: CKA_SENSITIVE false", CKR_TEMPLATE_INCONSISTENT,
             copy(entries().flag(CKA_SENSITIVE, false))},
            {"copy: CKA_EXTRACTABLE true", CKR_TEMPLATE_INCONSISTENT,
             copy(entries().flag(CKA_EXTRACTABLE, true))},
            {"copy: CKA_CLASS twice", CKR_TEMPLATE_INCONSISTENT,
             copy(entries().ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_CLASS, CKO_DATA))},
            {"copy: another class", CKR_ATTRIBUTE_READ_ONLY,
             copy(entries().ulong_(CKA_CLASS, CKO_DATA))},
            {"copy: unknown type", CKR_ATTRIBUTE_TYPE_INVALID,
             copy(entries().bytes(unknown_type, {}))},
            {"set: CKA_SENSITIVE {1,0}", CKR_ATTRIBUTE_VALUE_INVALID,
             set(entries().bytes(CKA_SENSITIVE, {1, 0}))},
            {"set: NULL value with a length", CKR_ATTRIBUTE_VALUE_INVALID,
             set(entries().null_value(CKA_LABEL, 4))},
            {"set: unknown type", CKR_ATTRIBUTE_TYPE_INVALID,
             set(entries().bytes(unknown_type, {1}))},
            {"set: CKA_LABEL twice", CKR_TEMPLATE_INCONSISTENT,
             set(entries().text(CKA_LABEL, "a").text(CKA_LABEL, "b"))},
            {"generate: CKA_VALUE_LEN of 2 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
             generate(entries().bytes(CKA_VALUE_LEN, {16, 0}).flag(CKA_PRIVATE, true))},
            {"generate: CKA_VALUE_LEN" + foreign_width, CKR_ATTRIBUTE_VALUE_INVALID,
             generate(entries().bytes(CKA_VALUE_LEN, foreign_number(16)))},
            {"generate: a data object", CKR_TEMPLATE_INCONSISTENT,
             generate(entries().ulong_(CKA_CLASS, CKO_DATA).ulong_(CKA_VALUE_LEN, 16))},
            {"generate: CKA_TOKEN of 2 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
             generate(entries().ulong_(CKA_VALUE_LEN, 16).bytes(CKA_TOKEN, {1, 0}))},
            {"key pair: private CKA_SIGN of 2 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
             generate_pair(ec_public, entries().flag(CKA_TOKEN, true).bytes(CKA_SIGN, {1, 0}))},
            {"key pair: public unknown type", CKR_ATTRIBUTE_TYPE_INVALID,
             generate_pair(entries().bytes(CKA_EC_PARAMS, p256).bytes(unknown_type, {1}),
                           ec_private)},
            {"key pair: public NULL value with a length", CKR_ATTRIBUTE_VALUE_INVALID,
             generate_pair(entries().null_value(CKA_EC_PARAMS, 10), ec_private)},
            {"unwrap: CKA_KEY_TYPE twice", CKR_TEMPLATE_INCONSISTENT,
             unwrap(entries()
                        .ulong_(CKA_CLASS, CKO_SECRET_KEY)
                        .ulong_(CKA_KEY_TYPE, CKK_AES)
                        .ulong_(CKA_KEY_TYPE, CKK_DES3))},
            {"unwrap: CKA_KEY_TYPE" + foreign_width, CKR_ATTRIBUTE_VALUE_INVALID,
             unwrap(entries()
                        .ulong_(CKA_CLASS, CKO_SECRET_KEY)
                        .bytes(CKA_KEY_TYPE, foreign_number(0x1F)))},
            {"derive: base without CKA_DERIVE", CKR_KEY_FUNCTION_NOT_PERMITTED,
             derive_from(plain, entries().ulong_(CKA_CLASS, CKO_SECRET_KEY))},
            {"derive: CKA_VALUE_LEN" + foreign_width, CKR_ATTRIBUTE_VALUE_INVALID,
             derive_from(
                 base,
                 entries().ulong_(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE_LEN, foreign_number(32)))},
            {"derive: an AES key of 20 bytes", CKR_ATTRIBUTE_VALUE_INVALID,
             derive_from(base, entries().ulong_(CKA_KEY_TYPE, CKK_AES).ulong_(CKA_VALUE_LEN, 20))},
            {"derive: an AES key with no length", CKR_TEMPLATE_INCOMPLETE,
             derive_from(base, entries().ulong_(CKA_KEY_TYPE, CKK_AES))},
            {"derive: a data object", CKR_TEMPLATE_INCONSISTENT,
             derive_from(base, entries().ulong_(CKA_CLASS, CKO_DATA))},
        };
        // Rows run in order against the same objects, and a refusal must not change any of them,
        // so later rows still find kept_in and plain as they were created.
        for (const row& r : refused) {
            const std::size_t before = p.count();
            expect_rv(r.call(), r.expected, r.name);
            // Counting before and after catches a call that returned the expected error but still
            // left an object behind.
            expect(p.count() == before, r.name + ": an object was made");
        }
        // The set rows target plain; reading back its flag and label shows that no refused
        // template was applied in part.
        expect(p.value(plain, CKA_SENSITIVE) == std::vector<uint8_t>{0},
               "a refused change made the key sensitive");
        expect(p.value(plain, CKA_LABEL) == std::vector<uint8_t>{'p', 'l', 'a', 'i', 'n'},
               "a refused change relabelled the key");

        // Standard attributes that real clients send are taken.
        std::vector<uint8_t> mechanisms(sizeof(CK_MECHANISM_TYPE), 0);
        // CKA_ALLOWED_MECHANISMS is an array of CK_MECHANISM_TYPE, so one entry is copied in
        // native byte order and native width.
        const CK_MECHANISM_TYPE allowed = CKM_AES_ECB;
        std::memcpy(mechanisms.data(), &allowed, sizeof allowed);
        // The builder is called at once here and expects CKR_OK, in contrast to the refused rows:
        // an 8-character date passes where 3 characters were refused, and empty dates and wrap
        // templates are accepted.
        expect_rv(create(aes_key("client", false, true)
                             .bytes(CKA_START_DATE, {'2', '0', '2', '6', '0', '1', '0', '1'})
                             .bytes(CKA_END_DATE, {})
                             .bytes(CKA_ALLOWED_MECHANISMS, mechanisms)
                             .bytes(CKA_WRAP_TEMPLATE, {})
                             .flag(CKA_COPYABLE, true)
                             .flag(CKA_WRAP_WITH_TRUSTED, false))(),
                  CKR_OK, "a key with dates, allowed mechanisms and a wrap template");

        // Search templates are not refused: a malformed entry matches nothing.
        struct search_row {
            std::string name;
            entries tmpl;
            bool finds;
        };
        std::vector<search_row> searches;
        searches.push_back({"unknown type", entries().bytes(unknown_type, {1}), false});
        searches.push_back({"CKA_TOKEN of 2 bytes", entries().bytes(CKA_TOKEN, {0, 0}), false});
        searches.push_back({"NULL label with a length", entries().null_value(CKA_LABEL, 5), false});
        // Along with CKA_SENSITIVE false, this is one of two rows expected to return at least one
        // handle; its low byte is CKO_SECRET_KEY and several secret keys exist by now.
        searches.push_back({"CKA_CLASS" + foreign_width,
                            entries().bytes(CKA_CLASS, foreign_number(CKO_SECRET_KEY)), true});
        searches.push_back({"CKA_SENSITIVE false", entries().flag(CKA_SENSITIVE, false), true});
        // empty() != finds passes when a row expecting no match gets none, or a row expecting a
        // match gets at least one.
        for (search_row& r : searches)
            expect(p.find(r.tmpl).empty() != r.finds, std::string("search: ") + r.name);

        // Derivation: the length asked, not local; a token key is stored.
        CK_OBJECT_HANDLE derived = 0;
        // Not sensitive and extractable, so CKA_VALUE of the derived key can be read back to check
        // its length.
        entries aes32;
        aes32.ulong_(CKA_KEY_TYPE, CKK_AES)
            .ulong_(CKA_VALUE_LEN, 32)
            .flag(CKA_SENSITIVE, false)
            .flag(CKA_EXTRACTABLE, true);
        expect_rv(p11->C_DeriveKey(s, &derive, base, aes32.data(), aes32.size(), &derived), CKR_OK,
                  "derive an AES-256 key");
        // A failed read yields the two-byte marker, so this fails both when the length is wrong
        // and when the value cannot be read.
        expect(p.value(derived, CKA_VALUE).size() == 32, "the derived AES key is not 32 bytes");
        expect(p.number(derived, CKA_VALUE_LEN) == 32, "the derived key's CKA_VALUE_LEN");
        // CKA_LOCAL is a one-byte CK_BBOOL; {0} means the key is not marked as generated on the
        // token.
        expect(p.value(derived, CKA_LOCAL) == std::vector<uint8_t>{0}, "a derived key is local");
        // Asks for 16 bytes rather than 32, so the later length check tells this key apart from
        // the session key derived above.
        entries on_token;
        on_token.ulong_(CKA_KEY_TYPE, CKK_AES)
            .ulong_(CKA_VALUE_LEN, 16)
            .text(CKA_LABEL, "derived on token")
            .flag(CKA_TOKEN, true);
        // derived is reused; only the label is used to find this key after the restart.
        expect_rv(p11->C_DeriveKey(s, &derive, base, on_token.data(), on_token.size(), &derived),
                  CKR_OK, "derive a token key");
        // Finalizing ends every session and drops session objects, so what is found afterwards
        // must have been stored on the token.
        p11->C_Finalize(nullptr);

        // Another process finds the derived token key.
        module::check(p11->C_Initialize(nullptr), "C_Initialize again");
        // A new login is needed because the earlier session ended with C_Finalize; this also
        // replaces p.s.
        p.open_logged_in(user_pin);
        const std::vector<CK_OBJECT_HANDLE> stored =
            p.find(entries().text(CKA_LABEL, "derived on token"));
        // The label is used by no other object, so exactly one match is expected.
        expect(stored.size() == 1, "the derived token key was not stored");
        for (CK_OBJECT_HANDLE h : stored)
            expect(p.number(h, CKA_VALUE_LEN) == 16, "the stored derived key's length");
        p11->C_Finalize(nullptr);
    } catch (const std::exception& e) {
        // Any std::exception raised during setup or a checked call ends the run with 1 and skips
        // the remaining checks.
        std::fprintf(stderr, "templates probe: %s\n", e.what());
        return 1;
    }
    // Reached only when nothing threw; the result comes from the checks recorded by expect and
    // expect_rv.
    return halvesta::pkcs11::probe::finish();
}
