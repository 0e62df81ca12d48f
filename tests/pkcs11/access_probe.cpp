// Runs inside a virtual-token environment with one factory token: tries to reach private
// objects from a process that never logged in. One process stores private token keys and a
// private data object; while another process holds the user's login (the card is verified
// for the machine), and again once nobody is logged in anywhere, this process guesses every
// handle up to past its own newest one and uses each in every function that takes an object
// or a key. A handle that gives no object to C_GetAttributeValue must be invalid everywhere,
// exactly as one that never existed, and every object it does see must be public. Then its
// own login brings the private objects in, and its log out stops an operation on one of them.
// Every check runs; the exit status says whether any failed.
#include "tests/pkcs11/other_process.h"
#include "tests/pkcs11/p11_entries.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using halvesta::pkcs11::client::entries;
using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;

const std::string so_pin = "access-so-pin";
const std::string user_pin = "access-user-pin";
const std::vector<uint8_t> p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// Labels of the private objects; no session of a process that is not logged in may meet them.
const std::vector<std::string> private_labels = {"a-aes", "a-hmac", "a-data", "a-ec"};

using halvesta::pkcs11::probe::expect;
using halvesta::pkcs11::probe::expect_rv;
using halvesta::pkcs11::probe::failures;
using halvesta::pkcs11::probe::report_ready_and_stay;
using halvesta::pkcs11::probe::with_other_process;

CK_SESSION_HANDLE open_rw(module& p11) {
    CK_SESSION_HANDLE h = 0;
    module::check(p11->C_OpenSession(p11.slots().at(0), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                     nullptr, nullptr, &h),
                  "C_OpenSession");
    return h;
}

