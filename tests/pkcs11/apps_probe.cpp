// Two applications on one token, through the real stack (inside tools/vtoken, one token).
// This program is the first application: logged in, with two token key pairs and a certificate.
// Each case runs another application (this program started again with an action) while a
// multi-part signature of the first is under way; afterwards the first application's handles
// still name its objects (each listed once), the running signature ends and verifies with
// OpenSSL, a new signature with the other key verifies, the certificate reads back whole, and
// its sessions are still the user's. A key another application relabels leaves the list and
// comes back once under a new handle. Then the PIN is changed by another application: the first
// proves its old PIN once (one try), is logged out, and tries no more; with one try left it
// proves nothing.
//
//   apps_probe MODULE          runs the cases
//   apps_probe MODULE ACTION [USER_PIN]   one other application's action
#include "pkcs11/vendor_api.h"
#include "tests/pkcs11/apps_client.h"

#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

namespace {

using namespace halvesta::pkcs11::apps;

// The PIN the change-pin action sets. The phases after `pin_changed_elsewhere` log in with it and
// pass it to children as USER_PIN.
const std::string new_user_pin = "user-pin-2";

// ---- The other application

struct other_app {
    // One child application's state: its module, slot 0, the PIN from its arguments, and the
    // session `open()` fills in. Every action calls `open()` first.
    module& p11;
    CK_SLOT_ID slot;
    std::string user_pin;
    CK_SESSION_HANDLE h = 0;

    void open() {
        check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
              "C_OpenSession");
    }
    // Logs in on the session `open()` made, as the user or the SO.
    void login(CK_USER_TYPE user, std::string pin) {
        check(p11->C_Login(h, user, utf8(pin), pin.size()), "C_Login");
    }
    // Destroys every object of the class carrying exactly this label. It throws when there is
    // none, so an action whose target is missing makes the child exit with 1.
    void destroy_labelled(CK_OBJECT_CLASS cls, const std::string& label) {
        const auto found = find_labelled(p11, h, cls, label);
        if (found.empty()) throw std::runtime_error("nothing labelled " + label);
        for (CK_OBJECT_HANDLE o : found) check(p11->C_DestroyObject(h, o), "C_DestroyObject");
    }
};

// Resets the card through PC/SC as another program does (a power cycle of its state), without
// the module.
void reset_card() {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        throw std::runtime_error("SCardEstablishContext");
    // SCardListReaders fills a multi-string: each name is ended by a NUL and the list by an empty
    // name. The loop below steps name by name until one contains the wanted fragment or the list
    // ends.
    char readers[4096];
    DWORD length = sizeof readers;
    if (SCardListReaders(context, nullptr, readers, &length) != SCARD_S_SUCCESS)
        throw std::runtime_error("SCardListReaders");
    const char* reader = readers;
    while (*reader != '\0' && std::strstr(reader, "PylcorTessivar") == nullptr)
        reader += std::strlen(reader) + 1;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // A shared T=1 connection, so other connections to the card may stay open.
    if (SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
        SCARD_S_SUCCESS)
        throw std::runtime_error("SCardConnect");
    // Reconnecting with SCARD_RESET_CARD is what resets the card, while disconnecting with
    // SCARD_LEAVE_CARD leaves it without a second reset.
    if (SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol) !=
        SCARD_S_SUCCESS)
        throw std::runtime_error("SCardReconnect(SCARD_RESET_CARD)");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

