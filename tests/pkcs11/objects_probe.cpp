// Runs inside a virtual-token environment with one factory token: the template edge cases of
// the object and search functions through the module loaded as an application loads it, with
// session objects and the visibility of private objects, and attempts to get around the
// access rules (copying into objects the session may not make, reading private objects before
// login). Every check runs; the exit status says whether any failed.
#include "tests/pkcs11/p11_entries.h"
#include "tests/pkcs11/probe.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <string>
#include <vector>

namespace {

using halvesta::pkcs11::client::entries;
using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;
using halvesta::pkcs11::probe::expect;
using halvesta::pkcs11::probe::expect_rv;
using halvesta::pkcs11::probe::failures;

// Builds a CKO_DATA template with a label and a value; with the defaults the object is a public
// session object, and every template carries explicit CKA_PRIVATE and CKA_TOKEN entries rather
// than leaving them to the module's defaults.
entries data_object(const std::string& label, std::vector<uint8_t> value, bool priv = false,
                    bool token = false) {
    entries e;
    e.ulong_(CKA_CLASS, CKO_DATA)
        .text(CKA_LABEL, label)
        .flag(CKA_PRIVATE, priv)
        .flag(CKA_TOKEN, token)
        .bytes(CKA_VALUE, std::move(value));
    return e;
}

// Wraps the loaded module with the create, search and read sequences that main repeats; it holds
// only a reference, so the module must outlive it, as it does in main.
class probe {
public:
    explicit probe(module& p11) : p11_(p11) {}