std::vector<CK_OBJECT_HANDLE> find(module& p11, CK_SESSION_HANDLE s, entries e) {
    std::vector<CK_OBJECT_HANDLE> all;
    expect_rv(p11->C_FindObjectsInit(s, e.data(), e.size()), CKR_OK, "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> got(64);
    CK_ULONG n = 0;
    while (p11->C_FindObjects(s, got.data(), got.size(), &n) == CKR_OK && n != 0)
        all.insert(all.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
    p11->C_FindObjectsFinal(s);
    return all;
}

std::string label_of(module& p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    std::vector<char> text(128);
    CK_ATTRIBUTE a{CKA_LABEL, text.data(), static_cast<CK_ULONG>(text.size())};
    if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {};
    return std::string(text.data(), a.ulValueLen);
}

// The private objects, made by a logged-in user: secret keys whose values would read out
// through a wrap, an HMAC key, an EC key pair and a data object; and one public data object.
void store_objects(module& p11) {
    std::string label = "access";
    label.resize(32, ' ');
    const CK_SLOT_ID slot = p11.slots().at(0);
    module::check(p11->C_InitToken(slot, utf8(const_cast<std::string&>(so_pin)), so_pin.size(),
                                   utf8(label)),
                  "C_InitToken");
    CK_SESSION_HANDLE h = open_rw(p11);
    std::string so = so_pin, user = user_pin;
    module::check(p11->C_Login(h, CKU_SO, utf8(so), so.size()), "C_Login(SO)");
    module::check(p11->C_InitPIN(h, utf8(user), user.size()), "C_InitPIN");
    module::check(p11->C_Logout(h), "C_Logout");
    module::check(p11->C_Login(h, CKU_USER, utf8(user), user.size()), "C_Login");

    auto create = [&](entries e, const char* what) {
        CK_OBJECT_HANDLE o = 0;
        module::check(p11->C_CreateObject(h, e.data(), e.size(), &o), what);
    };
    create(entries()
               .ulong_(CKA_CLASS, CKO_SECRET_KEY)
               .ulong_(CKA_KEY_TYPE, CKK_AES)
               .text(CKA_LABEL, "a-aes")
               .bytes(CKA_ID, {0xA1})
               .bytes(CKA_VALUE, std::vector<uint8_t>(16, 0xA5))
               .flag(CKA_TOKEN, true)
               .flag(CKA_PRIVATE, true)
               .flag(CKA_SENSITIVE, false)
               .flag(CKA_EXTRACTABLE, true)
               .flag(CKA_ENCRYPT, true)
               .flag(CKA_WRAP, true)
               .flag(CKA_DERIVE, true),
           "private AES key");
    create(entries()
               .ulong_(CKA_CLASS, CKO_SECRET_KEY)
               .ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
               .text(CKA_LABEL, "a-hmac")
               .bytes(CKA_ID, {0xA2})
               .bytes(CKA_VALUE, std::vector<uint8_t>(32, 0x5A))
               .flag(CKA_TOKEN, true)
               .flag(CKA_PRIVATE, true)
               .flag(CKA_SIGN, true)
               .flag(CKA_VERIFY, true),
           "private HMAC key");
    create(entries()
               .ulong_(CKA_CLASS, CKO_DATA)
               .text(CKA_LABEL, "a-data")
               .bytes(CKA_VALUE, {'s', 'e', 'c', 'r', 'e', 't'})
               .flag(CKA_TOKEN, true)
               .flag(CKA_PRIVATE, true),
           "private data object");
    create(entries()
               .ulong_(CKA_CLASS, CKO_DATA)
               .text(CKA_LABEL, "a-public")
               .bytes(CKA_VALUE, {'o', 'p', 'e', 'n'})
               .flag(CKA_TOKEN, true)
               .flag(CKA_PRIVATE, false),
           "public data object");
    entries pub, priv;
    pub.bytes(CKA_EC_PARAMS, p256).flag(CKA_TOKEN, true).flag(CKA_PRIVATE, false).flag(CKA_VERIFY,
                                                                                        true);
    priv.flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true).flag(CKA_SIGN, true).text(CKA_LABEL,
                                                                                 "a-ec");
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub_h = 0, priv_h = 0;
    module::check(p11->C_GenerateKeyPair(h, &gen, pub.data(), pub.size(), priv.data(), priv.size(),
                                         &pub_h, &priv_h),
                  "C_GenerateKeyPair");
    module::check(p11->C_Logout(h), "C_Logout");
    p11->C_CloseSession(h);
}

// One use of a guessed handle and the answer it must give.
struct use_row {
    const char* name;
    CK_RV expected;
    std::function<CK_RV(CK_OBJECT_HANDLE)> call;
};

// Every function that takes an object or a key, with the guessed handle in each place.
std::vector<use_row> uses(module& p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE own_key) {
    static std::vector<uint8_t> out(4096);
    static CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
    static CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    static CK_MECHANISM aes{CKM_AES_ECB, nullptr, 0};
    static CK_MECHANISM derive{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    static CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    auto length = std::make_shared<CK_ULONG>(0);
    CK_FUNCTION_LIST* f = &*p11;
    return {
        {"C_GetAttributeValue", CKR_OBJECT_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) {
             CK_ATTRIBUTE a{CKA_VALUE, out.data(), static_cast<CK_ULONG>(out.size())};
             return f->C_GetAttributeValue(s, h, &a, 1);
         }},
        {"C_GetObjectSize", CKR_OBJECT_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) { return f->C_GetObjectSize(s, h, length.get()); }},
        {"C_SetAttributeValue", CKR_OBJECT_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) {
             entries e;
             e.text(CKA_LABEL, "taken");
             return f->C_SetAttributeValue(s, h, e.data(), e.size());
         }},
        {"C_CopyObject", CKR_OBJECT_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) {
             entries e;
             e.flag(CKA_PRIVATE, false).flag(CKA_TOKEN, false);
             CK_OBJECT_HANDLE copy = 0;
             return f->C_CopyObject(s, h, e.data(), e.size(), &copy);
         }},
        {"C_SignInit (HMAC)", CKR_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) { return f->C_SignInit(s, &hmac, h); }},
        {"C_SignInit (ECDSA)", CKR_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) { return f->C_SignInit(s, &ecdsa, h); }},
        {"C_VerifyInit (HMAC)", CKR_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) { return f->C_VerifyInit(s, &hmac, h); }},
        {"C_EncryptInit", CKR_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) { return f->C_EncryptInit(s, &aes, h); }},
        {"C_DecryptInit", CKR_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) { return f->C_DecryptInit(s, &aes, h); }},
        {"C_WrapKey (the key wrapped)", CKR_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) {
             *length = out.size();
             return f->C_WrapKey(s, &aes, own_key, h, out.data(), length.get());
         }},
        {"C_WrapKey (the wrapping key)", CKR_WRAPPING_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) {
             *length = out.size();
             return f->C_WrapKey(s, &aes, h, own_key, out.data(), length.get());
         }},
        {"C_UnwrapKey", CKR_UNWRAPPING_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) {
             std::vector<uint8_t> wrapped(16, 0x11);
             entries e;
             e.ulong_(CKA_CLASS, CKO_SECRET_KEY).ulong_(CKA_KEY_TYPE, CKK_AES).flag(CKA_PRIVATE,
                                                                                   false);
             CK_OBJECT_HANDLE key = 0;
             return f->C_UnwrapKey(s, &aes, h, wrapped.data(), wrapped.size(), e.data(), e.size(),
                                   &key);
         }},
        {"C_DeriveKey", CKR_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) {
             entries e;
             e.ulong_(CKA_CLASS, CKO_SECRET_KEY)
                 .ulong_(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
                 .flag(CKA_PRIVATE, false)
                 .flag(CKA_SENSITIVE, false)
                 .flag(CKA_EXTRACTABLE, true);
             CK_OBJECT_HANDLE key = 0;
             return f->C_DeriveKey(s, &derive, h, e.data(), e.size(), &key);
         }},
        {"C_DigestKey", CKR_KEY_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) {
             if (CK_RV rv = f->C_DigestInit(s, &sha256); rv != CKR_OK) return rv;
             const CK_RV rv = f->C_DigestKey(s, h);
             *length = out.size();
             f->C_DigestFinal(s, out.data(), length.get());
             return rv;
         }},
        // Last: a fault here would take the other process's object away.
        {"C_DestroyObject", CKR_OBJECT_HANDLE_INVALID,
         [=](CK_OBJECT_HANDLE h) { return f->C_DestroyObject(s, h); }},
    };
}