// Child actions keyed by the ACTION argument; any failure throws, and `other()` turns that into
// exit status 1. The first application's checks rely on the labels used here: other-data,
// other-data-user, other-pair and other-relabelled.
const std::map<std::string, std::function<void(other_app&)>> actions = {
    {"write-data",
     [](other_app& o) {
         // No login: the object is public, so a read-write public session can create it.
         o.open();
         create_data(o.p11, o.h, "other-data");
     }},
    {"write-data-user",
     [](other_app& o) {
         o.open();
         o.login(CKU_USER, o.user_pin);
         create_data(o.p11, o.h, "other-data-user");
     }},
    {"delete-data",
     [](other_app& o) {
         o.open();
         // Labels match exactly, so other-data-user from the previous case stays.
         o.destroy_labelled(CKO_DATA, "other-data");
     }},
    {"create-pair",
     [](other_app& o) {
         o.open();
         o.login(CKU_USER, o.user_pin);
         // `false` selects a P-256 pair, and its private half needs the login above.
         generate(o.p11, o.h, false, "other-pair");
     }},
    {"delete-pair",
     [](other_app& o) {
         o.open();
         o.login(CKU_USER, o.user_pin);
         // The private half goes first, then the public one. Each call throws if its half is
         // missing.
         o.destroy_labelled(CKO_PRIVATE_KEY, "other-pair");
         o.destroy_labelled(CKO_PUBLIC_KEY, "other-pair");
         check(o.p11->C_Logout(o.h), "C_Logout");
     }},
    {"login-logout",
     [](other_app& o) {
         o.open();
         o.login(CKU_USER, o.user_pin);
         check(o.p11->C_Logout(o.h), "C_Logout");
     }},
    {"login-finalize",
     [](other_app& o) {
         o.open();
         // No C_Logout: the login ends only when `other()` calls C_Finalize.
         o.login(CKU_USER, o.user_pin);
     }},
    {"wrong-pin",
     [](other_app& o) {
         o.open();
         std::string wrong = "not-the-pin";
         // Succeeds only on CKR_PIN_INCORRECT, so each run spends one user PIN try.
         // `last_try_kept` counts on that.
         if (o.p11->C_Login(o.h, CKU_USER, utf8(wrong), wrong.size()) != CKR_PIN_INCORRECT)
             throw std::runtime_error("a wrong PIN was not refused");
     }},
    {"so-login-logout",
     [](other_app& o) {
         o.open();
         // `so_pin` is never changed here, so this works whatever the user PIN is.
         o.login(CKU_SO, so_pin);
         check(o.p11->C_Logout(o.h), "C_Logout");
     }},
    {"relabel-pair",
     [](other_app& o) {
         o.open();
         o.login(CKU_USER, o.user_pin);
         const auto found = find_labelled(o.p11, o.h, CKO_PUBLIC_KEY, "other-pair");
         // Exactly one key must carry the old label; a pair left over from an earlier create-pair
         // would make this throw.
         if (found.size() != 1) throw std::runtime_error("no key other-pair");
         std::string label = "other-relabelled";
         CK_ATTRIBUTE a{CKA_LABEL, label.data(), label.size()};
         // Only the public key is relabelled.
         check(o.p11->C_SetAttributeValue(o.h, found[0], &a, 1), "C_SetAttributeValue");
     }},
    {"change-pin",
     [](other_app& o) {
         o.open();
         o.login(CKU_USER, o.user_pin);
         // `o.user_pin` is `user_pin` unless a fourth argument was given, so this must run while
         // the token still has its first user PIN.
         std::string old_pin = o.user_pin, new_pin = new_user_pin;
         check(o.p11->C_SetPIN(o.h, utf8(old_pin), old_pin.size(), utf8(new_pin), new_pin.size()),
               "C_SetPIN");
         check(o.p11->C_Logout(o.h), "C_Logout");
     }},
};

// Runs one action as an application of its own; C_Finalize ends it (logging out whoever it
// logged in).
int other(const char* path, const std::string& action, const std::string& pin) {
    try {
        // reset needs no module: it goes straight to PC/SC.
        if (action == "reset") {
            reset_card();
            return 0;
        }
        module p11(path);
        check(p11->C_Initialize(nullptr), "C_Initialize");
        // Only the first slot is used.
        const std::vector<CK_SLOT_ID> slots = p11.slots();
        if (slots.empty()) throw std::runtime_error("no token");
        // init is not in `actions`: it formats the token and opens no session of its own.
        if (action == "init") {
            initialise_token(p11, slots[0]);
        } else {
            const auto it = actions.find(action);
            if (it == actions.end()) throw std::runtime_error("no action " + action);
            other_app app{p11, slots[0], pin};
            it->second(app);
        }
        // Reached only when the action did not throw. C_Finalize ends this application's sessions
        // and any login the action left.
        check(p11->C_Finalize(nullptr), "C_Finalize");
    } catch (const std::exception& e) {
        // The prefix names the action, so a child's failure can be told apart in the shared
        // stderr.
        std::fprintf(stderr, "other application (%s): %s\n", action.c_str(), e.what());
        return 1;
    }
    return 0;
}