    // Records a failure under `what` unless the result is CKR_OK; the handle returned is whatever
    // the module left in h, starting from CK_INVALID_HANDLE, so later checks on a failed create
    // report mismatches.
    CK_OBJECT_HANDLE create(CK_SESSION_HANDLE s, entries e, const std::string& what) {
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        expect_rv(p11_->C_CreateObject(s, e.data(), e.size(), &h), CKR_OK, what);
        return h;
    }
    // Gives back only the result code, for templates expected to be refused; a handle written on
    // success is dropped, so a template wrongly accepted leaves an object behind for the later
    // empty-search check to catch.
    CK_RV try_create(CK_SESSION_HANDLE s, entries e) {
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        return p11_->C_CreateObject(s, e.data(), e.size(), &h);
    }
    // Every handle a search finds, fetched `step` at a time.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, entries e, CK_ULONG step = 16) {
        std::vector<CK_OBJECT_HANDLE> all;
        expect_rv(p11_->C_FindObjectsInit(s, e.data(), e.size()), CKR_OK, "C_FindObjectsInit");
        // Fetches until the module reports zero handles or an error, keeping only the first n
        // entries of each fresh buffer; with step 16 and 20 matches, the calls return 16, 4, then
        // 0.
        for (;;) {
            std::vector<CK_OBJECT_HANDLE> got(step);
            CK_ULONG n = 0;
            const CK_RV rv = p11_->C_FindObjects(s, got.data(), step, &n);
            expect_rv(rv, CKR_OK, "C_FindObjects");
            if (rv != CKR_OK || n == 0) break;
            all.insert(all.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // Final is called even after a failed fetch, so the search is closed before the next
        // C_FindObjectsInit on the same session.
        expect_rv(p11_->C_FindObjectsFinal(s), CKR_OK, "C_FindObjectsFinal");
        return all;
    }
    // Every data object the session can see, matched by class alone, so visibility checks do not
    // depend on labels.
    std::vector<CK_OBJECT_HANDLE> find_data(CK_SESSION_HANDLE s) {
        entries e;
        e.ulong_(CKA_CLASS, CKO_DATA);
        return find(s, std::move(e));
    }
    // Reads one attribute in two calls: a null pointer first to learn the length, then a buffer of
    // exactly that size. A failure in either call yields the single byte 0xEE, which none of the
    // values main expects equals, so a failed read shows as a mismatch.
    std::vector<uint8_t> value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (p11_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {0xEE};
        std::vector<uint8_t> out(a.ulValueLen);
        a.pValue = out.data();
        if (p11_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {0xEE};
        return out;
    }

private:
    module& p11_;
};

// Linear search of a handle list.
bool contains(const std::vector<CK_OBJECT_HANDLE>& list, CK_OBJECT_HANDLE h) {
    return std::find(list.begin(), list.end(), h) != list.end();
}

}  // namespace

int main(int argc, char** argv) {
    halvesta::pkcs11::probe::probe_name = "objects probe";
    // A wrong argument count exits with status 2 before the module is loaded.
    if (argc != 2) {
        std::fprintf(stderr, "usage: objects_probe MODULE\n");
        return 2;
    }
    module p11(argv[1]);
    probe p(p11);
    module::check(p11->C_Initialize(nullptr), "C_Initialize");
    // Uses the first slot the module lists; at() throws if there is none.
    const CK_SLOT_ID slot = p11.slots().at(0);
    std::string so_pin = "objects-so-pin";
    std::string user_pin = "objects-user-pin";
    std::string label = "objects";
    // C_InitToken reads exactly 32 bytes of label, blank-padded, so the short label is padded with
    // spaces to that size.
    label.resize(32, ' ');
    module::check(p11->C_InitToken(slot, utf8(so_pin), so_pin.size(), utf8(label)),
                  "C_InitToken");
    CK_SESSION_HANDLE rw = 0, ro = 0, other = 0;
    module::check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &rw),
                  "C_OpenSession");
    // Only the security officer may call C_InitPIN; logging out afterwards leaves every session
    // public for the checks that follow.
    module::check(p11->C_Login(rw, CKU_SO, utf8(so_pin), so_pin.size()), "C_Login(SO)");
    module::check(p11->C_InitPIN(rw, utf8(user_pin), user_pin.size()), "C_InitPIN");
    module::check(p11->C_Logout(rw), "C_Logout");
    // A second, read-only session on the same token; it shares the application's session objects
    // and login state with rw, which later checks rely on.
    module::check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro),
                  "C_OpenSession(ro)");

    // Template rules.
    entries no_subject;
    // A certificate with a type and a value but no CKA_SUBJECT.
    no_subject.ulong_(CKA_CLASS, CKO_CERTIFICATE)
        .ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .bytes(CKA_VALUE, {0x30, 0x00});
    expect_rv(p.try_create(rw, no_subject), CKR_TEMPLATE_INCOMPLETE, "certificate without subject");
    expect_rv(p.try_create(rw, data_object("local", {1}).flag(CKA_LOCAL, true)),
              CKR_TEMPLATE_INCONSISTENT, "data object with CKA_LOCAL");
    entries bits;
    // A public RSA key that also sets CKA_MODULUS_BITS; creation must refuse it as inconsistent,
    // while the in-memory generation rules require that attribute.
    bits.ulong_(CKA_CLASS, CKO_PUBLIC_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, std::vector<uint8_t>(128, 0xC3))
        .bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1})
        .ulong_(CKA_MODULUS_BITS, 1024);
    expect_rv(p.try_create(rw, bits), CKR_TEMPLATE_INCONSISTENT, "public key with modulus bits");
    // An empty template matches every visible object; nothing has been made yet on the freshly
    // initialized token, so any hit means a refused template still produced an object.
    expect(p.find(rw, entries()).empty(), "a refused template left an object behind");

    // Values, read-only changes and short buffers.
    std::vector<CK_OBJECT_HANDLE> made;
    // Six public session objects, all labeled item, with value {i, 0x42, i}, so made[i] is the one
    // whose value starts with i.
    for (uint8_t i = 0; i < 6; ++i)
        made.push_back(p.create(rw, data_object("item", {i, 0x42, i}), "public session object"));
    entries by_value;
    by_value.bytes(CKA_VALUE, {3, 0x42, 3});
    // Value {3, 0x42, 3} must match made[3] alone; the other five share the length and the middle
    // byte but not the outer bytes.
    expect(p.find(rw, by_value) == std::vector<CK_OBJECT_HANDLE>{made[3]},
           "a search by CKA_VALUE finds the one object with that value");
    entries change;
    // Pairs an allowed label change with a read-only CKA_OBJECT_ID; the whole call must be refused
    // and the label must stay item, so no entry of a refused change may be applied.
    change.text(CKA_LABEL, "renamed").bytes(CKA_OBJECT_ID, {0x06, 0x01, 0x01});
    expect_rv(p11->C_SetAttributeValue(rw, made[0], change.data(), change.size()),
              CKR_ATTRIBUTE_READ_ONLY, "changing CKA_OBJECT_ID");
    expect(p.value(rw, made[0], CKA_LABEL) == std::vector<uint8_t>{'i', 't', 'e', 'm'},
           "a refused change renamed the object");
    // The label item needs 4 bytes but gets 3; the value of made[1], {1, 0x42, 1}, fits in 8. The
    // call must report CKR_BUFFER_TOO_SMALL, mark only the short entry with
    // CK_UNAVAILABLE_INFORMATION and still fill the other entry with its 3 bytes.
    std::vector<uint8_t> short_buffer(3), id(8);
    CK_ATTRIBUTE read[] = {
        {CKA_LABEL, short_buffer.data(), static_cast<CK_ULONG>(short_buffer.size())},
        {CKA_VALUE, id.data(), static_cast<CK_ULONG>(id.size())}};
    expect_rv(p11->C_GetAttributeValue(rw, made[1], read, 2), CKR_BUFFER_TOO_SMALL,
              "buffer one byte short");
    expect(read[0].ulValueLen == CK_UNAVAILABLE_INFORMATION, "short entry not marked -1");
    expect(read[1].ulValueLen == 3 && id[0] == 1, "the other entry not filled");

    // A search fetched one by one goes on across calls, past objects destroyed meanwhile.
    entries items;
    items.text(CKA_LABEL, "item");
    // The search runs in ro while rw destroys objects, so it also shows that one session's objects
    // are visible from another session.
    expect_rv(p11->C_FindObjectsInit(ro, items.data(), items.size()), CKR_OK, "init");
    std::vector<CK_OBJECT_HANDLE> seen;
    for (int call = 0;; ++call) {
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        expect_rv(p11->C_FindObjects(ro, &h, 1, &n), CKR_OK, "C_FindObjects, one at a time");
        if (n == 0) break;
        seen.push_back(h);
        // Once the second handle, made[1], has been returned, made[3] and made[4] are destroyed;
        // the rest of the search must skip them and still return made[2] and made[5], in creation
        // order.
        if (call == 1) {
            expect_rv(p11->C_DestroyObject(rw, made[3]), CKR_OK, "destroy during the search");
            expect_rv(p11->C_DestroyObject(rw, made[4]), CKR_OK, "destroy during the search");
        }
    }
    expect_rv(p11->C_FindObjectsFinal(ro), CKR_OK, "final");
    expect(seen == std::vector<CK_OBJECT_HANDLE>{made[0], made[1], made[2], made[5]},
           "resumed search did not return the survivors in order");

    // A session object goes with its session.
    module::check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &other),
                  "C_OpenSession(other)");
    // Created in the other session; a public session object is listed by every session of the
    // application until its own session closes.
    const CK_OBJECT_HANDLE passing = p.create(other, data_object("passing", {7}), "other's object");
    expect(contains(p.find_data(rw), passing), "another session's object is not visible");
    // Closing a session destroys its objects: the handle must drop out of rw's listing, and its
    // size query must report an invalid handle.
    expect_rv(p11->C_CloseSession(other), CKR_OK, "C_CloseSession(other)");
    expect(!contains(p.find_data(rw), passing), "a closed session's object is still listed");
    CK_ULONG size = 0;
    expect_rv(p11->C_GetObjectSize(rw, passing, &size), CKR_OBJECT_HANDLE_INVALID,
              "size of a closed session's object");

    // Private session objects: not before login, seen by every session after it, gone at log out.
    expect_rv(p.try_create(rw, data_object("secret", {9}, true)), CKR_USER_NOT_LOGGED_IN,
              "private object before login (read/write)");
    // Before login rw is expected to answer CKR_USER_NOT_LOGGED_IN for a private object, while ro
    // is expected to answer CKR_SESSION_READ_ONLY.
    expect_rv(p.try_create(ro, data_object("secret", {9}, true)), CKR_SESSION_READ_ONLY,
              "private object before login (read-only)");
    CK_OBJECT_HANDLE escalated = 0;
    entries to_private;
    to_private.flag(CKA_PRIVATE, true);
    // Tries to reach a private object by copying the public made[0] with CKA_PRIVATE set; the copy
    // must be refused with the code given here while nobody is logged in.
    expect_rv(p11->C_CopyObject(rw, made[0], to_private.data(), to_private.size(), &escalated),
              CKR_SESSION_READ_ONLY, "copy into a private object before login");
    // Logs in through ro; login state belongs to the whole application, so rw can create private
    // objects right after.
    expect_rv(p11->C_Login(ro, CKU_USER, utf8(user_pin), user_pin.size()), CKR_OK, "C_Login");
    const CK_OBJECT_HANDLE hidden = p.create(rw, data_object("secret", {9}, true), "private");
    entries aes;
    aes.ulong_(CKA_CLASS, CKO_SECRET_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_AES)
        .bytes(CKA_VALUE, std::vector<uint8_t>(16, 0x77))
        .flag(CKA_SENSITIVE, true);
    // A sensitive AES key: reading CKA_VALUE must fail with CKR_ATTRIBUTE_SENSITIVE and report the
    // length as CK_UNAVAILABLE_INFORMATION, not the 16 bytes stored.
    const CK_OBJECT_HANDLE key = p.create(rw, aes, "sensitive secret key");
    CK_ATTRIBUTE key_value{CKA_VALUE, nullptr, 0};
    expect_rv(p11->C_GetAttributeValue(ro, key, &key_value, 1), CKR_ATTRIBUTE_SENSITIVE,
              "sensitive value");
    expect(key_value.ulValueLen == CK_UNAVAILABLE_INFORMATION, "sensitive value length not -1");
    expect(contains(p.find_data(ro), hidden), "private object not seen after login");
    // Logging out through ro makes every session public again: both private objects must drop out
    // of a full listing, and a read by the old handle must report an invalid handle.
    expect_rv(p11->C_Logout(ro), CKR_OK, "C_Logout");
    const std::vector<CK_OBJECT_HANDLE> after = p.find(ro, entries());
    expect(!contains(after, hidden) && !contains(after, key), "private objects after log out");
    CK_ATTRIBUTE label_entry{CKA_LABEL, nullptr, 0};
    expect_rv(p11->C_GetAttributeValue(ro, hidden, &label_entry, 1), CKR_OBJECT_HANDLE_INVALID,
              "a private object read after log out");

    // Copies: of a session object, and of a token object into a session object.
    CK_OBJECT_HANDLE copy = 0;
    entries relabel;
    relabel.text(CKA_LABEL, "copy");
    // A read-only session may copy a session object; the copy keeps the value {2, 0x42, 2} under
    // the new label.
    expect_rv(p11->C_CopyObject(ro, made[2], relabel.data(), relabel.size(), &copy), CKR_OK,
              "copy of a session object");
    expect(p.value(ro, copy, CKA_VALUE) == std::vector<uint8_t>{2, 0x42, 2}, "copied value");
    // The value holds a zero byte and 0xFF, so storage that stops at a zero or alters bytes shows
    // up in the comparisons.
    const std::vector<uint8_t> stored{'o', 'n', ' ', 't', 'o', 'k', 'e', 'n', 0, 0xFF};
    // A public token object created through rw, a read/write session with nobody logged in.
    const CK_OBJECT_HANDLE on_token =
        p.create(rw, data_object("token data", stored, false, true), "public token object");
    entries as_token;
    as_token.flag(CKA_TOKEN, true);
    // Copying into a token object needs a read/write session, so ro is refused; copy keeps its
    // earlier handle until the next call overwrites it.
    expect_rv(p11->C_CopyObject(ro, on_token, as_token.data(), as_token.size(), &copy),
              CKR_SESSION_READ_ONLY, "copy into a token object in a read-only session");
    entries session_copy;
    session_copy.flag(CKA_TOKEN, false).text(CKA_LABEL, "session copy");
    // With CKA_TOKEN false the copy of the token object is a session object: its value must match,
    // and its CKA_TOKEN must read as the single byte 0.
    expect_rv(p11->C_CopyObject(rw, on_token, session_copy.data(), session_copy.size(), &copy),
              CKR_OK, "copy of a token object");
    expect(p.value(rw, copy, CKA_VALUE) == stored, "the token object's value in its copy");
    expect(p.value(rw, copy, CKA_TOKEN) == std::vector<uint8_t>{0}, "the copy is a token object");
    CK_OBJECT_HANDLE token_copy = 0;
    // A second copy that stays on the token, made with the same one-entry template.
    expect_rv(p11->C_CopyObject(rw, on_token, as_token.data(), as_token.size(), &token_copy),
              CKR_OK, "copy of a token object kept on the token");
    // The attribute 0x8000006E must read differently on the copy and on its source; if both reads
    // fail, value() returns 0xEE for each, they compare equal and the check fails.
    const std::vector<uint8_t> index = p.value(rw, token_copy, 0x8000006E);
    expect(index != p.value(rw, on_token, 0x8000006E), "the token copy took its source's entry");
    // After the source is destroyed, the session copy must keep its own value.
    expect_rv(p11->C_DestroyObject(rw, on_token), CKR_OK, "destroy the token object");
    expect(p.value(rw, copy, CKA_VALUE) == stored, "the copy went with its source");
    // Read back from the token as another search finds it: the token copy is whole.
    entries copied;
    // Label plus the full 10-byte value: on_token is gone and the session copy has another label,
    // so exactly the token copy is expected.
    copied.text(CKA_LABEL, "token data").bytes(CKA_VALUE, stored);
    expect(p.find(rw, copied) == std::vector<CK_OBJECT_HANDLE>{token_copy},
           "the token copy is not found by its value");
    expect_rv(p11->C_DestroyObject(rw, token_copy), CKR_OK, "destroy the token copy");

    // A private token object: its privacy cannot be changed away, and once nobody is logged in
    // no session finds, reads, copies, destroys or searches by its value.
    expect_rv(p11->C_Login(rw, CKU_USER, utf8(user_pin), user_pin.size()), CKR_OK, "C_Login");
    const std::vector<uint8_t> secret_value{'t', 'o', 'p', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    const CK_OBJECT_HANDLE kept =
        p.create(rw, data_object("private token data", secret_value, true, true), "private token");
    entries make_public;
    make_public.flag(CKA_PRIVATE, false);
    // Clearing CKA_PRIVATE on a private object must be refused as read-only.
    expect_rv(p11->C_SetAttributeValue(rw, kept, make_public.data(), make_public.size()),
              CKR_ATTRIBUTE_READ_ONLY, "turning a private object public");
    // After logout the object must be absent from a full listing and from a search on its exact
    // value, and its handle must be invalid for reading in ro and for copying and destroying in
    // rw.
    expect_rv(p11->C_Logout(rw), CKR_OK, "C_Logout");
    expect(!contains(p.find(ro, entries()), kept), "private token object listed after log out");
    entries by_secret;
    by_secret.bytes(CKA_VALUE, secret_value);
    expect(p.find(ro, by_secret).empty(), "a search by a private object's value found it");
    CK_ATTRIBUTE read_secret{CKA_VALUE, nullptr, 0};
    expect_rv(p11->C_GetAttributeValue(ro, kept, &read_secret, 1), CKR_OBJECT_HANDLE_INVALID,
              "private token object read after log out");
    expect_rv(p11->C_CopyObject(rw, kept, make_public.data(), make_public.size(), &copy),
              CKR_OBJECT_HANDLE_INVALID, "private token object copied after log out");
    expect_rv(p11->C_DestroyObject(rw, kept), CKR_OBJECT_HANDLE_INVALID,
              "private token object destroyed after log out");
    // After a new login the object must be found again by its value; the loop destroys every
    // handle found.
    expect_rv(p11->C_Login(rw, CKU_USER, utf8(user_pin), user_pin.size()), CKR_OK, "C_Login");
    const std::vector<CK_OBJECT_HANDLE> back = p.find(rw, by_secret);
    expect(back.size() == 1, "the private token object is not back after login");
    for (CK_OBJECT_HANDLE h : back) expect_rv(p11->C_DestroyObject(rw, h), CKR_OK, "clean up");

    // The result of C_Finalize is not checked; the exit status comes from finish().
    p11->C_Finalize(nullptr);
    return halvesta::pkcs11::probe::finish();
}
