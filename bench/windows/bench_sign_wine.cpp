// RSA-2048 C_Sign through halvesta_pkcs11.dll under Wine, reaching the token through the
// WinSCard bridge and pcscd: C_SignInit + C_Sign with CKM_SHA256_RSA_PKCS over 100 bytes, as
// bench_pkcs11_rsa does for the Linux module (bench/windows/sign-vs-linux runs both).
//   bench_sign_wine.exe MODULE.dll [benchmark options]
#include "pkcs11/cryptoki.h"

#include <windows.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* module_path = "halvesta_pkcs11.dll";

void need(CK_RV rv, const char* what) {
    if (rv == CKR_OK) return;
    std::fprintf(stderr, "%s failed: rv 0x%lx\n", what, static_cast<unsigned long>(rv));
    std::exit(1);
}

struct signer {
    CK_FUNCTION_LIST* p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
};

// A freshly initialised token with a user session and an RSA-2048 pair made on it.
signer& prepared() {
    static signer s = [] {
        signer made;
        HMODULE module = LoadLibraryA(module_path);
        if (module == nullptr) need(CKR_GENERAL_ERROR, "LoadLibrary");
        auto get_list = reinterpret_cast<CK_C_GetFunctionList>(
            reinterpret_cast<void*>(GetProcAddress(module, "C_GetFunctionList")));
        if (get_list == nullptr) need(CKR_GENERAL_ERROR, "C_GetFunctionList");
        need(get_list(&made.p11), "C_GetFunctionList");
        CK_FUNCTION_LIST* f = made.p11;
        need(f->C_Initialize(nullptr), "C_Initialize");
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        need(f->C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
        std::string so = "bench-so-pin", user = "bench-user-pin", label(32, ' ');
        auto* so_pin = reinterpret_cast<CK_UTF8CHAR_PTR>(so.data());
        auto* user_pin = reinterpret_cast<CK_UTF8CHAR_PTR>(user.data());
        need(f->C_InitToken(slot, so_pin, ck_ulong(so.size()),
                            reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
             "C_InitToken");
        need(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &made.session),
             "C_OpenSession");
        need(f->C_Login(made.session, CKU_SO, so_pin, ck_ulong(so.size())), "C_Login (SO)");
        need(f->C_InitPIN(made.session, user_pin, ck_ulong(user.size())), "C_InitPIN");
        need(f->C_Logout(made.session), "C_Logout");
        need(f->C_Login(made.session, CKU_USER, user_pin, ck_ulong(user.size())), "C_Login");
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        CK_ATTRIBUTE pub_t[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0;
        need(f->C_GenerateKeyPair(made.session, &gen, pub_t, 3, priv_t, 3, &pub, &made.key),
             "C_GenerateKeyPair");
        return made;
    }();
    return s;
}

void BM_Rsa2048Sign_HalvestaWindows(benchmark::State& state) {
    signer& s = prepared();
    std::vector<CK_BYTE> data(100, 0x5A);
    std::vector<CK_BYTE> sig(256);
    for (auto _ : state) {
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_ULONG length = ck_ulong(sig.size());
        if (s.p11->C_SignInit(s.session, &mech, s.key) != CKR_OK ||
            s.p11->C_Sign(s.session, data.data(), ck_ulong(data.size()), sig.data(), &length) !=
                CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
}
BENCHMARK(BM_Rsa2048Sign_HalvestaWindows)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        module_path = argv[1];
        --argc;
        ++argv;
        argv[0] = argv[-1];
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Finalised before exit: a module still initialised when a Windows process ends keeps it
    // from ending (docs/windows.md, "Not done yet").
    if (signer& s = prepared(); s.p11 != nullptr) s.p11->C_Finalize(nullptr);
    return 0;
}