// ---- The first application

struct failures {
    // Counts failed expectations across every case and phase. `run_cases` compares the count
    // before and after each one to print ok or FAILED, and returns 1 if it ends non-zero.
    int count = 0;
    void expect(bool ok, const std::string& what) {
        if (ok) return;
        ++count;
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    }
    void expect_rv(CK_RV rv, CK_RV wanted, const std::string& what) {
        expect(rv == wanted,
               what + ": rv 0x" + module::hex(rv) + ", wanted 0x" + module::hex(wanted));
    }
};

struct mine {
    // What the first application made: its two pairs, OpenSSL copies of their public keys to
    // verify against, and the certificate's handle plus the DER it was created from, for comparing
    // reads. The EC private handle is replaced after each re-login.
    key_pair rsa, ec;
    pkey rsa_public, ec_public;
    CK_OBJECT_HANDLE certificate = 0;
    bytes certificate_der;
};

struct probe_case {
    // One row of `cases`: the child's action and the labels expected afterwards. `seen_class`
    // matters only when `seen` is set, and `gone` is looked for among both data objects and public
    // keys.
    const char* name;
    const char* action;
    CK_OBJECT_CLASS seen_class;  // an object the other application made that must show
    const char* seen;
    const char* gone;          // a label of the other application's that must have gone
    bool write_first = false;  // the first application writes before it signs
};

// The first application after another's action: every check of the promise.
struct first_app {
    // `path` serves both to start children and to find the loaded module with dlopen. `h` is the
    // one session every check uses, and `f` collects failures for `run_cases`.
    module& p11;
    const char* path;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE h = 0;
    mine keys;
    failures& f;

    // Single-part C_SignInit and C_Sign with the pair's mechanism. `rv` reports the first call
    // that failed, and the result is empty then. 512 bytes covers both the 256-byte RSA-2048 and
    // the 64-byte P-256 signature.
    bytes sign_whole(const key_pair& pair, const bytes& data, CK_RV& rv) {
        CK_MECHANISM mechanism{sign_mechanism(pair.rsa), nullptr, 0};
        rv = p11->C_SignInit(h, &mechanism, pair.private_key);
        if (rv != CKR_OK) return {};
        bytes signature(512);
        CK_ULONG length = signature.size();
        rv = p11->C_Sign(h, const_cast<uint8_t*>(data.data()), data.size(), signature.data(),
                         &length);
        signature.resize(rv == CKR_OK ? length : 0);
        return signature;
    }

    // Every handle of ours names one listed object of its class, once.
    void expect_listed(const std::string& name) {
        // Counting each handle in its class's full list catches both a handle that is gone (count
        // 0) and one listed twice (count 2).
        for (const auto& [cls, handle] : {std::pair{CKO_PRIVATE_KEY, keys.rsa.private_key},
                                          std::pair{CKO_PUBLIC_KEY, keys.rsa.public_key},
                                          std::pair{CKO_PRIVATE_KEY, keys.ec.private_key},
                                          std::pair{CKO_PUBLIC_KEY, keys.ec.public_key},
                                          std::pair{CKO_CERTIFICATE, keys.certificate}}) {
            const auto found = find_class(p11, h, cls);
            f.expect(std::count(found.begin(), found.end(), handle) == 1,
                     name + ": handle " + std::to_string(handle) + " listed once");
        }
        // Also checked by label, so a copy under a new handle is caught even when the old handle
        // is still listed once.
        for (const char* label : {"mine-rsa", "mine-ec"}) {
            for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
                f.expect(
                    find_labelled(p11, h, cls, label).size() == 1,
                    name + ": one object of class " + std::to_string(cls) + " labelled " + label);
        }
    }

