// A program that leaves C_Finalize to an exit handler, as OpenSSL's cleanup does for the
// PKCS#11 modules its providers loaded: the handler is registered before the module is loaded,
// so it runs after the module's own exit-time work. The module initialises, formats the token
// when asked, logs in, signs with a P-256 key it generates, and main returns without
// C_Finalize. The handler's C_Finalize must answer CKR_OK or CKR_CRYPTOKI_NOT_INITIALIZED and
// return (the test runs this under a timeout, and the ASan build checks the rest).
//   exit_finalize_probe MODULE CASE [--format]
// CASE: openssl-first  OpenSSL initialised before the handler is registered (its cleanup runs
//                      after the handler, as in an OpenSSL program)
//       handler-first  the handler registered before anything else
//       finalized      main finalizes itself; the handler's second C_Finalize finds nothing
//       open-session   as handler-first, with the session still open and logged in at exit
#include "tests/pkcs11/probe.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace halvesta::pkcs11::client;

namespace {

CK_FUNCTION_LIST* functions = nullptr;
std::chrono::steady_clock::time_point main_returned;

void finalize_at_exit() {
    if (functions == nullptr) return;
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = functions->C_Finalize(nullptr);
    const auto end = std::chrono::steady_clock::now();
    using us = std::chrono::microseconds;
    std::fprintf(stderr, "exit handler: C_Finalize rv 0x%lx in %lld us (%lld us after main)\n",
                 rv, static_cast<long long>(std::chrono::duration_cast<us>(end - start).count()),
                 static_cast<long long>(
                     std::chrono::duration_cast<us>(end - main_returned).count()));
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(3);
}

std::string so_pin = "exit-so-pin-1";
std::string user_pin = "exit-user-1";

CK_RV prepare_token(CK_FUNCTION_LIST& f, CK_SLOT_ID slot) {
    return halvesta::pkcs11::probe::initialise_token(f, slot, so_pin, user_pin, "");
}

// Logs in, generates a P-256 pair on the token, signs with it and destroys it; the session
// stays open and logged in.
CK_RV sign_once(CK_FUNCTION_LIST& f, CK_SLOT_ID slot, CK_SESSION_HANDLE& h) {
    CK_RV rv = f.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    if (rv == CKR_OK) rv = f.C_Login(h, CKU_USER, utf8(user_pin), user_pin.size());
    CK_BYTE params[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub_t[] = {{CKA_EC_PARAMS, params, sizeof params},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    if (rv == CKR_OK) rv = f.C_GenerateKeyPair(h, &gen, pub_t, 3, priv_t, 3, &pub, &priv);
    CK_MECHANISM sign{CKM_ECDSA_SHA256, nullptr, 0};
    CK_BYTE data[32] = {1, 2, 3}, signature[128];
    CK_ULONG length = sizeof signature;
    if (rv == CKR_OK) rv = f.C_SignInit(h, &sign, priv);
    if (rv == CKR_OK) rv = f.C_Sign(h, data, sizeof data, signature, &length);
    if (rv == CKR_OK && length != 64) rv = CKR_GENERAL_ERROR;
    if (priv != 0) f.C_DestroyObject(h, priv);
    if (pub != 0) f.C_DestroyObject(h, pub);
    return rv;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODULE CASE [--format]\n", argv[0]);
        return 2;
    }
    const std::string which = argv[2];
    const bool format = argc > 3 && std::strcmp(argv[3], "--format") == 0;
    if (which == "openssl-first") OPENSSL_init_crypto(0, nullptr);
    std::atexit(finalize_at_exit);
    try {
        module m(argv[1]);
        functions = &*m;
        CK_FUNCTION_LIST& f = *m;
        module::check(f.C_Initialize(nullptr), "C_Initialize");
        const std::vector<CK_SLOT_ID> slots = m.slots();
        if (slots.empty()) throw std::runtime_error("no token");
        if (format) module::check(prepare_token(f, slots.front()), "preparing the token");
        CK_SESSION_HANDLE h = 0;
        module::check(sign_once(f, slots.front(), h), "signing");
        if (which == "finalized") module::check(f.C_Finalize(nullptr), "C_Finalize");
        else if (which != "open-session") f.C_CloseSession(h);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAIL: %s\n", e.what());
        return 1;
    }
    main_returned = std::chrono::steady_clock::now();
    return 0;
}
