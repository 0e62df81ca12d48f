// Stored objects under copies, changes, a full token and a pulled one, through the real stack
// (tools/vtoken, one token). Each call either does what it answered or refuses: what it
// answered still holds after the module is initialised again (a restart) or the token is
// pulled and inserted again. Cases:
//   - copies of a container's keys and certificate: destroying a copy never takes the original
//     (it still signs, and is there after a restart);
//   - certificate changes: a label change leaves one certificate, a second certificate with the
//     same CKA_ID never replaces the first, CKA_ISSUER / CKA_SERIAL_NUMBER hold or are refused;
//   - an RSA public key made alone holds or is refused, and leaves no empty container;
//   - a data object's value changed on a full token keeps its old value;
//   - the token killed during grows and shrinks of a data object's value and during
//     C_GenerateKeyPair, at moments spread over one measured call: the value reads wholly old
//     or wholly new, and no public key lacks its private key, no container is empty.
#include "pkcs11/vendor_api.h"
#include "tests/ossl_keys.h"
#include "tests/pkcs11/token_pull.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

using namespace halvesta::pkcs11::client;

namespace {

using bytes = std::vector<uint8_t>;
// Vendor-defined attribute type, read from keys and certificates in check_containers as the name
// of the container each object sits in; an empty value means the object names none.
constexpr CK_ATTRIBUTE_TYPE cka_container_name = 0x80000066;

// Set on the token by format as the SO PIN, then used by every SO login; user_pin below is
// likewise set by C_InitPIN and used by each later user login.
std::string so_pin = "store-so-pin";
std::string user_pin = "store-user-pin";
using halvesta::pkcs11::probe::expect;
using halvesta::pkcs11::probe::failures;
using halvesta::pkcs11::probe::with_token_pulled;

// Renders a return value for failure messages, with the module's own hex form behind a "0x"
// prefix.
std::string hex(CK_RV rv) {
    return "0x" + module::hex(rv);
}

// The string's characters as bytes, with no terminating NUL, the form CKA_LABEL and CKA_ID take
// here.
bytes text(const std::string& s) {
    return {s.begin(), s.end()};
}

// A template that owns its values.
class entries {
public:
    // Stores the CK_ULONG in native byte order and at its native size, the layout PKCS#11 expects
    // for ulong attributes.
    entries& ulong_(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        return put(type, bytes(p, p + sizeof v));
    }
    // A CK_BBOOL is one byte, 1 for true and 0 for false.
    entries& flag(CK_ATTRIBUTE_TYPE type, bool v) { return put(type, {uint8_t(v ? 1 : 0)}); }
    // Entries keep the order they were put in; a type put twice appears twice in the template.
    entries& put(CK_ATTRIBUTE_TYPE type, bytes v) {
        values_.emplace_back(type, std::move(v));
        return *this;
    }
    // Rebuilds list_ on each call, with pointers into the byte vectors in values_. Call it only
    // after the last put, and keep the entries alive until the call that takes the template
    // returns; a later put can move values_ and leave the pointers dangling.
    CK_ATTRIBUTE_PTR data() {
        list_.clear();
        for (auto& [type, v] : values_)
            list_.push_back({type, v.data(), static_cast<CK_ULONG>(v.size())});
        return list_.data();
    }
    // Counts entries, which is the attribute count passed beside data().
    CK_ULONG size() const { return values_.size(); }

private:
    // Owns each attribute's bytes; list_ only points into these.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>> values_;
    // Rebuilt by data(); its contents are stale after any later put.
    std::vector<CK_ATTRIBUTE> list_;
};

// A self-signed EC certificate, DER.
bytes certificate(const std::string& common_name, long serial) {
    // Each caller passes its own common name and serial, so the DER differs from call to call and
    // a certificate can later be found by its CKA_VALUE alone.
    return halvesta::test::self_signed_certificate(common_name, serial, 365);
}

// Parses the DER and re-encodes only its subject name, the value CKA_SUBJECT must hold; a zero or
// negative length from i2d_X509_NAME gives an empty subject.
bytes subject_of(const bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &out);
    bytes subject(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    X509_free(x);
    return subject;
}

// A token X.509 certificate whose CKA_SUBJECT comes from the DER itself; an empty id passes an
// empty CKA_ID, which the certificate cases treat as a standalone certificate.
entries certificate_template(const bytes& der, const bytes& id, const std::string& label) {
    entries e;
    e.ulong_(CKA_CLASS, CKO_CERTIFICATE)
        .ulong_(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .flag(CKA_TOKEN, true)
        .put(CKA_VALUE, der)
        .put(CKA_SUBJECT, subject_of(der))
        .put(CKA_ID, id)
        .put(CKA_LABEL, text(label));
    return e;
}

// A public token data object, which needs no login to read, carrying the given label and value.
entries data_template(const std::string& label, const bytes& value) {
    entries e;
    e.ulong_(CKA_CLASS, CKO_DATA)
        .flag(CKA_TOKEN, true)
        .flag(CKA_PRIVATE, false)
        .put(CKA_LABEL, text(label))
        .put(CKA_VALUE, value);
    return e;
}

using clock = std::chrono::steady_clock;
using micros = std::chrono::microseconds;

// Holds the loaded module, the vendor's extended function list, the single slot in use and one
// user session. slot_ at CK_SLOT_ID(-1) means the slot is not yet listed; open, restart and pulled
// all reset it, so every later call works on a freshly listed slot and a freshly opened session.
class store_probe {
public:
    // Throws when the module lacks the vendor entry point or it fails, so a run never starts
    // without M_EnumContainer.
    explicit store_probe(const char* path) : p11_(path) {
        auto get = reinterpret_cast<CK_RV (*)(M_FUNCTION_LIST_PTR_PTR)>(
            p11_.symbol("M_GetExtFunctionList"));
        if (get == nullptr) throw std::runtime_error("M_GetExtFunctionList not exported");
        module::check(get(&m_), "M_GetExtFunctionList");
    }

    CK_FUNCTION_LIST& p11() { return *p11_; }
    CK_SESSION_HANDLE s() const { return s_; }

    // The token's one slot, once listed; a read/write session logged in as the user.
    void open() {
        // Polls up to 400 times at 25 ms, about ten seconds, for the token to be listed, since a
        // reinserted token can take that long to appear; the first listed slot is used.
        for (int i = 0; i < 400 && slot_ == CK_SLOT_ID(-1); ++i) {
            if (auto ids = p11_.slots(); !ids.empty()) slot_ = ids.front();
            else std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (slot_ == CK_SLOT_ID(-1)) throw std::runtime_error("no token");
        module::check(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                          nullptr, &s_),
                      "C_OpenSession");
        // Login state is per token and shared by its sessions, so a user already logged in through
        // another session counts as success.
        const CK_RV rv = p11_->C_Login(s_, CKU_USER, utf8(user_pin), user_pin.size());
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) module::check(rv, "C_Login");
    }
    // Re-formats the token, then opens the user session that every later step relies on; it must
    // run before any other step.
    void format() {
        // C_InitToken refuses while sessions are open, so this only finds the slot and opens no
        // session.
        open_slot_only();
        std::string label = "store";
        // PKCS#11 token labels are 32 bytes padded with blanks.
        label.resize(32, ' ');
        module::check(p11_->C_InitToken(slot_, utf8(so_pin), so_pin.size(), utf8(label)),
                      "C_InitToken");
        CK_SESSION_HANDLE h = 0;
        module::check(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                          nullptr, &h),
                      "C_OpenSession");
        // The user PIN can only be set from an SO session, which is closed again before the user
        // session opens.
        module::check(p11_->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size()), "C_Login SO");
        module::check(p11_->C_InitPIN(h, utf8(user_pin), user_pin.size()), "C_InitPIN");
        p11_->C_CloseSession(h);
        open();
    }
    // The module initialised again: everything it knows is read from the token anew.
    void restart() {
        // The result of C_Finalize is ignored, so a restart also works when the module is already
        // finalized.
        p11_->C_Finalize(nullptr);
        module::check(p11_->C_Initialize(nullptr), "C_Initialize");
        // Forgetting the slot makes open() list slots again, as after a real restart.
        slot_ = CK_SLOT_ID(-1);
        open();
    }
    // The token killed `at` into `call`, then inserted again and a new session opened.
    CK_RV pulled(const std::function<CK_RV()>& call, micros at) {
        // The sessions opened before the pull belong to a token that went away, so all of them are
        // closed before a new one opens.
        const CK_RV rv = with_token_pulled(call, at);
        p11_->C_CloseAllSessions(slot_);
        slot_ = CK_SLOT_ID(-1);
        open();
        return rv;
    }

    // Takes the template by value so its bytes outlive C_FindObjectsInit; results are collected in
    // pages of 32 until a call returns none.
    std::vector<CK_OBJECT_HANDLE> find(entries e) {
        std::vector<CK_OBJECT_HANDLE> all;
        module::check(p11_->C_FindObjectsInit(s_, e.data(), e.size()), "C_FindObjectsInit");
        for (;;) {
            CK_OBJECT_HANDLE got[32];
            CK_ULONG n = 0;
            module::check(p11_->C_FindObjects(s_, got, 32, &n), "C_FindObjects");
            if (n == 0) break;
            all.insert(all.end(), got, got + n);
        }
        // The result of C_FindObjectsFinal is not checked; a failure would show on the next
        // C_FindObjectsInit.
        p11_->C_FindObjectsFinal(s_);
        return all;
    }
    std::vector<CK_OBJECT_HANDLE> of_class(CK_OBJECT_CLASS cls) {
        entries e;
        e.ulong_(CKA_CLASS, cls);
        return find(std::move(e));
    }
    std::vector<CK_OBJECT_HANDLE> by_label(CK_OBJECT_CLASS cls, const std::string& label) {
        entries e;
        e.ulong_(CKA_CLASS, cls).put(CKA_LABEL, text(label));
        return find(std::move(e));
    }
    // The value, or nothing with the result when it cannot be read.
    std::pair<CK_RV, bytes> get(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (CK_RV rv = p11_->C_GetAttributeValue(s_, o, &a, 1); rv != CKR_OK) return {rv, {}};
        bytes out(a.ulValueLen);
        a.pValue = out.data();
        return {p11_->C_GetAttributeValue(s_, o, &a, 1), out};
    }
    // Drops the return code: an unreadable attribute and an empty value both give empty bytes.
    bytes value(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) { return get(o, type).second; }
    CK_RV set(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, bytes v) {
        entries e;
        e.put(type, std::move(v));
        return p11_->C_SetAttributeValue(s_, o, e.data(), e.size());
    }
    // The handle is written even when creation fails, and then holds CK_INVALID_HANDLE.
    CK_RV create(entries e, CK_OBJECT_HANDLE* out = nullptr) {
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        const CK_RV rv = p11_->C_CreateObject(s_, e.data(), e.size(), &h);
        if (out != nullptr) *out = h;
        return rv;
    }
    // The copy template sets only CKA_TOKEN, so the copy keeps every other attribute of the
    // source.
    CK_RV copy(CK_OBJECT_HANDLE o, bool token, CK_OBJECT_HANDLE* out) {
        entries e;
        e.flag(CKA_TOKEN, token);
        return p11_->C_CopyObject(s_, o, e.data(), e.size(), out);
    }
    CK_RV generate_rsa(const bytes& id, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
        return generate(CKM_RSA_PKCS_KEY_PAIR_GEN, id, pub, priv);
    }
    // An RSA 1024 or an EC P-256 pair on the token, labelled with its CKA_ID.
    CK_RV generate(CK_MECHANISM_TYPE type, const bytes& id, CK_OBJECT_HANDLE* pub,
                   CK_OBJECT_HANDLE* priv) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        entries u, r;
        // The label equals the CKA_ID bytes, which pulled_generation uses to tell which call made
        // a key.
        u.flag(CKA_TOKEN, true).put(CKA_ID, id).put(CKA_LABEL, id);
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN)
            u.ulong_(CKA_MODULUS_BITS, 1024);
        else
            u.put(CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
        // The private half is a private token object with the same CKA_ID, which check_containers
        // pairs with its public half.
        r.flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true).put(CKA_ID, id).put(CKA_LABEL, id);
        return p11_->C_GenerateKeyPair(s_, &mechanism, u.data(), u.size(), r.data(), r.size(),
                                       pub, priv);
    }
    // Serves as a check that the key still works: the signature is discarded and only the return
    // code counts.
    CK_RV sign(CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        if (CK_RV rv = p11_->C_SignInit(s_, &mechanism, key); rv != CKR_OK) return rv;
        // Twenty input bytes, the first three nonzero and the rest zero; the 512-byte buffer fits
        // a signature for a modulus up to 4096 bits.
        CK_BYTE data[20] = {1, 2, 3};
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return p11_->C_Sign(s_, data, sizeof data, signature, &length);
    }
    // The token's container names as the module lists them.
    std::vector<std::string> containers() {
        // The module fills the buffer with NUL-terminated names back to back; for "a\0bc\0" with
        // length 5, the loop yields "a" and then "bc".
        std::vector<CK_BYTE> buffer(4096, 0);
        CK_ULONG length = buffer.size();
        module::check(m_->M_EnumContainer(s_, buffer.data(), &length), "M_EnumContainer");
        std::vector<std::string> names;
        for (std::size_t at = 0; at < length;) {
            const std::string name(reinterpret_cast<const char*>(buffer.data() + at));
            names.push_back(name);
            at += name.size() + 1;
        }
        return names;
    }
    // Every container holds a key or a certificate; every public key has its private key.
    void check_containers(const std::string& what) {
        // An empty container, or a public key left without its private half, would survive a
        // restart unseen; this check catches both.
        std::set<std::string> used;
        std::multiset<bytes> public_ids, private_ids;
        for (const CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE}) {
            for (const CK_OBJECT_HANDLE o : of_class(cls)) {
                const bytes name = value(o, cka_container_name);
                // Going through c_str cuts the name at its first NUL, so zero padding in the
                // attribute value does not make it differ from the name M_EnumContainer lists.
                if (!name.empty()) used.insert(std::string(name.begin(), name.end()).c_str());
                // Multisets count keys per CKA_ID: two public keys with one id and a single
                // private key with that id fail the check, once for each of the two public keys.
                if (cls == CKO_PUBLIC_KEY) public_ids.insert(value(o, CKA_ID));
                if (cls == CKO_PRIVATE_KEY) private_ids.insert(value(o, CKA_ID));
            }
        }
        // Each container the module lists must be named by at least one key or certificate.
        for (const std::string& name : containers())
            expect(used.count(name) == 1, what + ": empty container " + name);
        for (const bytes& id : public_ids)
            expect(private_ids.count(id) == public_ids.count(id),
                   what + ": a public key without its private key");
    }
    // Failures to destroy are ignored; the checks that follow show anything that was left behind.
    void destroy_all(CK_OBJECT_CLASS cls) {
        for (const CK_OBJECT_HANDLE o : of_class(cls)) p11_->C_DestroyObject(s_, o);
    }