    // A private token object written, read back and destroyed (writes need a verified PIN).
    void private_round_trip(const std::string& name) {
        // The object is written as a private token object, so this succeeds only while the session
        // is logged in as the user.
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::string label = "mine-private";
        bytes value = {'p', 'r', 'i', 'v', 'a', 't', 'e'};
        std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &yes, sizeof yes},
                                       {CKA_LABEL, label.data(), label.size()},
                                       {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE o = 0;
        CK_RV rv = p11->C_CreateObject(h, tmpl.data(), tmpl.size(), &o);
        f.expect_rv(rv, CKR_OK, name + ": a private object written");
        if (rv != CKR_OK) return;
        // The buffer is 8 bytes larger than the value, so a longer stored value still fits and
        // shows up as a mismatch.
        bytes read(value.size() + 8);
        CK_ATTRIBUTE a{CKA_VALUE, read.data(), read.size()};
        rv = p11->C_GetAttributeValue(h, o, &a, 1);
        read.resize(rv == CKR_OK ? a.ulValueLen : 0);
        f.expect(rv == CKR_OK && read == value, name + ": the private object reads back");
        // Destroyed even when the read-back failed, so the next case starts without a leftover
        // mine-private.
        f.expect_rv(p11->C_DestroyObject(h, o), CKR_OK, name + ": the private object destroyed");
    }

    void run(const probe_case& c) {
        const std::string name = c.name;
        // A signature under way across the other application's action.
        const bytes first = {'b', 'e', 'f', 'o', 'r', 'e', ' '};
        const bytes second = {'a', 'n', 'd', ' ', 'a', 'f', 't', 'e', 'r'};
        // The multi-part RSA signature starts before the child runs and is finished only after the
        // listing checks, so those checks run while this session's sign operation is still active.
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        f.expect_rv(p11->C_SignInit(h, &mechanism, keys.rsa.private_key), CKR_OK,
                    name + ": C_SignInit");
        f.expect_rv(p11->C_SignUpdate(h, const_cast<uint8_t*>(first.data()), first.size()), CKR_OK,
                    name + ": C_SignUpdate before");

        // {path, action} gives the child argc 3, so it logs in, if at all, with `user_pin`.
        f.expect(run_other({path, c.action}) == 0, name + ": the other application's " + c.action);

        // With `write_first`, the first call after the child's action is a write that needs the
        // user logged in, ahead of every read.
        if (c.write_first) private_round_trip(name);
        expect_listed(name);
        if (c.seen != nullptr)
            f.expect(!find_labelled(p11, h, c.seen_class, c.seen).empty(),
                     name + ": sees " + c.seen);
        // A gone label must be absent from both classes: delete-data removes a data object and
        // delete-pair a key pair.
        if (c.gone != nullptr)
            f.expect(find_labelled(p11, h, CKO_DATA, c.gone).empty() &&
                         find_labelled(p11, h, CKO_PUBLIC_KEY, c.gone).empty(),
                     name + ": " + c.gone + " gone");

        // Finishes the signature begun before the child ran; it verifies only if the token kept
        // the state of the first part.
        CK_RV rv = p11->C_SignUpdate(h, const_cast<uint8_t*>(second.data()), second.size());
        f.expect_rv(rv, CKR_OK, name + ": C_SignUpdate after");
        // 256 bytes, the size of an RSA-2048 signature.
        bytes signature(256);
        CK_ULONG length = signature.size();
        rv = p11->C_SignFinal(h, signature.data(), &length);
        f.expect_rv(rv, CKR_OK, name + ": C_SignFinal of the running signature");
        // The reference data is both parts joined, "before and after" (7 + 9 = 16 bytes).
        bytes whole = first;
        whole.insert(whole.end(), second.begin(), second.end());
        signature.resize(rv == CKR_OK ? length : 0);
        f.expect(verifies(keys.rsa_public.get(), true, whole, signature),
                 name + ": the running RSA signature verifies");

        const bytes data = {'p', '-', '2', '5', '6'};
        const bytes ec_signature = sign_whole(keys.ec, data, rv);
        f.expect_rv(rv, CKR_OK, name + ": ECDSA signature");
        f.expect(verifies(keys.ec_public.get(), false, data, ec_signature),
                 name + ": the ECDSA signature verifies");

        // The same two-call read as `attribute()`, written out so a failure is counted in `f`
        // rather than passed to `check`.
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        rv = p11->C_GetAttributeValue(h, keys.certificate, &value, 1);
        bytes der(rv == CKR_OK ? value.ulValueLen : 0);
        value.pValue = der.data();
        if (rv == CKR_OK) rv = p11->C_GetAttributeValue(h, keys.certificate, &value, 1);
        f.expect(rv == CKR_OK && der == keys.certificate_der,
                 name + ": the certificate reads back");

        if (!c.write_first) private_round_trip(name);

        CK_SESSION_INFO info{};
        f.expect_rv(p11->C_GetSessionInfo(h, &info), CKR_OK, name + ": C_GetSessionInfo");
        // CKS_RW_USER_FUNCTIONS: the child's action must not have logged this application out.
        f.expect(info.state == CKS_RW_USER_FUNCTIONS, name + ": still the user's session");
    }