// A process that never logged in: everything it finds is public, and every other handle up to
// past its own newest object is invalid in every use.
void guess_handles(module& p11, const std::string& when) {
    const CK_SESSION_HANDLE s = open_rw(p11);
    const std::vector<CK_OBJECT_HANDLE> seen = find(p11, s, entries());
    bool public_seen = false;
    for (CK_OBJECT_HANDLE h : seen) {
        std::vector<uint8_t> flag(1, 0xEE);
        CK_ATTRIBUTE a{CKA_PRIVATE, flag.data(), 1};
        expect_rv(p11->C_GetAttributeValue(s, h, &a, 1), CKR_OK, when + ": CKA_PRIVATE of a found object");
        expect(flag[0] == CK_FALSE, when + ": a search found a private object");
        const std::string label = label_of(p11, s, h);
        expect(std::find(private_labels.begin(), private_labels.end(), label) ==
                   private_labels.end(),
               when + ": a search found " + label);
        public_seen = public_seen || label == "a-public";
    }
    expect(public_seen, when + ": the public data object is not found");

    // The process's own public session key: a wrap with it would read out the other's key.
    entries own;
    own.ulong_(CKA_CLASS, CKO_SECRET_KEY)
        .ulong_(CKA_KEY_TYPE, CKK_AES)
        .bytes(CKA_VALUE, std::vector<uint8_t>(16, 0x33))
        .flag(CKA_PRIVATE, false)
        .flag(CKA_EXTRACTABLE, true)
        .flag(CKA_WRAP, true)
        .flag(CKA_UNWRAP, true)
        .flag(CKA_ENCRYPT, true)
        .flag(CKA_DECRYPT, true);
    CK_OBJECT_HANDLE own_key = 0;
    module::check(p11->C_CreateObject(s, own.data(), own.size(), &own_key), "own session key");

    const std::vector<use_row> table = uses(p11, s, own_key);
    int guessed = 0;
    for (CK_OBJECT_HANDLE h = 1; h < own_key + 32; ++h) {
        if (h == own_key || std::find(seen.begin(), seen.end(), h) != seen.end()) continue;
        ++guessed;
        for (const use_row& row : table) {
            expect_rv(row.call(h), row.expected,
                      when + ": " + row.name + " of guessed handle " + std::to_string(h));
        }
    }
    expect(guessed > 0, when + ": no handle guessed");
    p11->C_CloseSession(s);
}