private:
    // The same wait as in open(), but it neither throws nor opens a session; if no slot appears,
    // C_InitToken reports the failure.
    void open_slot_only() {
        for (int i = 0; i < 400 && slot_ == CK_SLOT_ID(-1); ++i) {
            if (auto ids = p11_.slots(); !ids.empty()) slot_ = ids.front();
            else std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    // Loads the module; its slots() call and operator-> are used throughout the probe.
    module p11_;
    // Vendor extended function list, set in the constructor.
    M_FUNCTION_LIST_PTR m_ = nullptr;
    // CK_SLOT_ID(-1) means no slot is listed yet.
    CK_SLOT_ID slot_ = CK_SLOT_ID(-1);
    // The current user session; it changes at each open().
    CK_SESSION_HANDLE s_ = 0;
};

// ---- Copies

void copies(store_probe& t) {
    // One RSA pair and a certificate share this CKA_ID, so the three of them can be found together
    // after a restart.
    const bytes id = text("copied pair");
    CK_OBJECT_HANDLE pub = 0, priv = 0, cert = 0;
    module::check(t.generate_rsa(id, &pub, &priv), "C_GenerateKeyPair");
    const bytes der = certificate("copied holder", 7);
    module::check(t.create(certificate_template(der, id, "copied cert"), &cert),
                  "certificate of the pair");
    struct source {
        const char* name;
        CK_OBJECT_HANDLE handle;
    };
    // Each of the three objects is copied once onto the token and once into the session, and each
    // copy is destroyed at once when it was made.
    for (const source& src : {source{"private key", priv}, source{"public key", pub},
                              source{"certificate", cert}}) {
        for (const bool token : {true, false}) {
            const std::string what = std::string(token ? "token" : "session") + " copy of the " +
                                     src.name;
            CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
            const CK_RV rv = t.copy(src.handle, token, &copy);
            // The token may refuse a token copy but must allow a session copy; in both cases the
            // original has to keep signing afterwards.
            if (token)
                expect(rv == CKR_OK || rv == CKR_ACTION_PROHIBITED, what + ": " + hex(rv));
            else
                expect(rv == CKR_OK, what + ": " + hex(rv));
            if (rv == CKR_OK)
                expect(t.p11().C_DestroyObject(t.s(), copy) == CKR_OK, what + ": destroy");
            expect(t.sign(priv) == CKR_OK, what + ": the original no longer signs");
        }
    }
    // The restart drops session objects and re-reads the token, so finding exactly three objects
    // shows that no copy stayed behind and no original went missing.
    t.restart();
    entries by_id;
    by_id.put(CKA_ID, id);
    const auto found = t.find(std::move(by_id));
    expect(found.size() == 3, "after the copies and a restart: " + std::to_string(found.size()) +
                                  " objects of the pair, expected 3");
    // More than one private key could carry the id, so every one of them is tried.
    for (const CK_OBJECT_HANDLE o : t.of_class(CKO_PRIVATE_KEY)) {
        if (t.value(o, CKA_ID) == id)
            expect(t.sign(o) == CKR_OK, "after a restart the original does not sign");
    }
    t.check_containers("copies");
}

// ---- Certificate changes

// The one certificate with this DER after a restart; CK_INVALID_HANDLE (and a failure) if not one.
CK_OBJECT_HANDLE only_certificate(store_probe& t, const bytes& der, const std::string& what) {
    // Matching on the certificate's DER finds it whatever its label or id has become.
    entries e;
    e.ulong_(CKA_CLASS, CKO_CERTIFICATE).put(CKA_VALUE, der);
    const auto found = t.find(std::move(e));
    expect(found.size() == 1, what + ": " + std::to_string(found.size()) + " certificates");
    return found.size() == 1 ? found.front() : CK_INVALID_HANDLE;
}

// One certificate attribute change: a fresh certificate is created, each value is set in turn, and
// the last accepted value must survive a restart.
struct certificate_change {
    const char* name;
    bytes id;  // empty: a standalone certificate
    CK_ATTRIBUTE_TYPE type;
    std::vector<bytes> values;  // set one after the other
};

// All container certificates share their CKA_ID with one generated RSA pair; standalone ones have
// no id.
void certificate_changes(store_probe& t) {
    const bytes other_name = subject_of(certificate("someone else", 3));
    const std::vector<certificate_change> cases = {
        {"standalone label", {}, CKA_LABEL, {text("first"), text("second"), text("third")}},
        {"container label", text("cert pair"), CKA_LABEL, {text("one"), text("two")}},
        {"container issuer", text("cert pair"), CKA_ISSUER, {other_name}},
        {"container serial", text("cert pair"), CKA_SERIAL_NUMBER, {{0x01, 0x02, 0x03}}},
        {"standalone serial", {}, CKA_SERIAL_NUMBER, {{0x09}}},
        {"container label of 64 bytes", text("cert pair"), CKA_LABEL, {bytes(64, 'L')}},
    };
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    module::check(t.generate_rsa(text("cert pair"), &pub, &priv), "C_GenerateKeyPair");
    // Incremented before each use, so serials run from 101 and each case's certificate differs
    // from the rest.
    long serial = 100;
    for (const certificate_change& c : cases) {
        const bytes der = certificate(std::string("holder of ") + c.name, ++serial);
        CK_OBJECT_HANDLE h = 0;
        module::check(t.create(certificate_template(der, c.id, "start"), &h), c.name);
        // Tracks the value the module last accepted; a refused set leaves it unchanged.
        bytes held = t.value(h, c.type);
        for (const bytes& v : c.values) {
            const CK_RV rv = t.set(h, c.type, v);
            expect(rv == CKR_OK || rv == CKR_ATTRIBUTE_READ_ONLY || rv == CKR_ATTRIBUTE_VALUE_INVALID,
                   std::string(c.name) + ": " + hex(rv));
            // Only an accepted set moves the expected value, so a refusal is correct only when the
            // restart shows the previous value.
            if (rv == CKR_OK) held = v;
        }
        t.restart();
        // A case that leaves zero or two certificates with this DER fails here, and its value
        // check is skipped.
        const CK_OBJECT_HANDLE back = only_certificate(t, der, c.name);
        if (back != CK_INVALID_HANDLE)
            expect(t.value(back, c.type) == held,
                   std::string(c.name) + ": the answered value did not hold after a restart");
        // Each case's certificate is destroyed so that the certificates of later cases stand alone
        // beside the pair.
        if (back != CK_INVALID_HANDLE) t.p11().C_DestroyObject(t.s(), back);
    }

    // Key labels: one that fits the record, and one a byte too long for it.
    for (const bytes& label : {bytes(63, 'k'), bytes(64, 'k')}) {
        const std::string what = "private key label of " + std::to_string(label.size()) + " bytes";
        entries by_id;
        by_id.ulong_(CKA_CLASS, CKO_PRIVATE_KEY).put(CKA_ID, text("cert pair"));
        // find takes a copy, so by_id is used again after the restart.
        auto keys = t.find(by_id);
        if (keys.size() != 1) {
            expect(false, what + ": the pair's private key is not found");
            // Without the key the second label cannot be tried, so the loop stops.
            break;
        }
        bytes held = t.value(keys.front(), CKA_LABEL);
        const CK_RV rv = t.set(keys.front(), CKA_LABEL, label);
        expect(rv == CKR_OK || rv == CKR_ATTRIBUTE_VALUE_INVALID, what + ": " + hex(rv));
        if (rv == CKR_OK) held = label;
        t.restart();
        keys = t.find(by_id);
        expect(keys.size() == 1 && t.value(keys.front(), CKA_LABEL) == held,
               what + ": the answered label did not hold after a restart");
    }

    // A second certificate with the pair's CKA_ID: stored beside the first, or refused.
    const bytes first = certificate("first of the pair", 200);
    const bytes second = certificate("second of the pair", 201);
    // The first certificate must be accepted; the second with the same id may be refused, but it
    // must never replace the first.
    module::check(t.create(certificate_template(first, text("cert pair"), "first")),
                  "first certificate");
    const CK_RV rv = t.create(certificate_template(second, text("cert pair"), "second"));
    expect(rv == CKR_OK || rv == CKR_ATTRIBUTE_VALUE_INVALID,
           "second certificate with the same CKA_ID: " + hex(rv));
    t.restart();
    // Exactly one copy of the first certificate must remain, whatever happened to the second.
    only_certificate(t, first, "the first certificate after a second with its CKA_ID");
    if (rv == CKR_OK) only_certificate(t, second, "the second certificate with the same CKA_ID");
    t.check_containers("certificates");

    // An RSA public key made alone: there after a restart, or refused; no empty container.
    entries alone;
    // A 128-byte (1024-bit) modulus whose top bit is set and whose last byte makes it odd, with
    // the public exponent 65537.
    bytes modulus(128, 0xC5);
    modulus.back() = 0x01;
    alone.ulong_(CKA_CLASS, CKO_PUBLIC_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_RSA)
        .flag(CKA_TOKEN, true)
        .put(CKA_ID, text("lone public"))
        .put(CKA_LABEL, text("lone public"))
        .put(CKA_MODULUS, modulus)
        .put(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    const CK_RV lone = t.create(std::move(alone));
    // A public key with no private half may be refused as inconsistent; if it is accepted it must
    // survive a restart, and check_containers still must not find an empty container.
    expect(lone == CKR_OK || lone == CKR_TEMPLATE_INCONSISTENT, "lone RSA public key: " + hex(lone));
    t.restart();
    expect(t.by_label(CKO_PUBLIC_KEY, "lone public").size() == (lone == CKR_OK ? 1u : 0u),
           "the lone RSA public key after a restart");
    t.check_containers("lone public key");
    // Only certificates and private keys are destroyed here, yet the restart that follows must
    // list no container at all.
    t.destroy_all(CKO_CERTIFICATE);
    t.destroy_all(CKO_PRIVATE_KEY);
    t.restart();
    expect(t.containers().empty(), "containers left after everything was destroyed");
}

// ---- Data objects

bytes pattern(std::size_t size, uint8_t seed) {
    // The value at position i is seed + 7i + i/251, truncated to a byte; seed 0x11 gives 0x11,
    // 0x18, and so on. Without the i / 251 term the bytes would repeat every 256 positions.
    bytes v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return v;
}

// Fills the token, then checks that each value change either holds or is refused with the old
// value kept.
void full_token(store_probe& t) {
    const bytes old_value = pattern(2000, 0x11);
    CK_OBJECT_HANDLE target = 0;
    module::check(t.create(data_template("full target", old_value), &target), "target object");
    std::size_t fillers = 0;
    // Each size is created until one creation fails, then the next smaller size is tried; this
    // stops at 60 fillers in all, which may come before the token is full.
    for (const std::size_t size : {16000u, 4000u, 1000u, 250u, 60u, 8u, 1u}) {
        while (fillers < 60 && t.create(data_template("filler", pattern(size, 0x33))) == CKR_OK)
            ++fillers;
    }
    std::printf("the token is full after %zu filler objects\n", fillers);
    bytes held = old_value;
    // Growing, equal and shrinking sizes against a 2000-byte start: each is either accepted or
    // refused for lack of memory.
    for (const std::size_t size : {3000u, 2000u, 500u}) {
        const bytes new_value = pattern(size, static_cast<uint8_t>(size));
        const CK_RV rv = t.set(target, CKA_VALUE, new_value);
        const std::string what = "value of " + std::to_string(size) + " bytes on a full token";
        expect(rv == CKR_OK || rv == CKR_DEVICE_MEMORY, what + ": " + hex(rv));
        // On refusal the value must still be the one held before the attempt, both at once and
        // after a restart.
        const bytes now = rv == CKR_OK ? new_value : held;
        expect(t.value(target, CKA_VALUE) == now, what + ": value read back");
        t.restart();
        const auto back = t.by_label(CKO_DATA, "full target");
        expect(back.size() == 1 && t.get(back.front(), CKA_VALUE) == std::pair(CKR_OK, now),
               what + ": value after a restart");
        // Without exactly one target the later steps have nothing to work on.
        if (back.size() != 1) return;
        target = back.front();
        held = now;
    }
    // With the fillers gone the token has room, so the change to 3000 bytes must now succeed.
    for (const CK_OBJECT_HANDLE o : t.by_label(CKO_DATA, "filler")) t.p11().C_DestroyObject(t.s(), o);
    const bytes new_value = pattern(3000, 0x55);
    expect(t.set(target, CKA_VALUE, new_value) == CKR_OK, "value change once there is room");
    t.restart();
    const auto back = t.by_label(CKO_DATA, "full target");
    expect(back.size() == 1 && t.value(back.front(), CKA_VALUE) == new_value,
           "the changed value after a restart");
    // Made private: its value moves into a private file with the record, or the change is refused.
    const CK_RV rv = back.size() == 1 ? t.set(back.front(), CKA_PRIVATE, {1}) : CKR_GENERAL_ERROR;
    expect(rv == CKR_OK || rv == CKR_ATTRIBUTE_READ_ONLY, "made private: " + hex(rv));
    std::printf("a public token data object made private: %s\n", hex(rv).c_str());
    t.restart();
    const auto again = t.by_label(CKO_DATA, "full target");
    // CKA_PRIVATE reads back as one byte: 1 when the change was accepted, 0 when it was refused.
    expect(again.size() == 1 && t.value(again.front(), CKA_VALUE) == new_value &&
               t.value(again.front(), CKA_PRIVATE) == bytes{uint8_t(rv == CKR_OK ? 1 : 0)},
           "the object made private after a restart");
    for (const CK_OBJECT_HANDLE o : again) t.p11().C_DestroyObject(t.s(), o);
}

// Elapsed microseconds since t0 on the steady clock, which wall-clock changes do not move.
micros since(clock::time_point t0) {
    return std::chrono::duration_cast<micros>(clock::now() - t0);
}

// The value alternates between a short and a long one; each change meets a kill. Afterwards the
// one object reads wholly old or wholly new (new when the change answered OK).
void pulled_value_changes(store_probe& t) {
    // Index 0 and index 2 are both 3000 bytes but built from different seeds, so each step is told
    // apart from the last one; the steps alternate grow and shrink.
    const std::vector<bytes> values = {pattern(3000, 0x21), pattern(9000, 0x42),
                                       pattern(3000, 0x63)};
    CK_OBJECT_HANDLE h = 0;
    module::check(t.create(data_template("pulled data", values[0]), &h), "pulled data object");
    const clock::time_point t0 = clock::now();
    // Measured on an undisturbed change from 3000 to 9000 bytes, which also leaves index 1 on the
    // token.
    module::check(t.set(h, CKA_VALUE, values[1]), "a measured change");
    const micros change_time = since(t0);
    std::printf("a value change takes %lld us\n", static_cast<long long>(change_time.count()));
    std::size_t current = 1;
    // Moments spread over 1.5 times the measured change, in three interleaved rounds.
    constexpr int moments = 30;
    for (int k = 0; k < moments; ++k) {
        const std::size_t next = (current + 1) % values.size();
        // k runs 0 to 29 and gives steps 0, 10, 20, 1, 11, 21, and so on, so each of three rounds
        // sweeps the whole window; at = change_time × 3 × step / 60, so step 29 hits at 1.45 times
        // the measured change.
        const int step = (k % 3) * (moments / 3) + k / 3;
        const micros at = change_time * 3 * step / (2 * moments);
        const std::string what = "value change of " + std::to_string(values[current].size()) +
                                 " to " + std::to_string(values[next].size()) +
                                 " bytes killed after " + std::to_string(at.count()) + " us";
        const CK_RV rv = t.pulled([&] { return t.set(h, CKA_VALUE, values[next]); }, at);
        const auto found = t.by_label(CKO_DATA, "pulled data");
        expect(found.size() == 1, what + ": " + std::to_string(found.size()) + " objects");
        // If the object is gone there is nothing left to change, so the run of kills stops.
        if (found.empty()) return;
        h = found.front();
        const auto [read_rv, now] = t.get(h, CKA_VALUE);
        const bool is_old = read_rv == CKR_OK && now == values[current];
        const bool is_new = read_rv == CKR_OK && now == values[next];
        std::printf("%s: %s, reads %s\n", what.c_str(), hex(rv).c_str(),
                    is_new ? "new" : is_old ? "old" : "neither");
        expect(is_old || is_new, what + ": reads neither value (" + hex(read_rv) + ")");
        // An error answer may read either value, since the change could have reached the token
        // before the kill; an OK answer must read the new value.
        expect(rv != CKR_OK || is_new, what + ": answered OK but reads the old value");
        // current follows what the token holds, so the next kill changes from the value actually
        // there.
        if (is_new) current = next;
    }
    for (const CK_OBJECT_HANDLE o : t.by_label(CKO_DATA, "pulled data"))
        t.p11().C_DestroyObject(t.s(), o);
}

// For each mechanism, kills fall at 16 moments from 0 to 45/32 of one measured generation; the
// token starts each kill with no keys.
void pulled_generation(store_probe& t) {
    struct mechanism {
        const char* name;
        CK_MECHANISM_TYPE type;
    };
    for (const mechanism& m : {mechanism{"RSA 1024", CKM_RSA_PKCS_KEY_PAIR_GEN},
                               mechanism{"EC P-256", CKM_EC_KEY_PAIR_GEN}}) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        const clock::time_point t0 = clock::now();
        module::check(t.generate(m.type, text("measured"), &pub, &priv), m.name);
        const micros generate_time = since(t0);
        std::printf("a %s pair takes %lld us\n", m.name,
                    static_cast<long long>(generate_time.count()));
        // Removing the measured pair makes any key found after a kill belong to that round's call.
        t.destroy_all(CKO_PRIVATE_KEY);
        t.destroy_all(CKO_PUBLIC_KEY);
        constexpr int moments = 16;
        for (int k = 0; k < moments; ++k) {
            const micros at = generate_time * 3 * k / (2 * moments);
            const std::string what = std::string(m.name) + " C_GenerateKeyPair killed after " +
                                     std::to_string(at.count()) + " us";
            // A distinct id and label per round, so a key left by an earlier round would fail the
            // label check.
            const bytes id = text("pulled pair " + std::to_string(k));
            const CK_RV rv = t.pulled([&] { return t.generate(m.type, id, &pub, &priv); }, at);
            const auto publics = t.of_class(CKO_PUBLIC_KEY);
            std::printf("%s: %s, %zu public keys after reinsertion\n", what.c_str(),
                        hex(rv).c_str(), publics.size());
            // With the keys destroyed before each call, an OK answer must leave exactly this one
            // pair.
            if (rv == CKR_OK) expect(publics.size() == 1, what + ": answered OK, the pair is gone");
            // A pair that is there is whole: both halves, labelled as generated.
            for (const CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
                // Both halves carry the round's id as label, so any key found here that fails this
                // check did not come from this call.
                for (const CK_OBJECT_HANDLE o : t.of_class(cls))
                    expect(t.value(o, CKA_LABEL) == id,
                           what + ": a key without the label it was generated with");
            }
            t.check_containers(what);
            t.destroy_all(CKO_PRIVATE_KEY);
            t.destroy_all(CKO_PUBLIC_KEY);
            // Destroying both halves must also remove their container, so the next round starts
            // with none.
            expect(t.containers().empty(), what + ": a container outlived its keys");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    halvesta::pkcs11::probe::probe_name = "FAIL";
    // A wrong argument count returns 2, unlike a failed check, which returns 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    try {
        // Steps run in order on one formatted token: format first, and each later step relies on
        // the sessions and objects the earlier ones left.
        store_probe t(argv[1]);
        module::check(t.p11().C_Initialize(nullptr), "C_Initialize");
        t.format();
        copies(t);
        // Removes the copied pair's certificate and private key before the certificate cases
        // begin.
        t.destroy_all(CKO_CERTIFICATE);
        t.destroy_all(CKO_PRIVATE_KEY);
        certificate_changes(t);
        full_token(t);
        pulled_value_changes(t);
        pulled_generation(t);
        t.p11().C_Finalize(nullptr);
    } catch (const std::exception& e) {
        // An exception ends the run at once and skips the remaining steps.
        std::fprintf(stderr, "FAIL: %s\n", e.what());
        return 1;
    }
    // failures counts the checks made through expect; any failed check makes the exit code 1.
    if (failures == 0) std::printf("store faults probe: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