    CK_ULONG user_tries() {
        // RTLD_NOLOAD returns a handle only to the module already loaded by `module`, with no
        // second copy. M_GetUserInfo is looked up by name in it, and 1000 stands for no count
        // available, which `last_try_kept`'s loop treats as nothing to do.
        void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        auto get = handle == nullptr
                       ? nullptr
                       : reinterpret_cast<CK_RV (*)(CK_SLOT_ID, CK_USER_TYPE, M_USER_INFO*)>(
                             dlsym(handle, "M_GetUserInfo"));
        M_USER_INFO info{};
        if (get == nullptr || get(slot, CKU_USER, &info) != CKR_OK) return 1000;
        return info.triesLeft;
    }

    // Another application changes the PIN and logs out: one proof of the old PIN, then this
    // application is logged out and proves nothing more.
    void pin_changed_elsewhere() {
        // Counted before the change, so the calls below can be shown to spend exactly one try,
        // e.g. 5 before and 4 after.
        const CK_ULONG tries_before = user_tries();
        // Three arguments: the child logs in with `user_pin` and sets `new_user_pin`.
        f.expect(run_other({path, "change-pin"}) == 0, "the other application's PIN change");
        CK_RV rv = CKR_OK;
        const bytes data = {'x'};
        // The first use of a private key after the change. The old PIN held by this application is
        // refused here, using the one allowed try, and the session must drop to public.
        sign_whole(keys.ec, data, rv);
        f.expect_rv(rv, CKR_USER_NOT_LOGGED_IN, "PIN changed elsewhere: the signature");
        CK_SESSION_INFO info{};
        f.expect_rv(p11->C_GetSessionInfo(h, &info), CKR_OK,
                    "PIN changed elsewhere: C_GetSessionInfo");
        f.expect(info.state == CKS_RW_PUBLIC_SESSION,
                 "PIN changed elsewhere: the session is public");
        // Three more refused signatures and private-key listings must spend no further try. The
        // count is compared once, after all of them.
        for (int i = 0; i < 3; ++i) {
            sign_whole(keys.rsa, data, rv);
            f.expect(rv != CKR_OK, "PIN changed elsewhere: no signature without a login");
            find_class(p11, h, CKO_PRIVATE_KEY);
        }
        // `user_tries()` is called again only to put the current count in the message.
        f.expect(user_tries() + 1 == tries_before, "PIN changed elsewhere: one try used (before " +
                                                       std::to_string(tries_before) + ", after " +
                                                       std::to_string(user_tries()) + ")");

        std::string pin = new_user_pin;
        f.expect_rv(p11->C_Login(h, CKU_USER, utf8(pin), pin.size()), CKR_OK,
                    "log in with the new PIN");
        // Found again by label, since the handle held before the logout need not name the key any
        // more.
        const auto found = find_labelled(p11, h, CKO_PRIVATE_KEY, "mine-ec");
        f.expect(found.size() == 1, "the key is listed again after the login");
        if (found.size() == 1) {
            keys.ec.private_key = found[0];
            const bytes again = sign_whole(keys.ec, data, rv);
            f.expect(rv == CKR_OK && verifies(keys.ec_public.get(), false, data, again),
                     "signing again after the login");
        }
    }