// This process's own login brings the private objects in; its log out takes them away and
// ends an operation running on one of them.
void own_login(module& p11) {
    const CK_SESSION_HANDLE s = open_rw(p11);
    std::string user = user_pin;
    module::check(p11->C_Login(s, CKU_USER, utf8(user), user.size()), "C_Login");
    std::vector<CK_OBJECT_HANDLE> hmac = find(p11, s, entries().text(CKA_LABEL, "a-hmac"));
    expect(hmac.size() == 1, "the private HMAC key is not found after login");
    for (const std::string& label : private_labels)
        expect(find(p11, s, entries().text(CKA_LABEL, label)).size() == 1,
               label + " is not found after login");
    if (hmac.size() != 1) return;
    CK_MECHANISM mechanism{CKM_SHA256_HMAC, nullptr, 0};
    std::vector<uint8_t> data(40, 0x61), mac(64);
    expect_rv(p11->C_SignInit(s, &mechanism, hmac[0]), CKR_OK, "C_SignInit after login");
    expect_rv(p11->C_SignUpdate(s, data.data(), data.size()), CKR_OK, "C_SignUpdate");
    module::check(p11->C_Logout(s), "C_Logout");
    expect_rv(p11->C_SignUpdate(s, data.data(), data.size()), CKR_OPERATION_NOT_INITIALIZED,
              "C_SignUpdate with a key gone at log out");
    CK_ULONG mac_len = mac.size();
    expect_rv(p11->C_SignFinal(s, mac.data(), &mac_len), CKR_OPERATION_NOT_INITIALIZED,
              "C_SignFinal with a key gone at log out");
    CK_ULONG size = 0;
    expect_rv(p11->C_GetObjectSize(s, hmac[0], &size), CKR_OBJECT_HANDLE_INVALID,
              "the HMAC key's handle after log out");
    p11->C_CloseSession(s);
}

// Another process: logs the user in, says so through `ready`, and stays until its input ends.
int hold_login(const char* path, const char* ready) {
    module p11(path);
    module::check(p11->C_Initialize(nullptr), "C_Initialize");
    const CK_SESSION_HANDLE h = open_rw(p11);
    std::string user = user_pin;
    module::check(p11->C_Login(h, CKU_USER, utf8(user), user.size()), "C_Login");
    // Its own sessions see the private objects.
    expect(find(p11, h, entries().text(CKA_LABEL, "a-aes")).size() == 1,
           "the holder does not see its private key");
    if (!report_ready_and_stay(ready, failures == 0)) return 1;
    p11->C_Finalize(nullptr);
    return failures == 0 ? 0 : 1;
}

// Runs `guess` while another process holds the user's login.
void while_other_logged_in(const char* path, const std::function<void()>& guess) {
    with_other_process({"access_probe", path, "hold"}, guess);
}

}  // namespace

int main(int argc, char** argv) {
    halvesta::pkcs11::probe::probe_name = "access probe";
    try {
        if (argc == 4 && std::string(argv[2]) == "hold") return hold_login(argv[1], argv[3]);
        if (argc == 3 && std::string(argv[2]) == "store") {
            module p11(argv[1]);
            module::check(p11->C_Initialize(nullptr), "C_Initialize");
            store_objects(p11);
            p11->C_Finalize(nullptr);
            return 0;
        }
        if (argc == 3 && std::string(argv[2]) == "guess") {
            module p11(argv[1]);
            module::check(p11->C_Initialize(nullptr), "C_Initialize");
            guess_handles(p11, "nobody logged in");
            p11->C_Finalize(nullptr);
            return failures == 0 ? 0 : 1;
        }
        if (argc != 2) {
            std::fprintf(stderr, "usage: access_probe MODULE\n");
            return 2;
        }
        const char* path = argv[1];
        // Each step in a process of its own, as separate applications run.
        auto run = [&](const char* step) {
            expect(halvesta::pkcs11::probe::run_self({"access_probe", path, step}) == 0,
                   std::string("step ") + step + " failed");
        };
        run("store");
        {
            module p11(path);
            module::check(p11->C_Initialize(nullptr), "C_Initialize");
            while_other_logged_in(path, [&] { guess_handles(p11, "another process logged in"); });
            p11->C_Finalize(nullptr);
        }
        run("guess");
        module p11(path);
        module::check(p11->C_Initialize(nullptr), "C_Initialize");
        own_login(p11);
        p11->C_Finalize(nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "access probe: %s\n", e.what());
        return 1;
    }
    return halvesta::pkcs11::probe::finish();
}