    // A record another application changed: its object leaves the list (the old handle names
    // nothing) and the changed one is listed once under a new handle.
    void changed_record_replaced() {
        // Runs before `pin_changed_elsewhere` because create-pair and relabel-pair log in with
        // `user_pin`. The earlier delete-pair case left no other-pair, so exactly one is expected
        // after create-pair.
        const std::string name = "a key relabelled elsewhere";
        f.expect(run_other({path, "create-pair"}) == 0, name + ": the other application's pair");
        const auto before = find_labelled(p11, h, CKO_PUBLIC_KEY, "other-pair");
        f.expect(before.size() == 1, name + ": the other application's key listed");
        f.expect(run_other({path, "relabel-pair"}) == 0, name + ": the other application's change");
        const auto after = find_labelled(p11, h, CKO_PUBLIC_KEY, "other-relabelled");
        f.expect(after.size() == 1, name + ": the changed key listed once");
        f.expect(find_labelled(p11, h, CKO_PUBLIC_KEY, "other-pair").empty(),
                 name + ": the old label is gone");
        if (before.size() == 1) {
            CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
            // The handle found before the change must now be invalid, not renamed.
            f.expect_rv(p11->C_GetAttributeValue(h, before[0], &a, 1), CKR_OBJECT_HANDLE_INVALID,
                        name + ": the old handle");
            // Checked only when exactly one changed key was listed.
            f.expect(after.size() != 1 || after[0] != before[0], name + ": a new handle");
        }
        expect_listed(name);
    }

    // Another application's wrong PINs leave one try: the first application makes no proof that
    // could block the PIN; it is logged out and logs in again.
    void last_try_kept() {
        const std::string name = "one try left";
        // One child per try above one: with 3 tries left, children run at 3 and 2, leaving 1.
        // wrong-pin ignores the PIN argument and tries its own wrong PIN, and a count of 1000 runs
        // no child.
        for (CK_ULONG tries = user_tries(); tries > 1 && tries < 1000; --tries)
            f.expect(run_other({path, "wrong-pin", new_user_pin}) == 0, name + ": a wrong PIN");
        f.expect(user_tries() == 1, name + ": one try left");
        CK_RV rv = CKR_OK;
        // The held PIN is wrong now, so trying it would spend the last try; the module must refuse
        // without trying.
        sign_whole(keys.ec, {'x'}, rv);
        f.expect_rv(rv, CKR_USER_NOT_LOGGED_IN, name + ": the signature");
        f.expect(user_tries() == 1, name + ": still one try left");
        CK_SESSION_INFO info{};
        f.expect(p11->C_GetSessionInfo(h, &info) == CKR_OK && info.state == CKS_RW_PUBLIC_SESSION,
                 name + ": the session is public");
        std::string pin = new_user_pin;
        // A login with the right PIN is still allowed by this application on the last try.
        f.expect_rv(p11->C_Login(h, CKU_USER, utf8(pin), pin.size()), CKR_OK,
                    name + ": log in again");
        const auto found = find_labelled(p11, h, CKO_PRIVATE_KEY, "mine-ec");
        // The EC private key's handle is refreshed by label after the login, as in
        // `pin_changed_elsewhere`.
        if (found.size() == 1) keys.ec.private_key = found[0];
        const bytes data = {'y'};
        const bytes again = sign_whole(keys.ec, data, rv);
        f.expect(rv == CKR_OK && verifies(keys.ec_public.get(), false, data, again),
                 name + ": signing after the login");
    }

    // Another application formats the token and gives it a new user PIN: the first
    // application's held PIN proves nothing; one try at most, then it is logged out.
    void formatted_elsewhere() {
        // Runs last because the format removes every key this application made. It first logs in
        // again with `new_user_pin`, since `logout_reports_card` left the session public.
        const std::string name = "token formatted elsewhere";
        std::string pin = new_user_pin;
        f.expect_rv(p11->C_Login(h, CKU_USER, utf8(pin), pin.size()), CKR_OK, name + ": C_Login");
        // init formats with `so_pin` and sets `user_pin`, so the `new_user_pin` this application
        // holds is now wrong.
        f.expect(run_other({path, "init"}) == 0, name + ": the other application's C_InitToken");
        // Read after the format, so only tries spent by the rounds below count.
        const CK_ULONG tries_before = user_tries();
        CK_RV rv = CKR_OK;
        // Three rounds of a signature and a private write. Each needs the user logged in, and none
        // may succeed.
        for (int i = 0; i < 3; ++i) {
            sign_whole(keys.ec, {'z'}, rv);
            f.expect(rv != CKR_OK, name + ": no signature with a key that went");
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls},
                                           {CKA_TOKEN, &yes, sizeof yes},
                                           {CKA_PRIVATE, &yes, sizeof yes}};
            CK_OBJECT_HANDLE o = 0;
            const CK_RV created = p11->C_CreateObject(h, tmpl.data(), tmpl.size(), &o);
            f.expect(created != CKR_OK, name + ": no private object written (rv 0x" +
                                            module::hex(created) + ", round " + std::to_string(i) +
                                            ")");
        }
        // At most one try: a count of 3 before allows 2 or 3 after.
        f.expect(user_tries() + 1 >= tries_before, name + ": at most one try used (before " +
                                                       std::to_string(tries_before) + ", after " +
                                                       std::to_string(user_tries()) + ")");
        CK_SESSION_INFO info{};
        f.expect(p11->C_GetSessionInfo(h, &info) == CKR_OK && info.state == CKS_RW_PUBLIC_SESSION,
                 name + ": the session is public");
        f.expect(find_labelled(p11, h, CKO_PUBLIC_KEY, "mine-ec").empty(),
                 name + ": the keys are gone from the list");
    }

    // The card's state is still what C_Logout reports: after another application's logout the
    // token says nobody is verified.
    void logout_reports_card() {
        // Runs after `last_try_kept` logged in again with `new_user_pin`, which the child also
        // uses. The child's C_Logout logs the card out, so this application's C_Logout must find
        // nobody logged in.
        f.expect(run_other({path, "login-logout", new_user_pin}) == 0,
                 "the other application's login and logout");
        f.expect_rv(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN,
                    "C_Logout after another application's logout");
        CK_SESSION_INFO info{};
        f.expect_rv(p11->C_GetSessionInfo(h, &info), CKR_OK, "C_GetSessionInfo after C_Logout");
        f.expect(info.state == CKS_RW_PUBLIC_SESSION, "C_Logout: the session is public");
    }
};

// Order matters: delete-data needs write-data's object, delete-pair needs create-pair's, and no
// case changes the PIN. `seen_class` is CKO_DATA in rows where `seen` is null, and unused there.
const probe_case cases[] = {
    {"public data object written", "write-data", CKO_DATA, "other-data", nullptr},
    {"public data object written by a logged-in user", "write-data-user", CKO_DATA,
     "other-data-user", nullptr},
    {"public data object deleted", "delete-data", CKO_DATA, nullptr, "other-data"},
    {"key pair created", "create-pair", CKO_PUBLIC_KEY, "other-pair", nullptr},
    {"key pair deleted", "delete-pair", CKO_DATA, nullptr, "other-pair"},
    {"C_Login + C_Logout", "login-logout", CKO_DATA, nullptr, nullptr},
    {"C_Login + C_Finalize", "login-finalize", CKO_DATA, nullptr, nullptr},
    {"C_Login + C_Finalize, then a write first", "login-finalize", CKO_DATA, nullptr, nullptr,
     true},
    {"wrong PIN tried", "wrong-pin", CKO_DATA, nullptr, nullptr},
    {"SO C_Login + C_Logout", "so-login-logout", CKO_DATA, nullptr, nullptr},
    {"card reset (SCardReconnect with reset)", "reset", CKO_DATA, nullptr, nullptr},
    {"card reset, then a write first", "reset", CKO_DATA, nullptr, nullptr, true},
};

// Sets up the first application, runs every case, then five phases in a fixed order. The relabel
// needs the first PIN, the PIN change precedes the phases using `new_user_pin`, and the format
// comes last because it removes the keys. Returns 1 on any failed expectation or thrown error.
int run_cases(const char* path) {
    failures f;
    try {
        // The token is formatted by a child, before this process opens the session it keeps for
        // the whole run.
        if (run_other({path, "init"}) != 0) throw std::runtime_error("initialisation failed");
        module p11(path);
        check(p11->C_Initialize(nullptr), "C_Initialize");
        const std::vector<CK_SLOT_ID> slots = p11.slots();
        if (slots.empty()) throw std::runtime_error("no token");
        // Fields in order: module, path, slot 0, session 0 until C_OpenSession fills it, empty
        // keys, and the shared failures.
        first_app app{p11, path, slots[0], 0, {}, f};
        check(p11->C_OpenSession(app.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &app.h),
              "C_OpenSession");
        std::string pin = user_pin;
        check(p11->C_Login(app.h, CKU_USER, utf8(pin), pin.size()), "C_Login");
        app.keys.rsa = generate(p11, app.h, true, "mine-rsa");
        app.keys.ec = generate(p11, app.h, false, "mine-ec");
        app.keys.rsa_public = public_key_of(p11, app.h, app.keys.rsa);
        app.keys.ec_public = public_key_of(p11, app.h, app.keys.ec);
        // Stops before any case if either public key could not be rebuilt, since every
        // verification would then fail.
        if (!app.keys.rsa_public || !app.keys.ec_public) throw std::runtime_error("public keys");

        // A certificate in the RSA key's container.
        const certificate cert = make_certificate("apps probe");
        app.keys.certificate_der = cert.der;
        // Giving the certificate the RSA private key's CKA_ID is what ties it to that key.
        bytes id = attribute(p11, app.h, app.keys.rsa.private_key, CKA_ID);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        std::string label = "mine-certificate";
        std::vector<CK_ATTRIBUTE> tmpl{
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_ID, id.data(), id.size()},
            {CKA_LABEL, label.data(), label.size()},
            {CKA_SUBJECT, const_cast<uint8_t*>(cert.subject.data()), cert.subject.size()},
            {CKA_VALUE, const_cast<uint8_t*>(cert.der.data()), cert.der.size()}};
        check(p11->C_CreateObject(app.h, tmpl.data(), tmpl.size(), &app.keys.certificate),
              "C_CreateObject certificate");

        for (const probe_case& c : cases) {
            // Per-case result: ok only when no expectation failed during that case.
            const int before = f.count;
            app.run(c);
            std::printf("%s: %s\n", f.count == before ? "ok" : "FAILED", c.name);
        }
        int before = f.count;
        app.changed_record_replaced();
        std::printf("%s: a key relabelled by another application\n",
                    f.count == before ? "ok" : "FAILED");
        before = f.count;
        app.pin_changed_elsewhere();
        std::printf("%s: PIN changed by another application\n",
                    f.count == before ? "ok" : "FAILED");
        before = f.count;
        app.last_try_kept();
        std::printf("%s: one try left: no proof\n", f.count == before ? "ok" : "FAILED");
        before = f.count;
        app.logout_reports_card();
        std::printf("%s: C_Logout reports the card's state\n", f.count == before ? "ok" : "FAILED");
        before = f.count;
        app.formatted_elsewhere();
        std::printf("%s: token formatted by another application\n",
                    f.count == before ? "ok" : "FAILED");
        check(p11->C_Finalize(nullptr), "C_Finalize");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "apps probe: %s\n", e.what());
        return 1;
    }
    // 0 only when no expectation failed anywhere.
    return f.count == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so each result line is written out before the next child is forked and
    // appears in order with the children's stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Three or four arguments mean this process is a child started by `run_other`; USER_PIN
    // defaults to `user_pin`.
    if (argc == 3 || argc == 4) return other(argv[1], argv[2], argc == 4 ? argv[3] : user_pin);
    if (argc == 2) return run_cases(argv[1]);
    std::fprintf(stderr, "usage: apps_probe MODULE [ACTION [USER_PIN]]\n");
    // 2 marks a usage error, distinct from 1 for failures.
    return 2;
}
