// Host-side symmetric work through the module, side by side with SoftHSM2 in the same run:
// C_DigestInit + C_Digest (SHA-256), C_EncryptInit + C_Encrypt (AES-256-CBC) and C_SignInit +
// C_Sign (HMAC-SHA256) on 16 KiB and 1 MiB inputs; and the token's own cipher (AES-256-CBC
// with a key imported into the token, 1024-byte pieces through pcscd). Run under tools/vtoken
// (bench/run).
#include "bench/pkcs11/module_path.h"
#include "bench/pkcs11/pcsc_counter.h"
#include "tests/pkcs11/p11_client.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;
using bytes = std::vector<uint8_t>;

const std::string so_pin = "bench-so-pin";
const std::string user_pin = "bench-user-1";

struct keyed {
    std::unique_ptr<module> lib;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE aes = 0, mac = 0, token_cipher = 0;
    std::string failure;
};

CK_OBJECT_HANDLE session_key(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s, CK_KEY_TYPE type,
                             CK_RV& rv) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    bytes value(32, 0x5C);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},     {CKA_VALUE, value.data(), value.size()},
                        {CKA_ENCRYPT, &yes, sizeof yes}, {CKA_DECRYPT, &yes, sizeof yes},
                        {CKA_SIGN, &yes, sizeof yes},    {CKA_VERIFY, &yes, sizeof yes}};
    CK_OBJECT_HANDLE h = 0;
    if (rv == CKR_OK) rv = f.C_CreateObject(s, t, std::size(t), &h);
    return h;
}

// A logged-in session with an AES-256 key and an HMAC key (session objects).
CK_RV prepare(keyed& k, CK_SLOT_ID slot, bool token_cipher) {
    CK_FUNCTION_LIST& f = **k.lib;
    std::string pin = user_pin;
    CK_RV rv =
        f.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &k.session);
    if (rv == CKR_OK) rv = f.C_Login(k.session, CKU_USER, utf8(pin), pin.size());
    k.aes = session_key(f, k.session, CKK_AES, rv);
    k.mac = session_key(f, k.session, CKK_GENERIC_SECRET, rv);
    // A generic secret given to AES goes to the token's cipher (our module only).
    if (token_cipher) k.token_cipher = k.mac;
    return rv;
}

keyed& ours() {
    static keyed made = [] {
        keyed k;
        halvesta::bench::trace_from_environment();
        k.lib = std::make_unique<module>(halvesta::bench::module_path());
        CK_FUNCTION_LIST& f = **k.lib;
        std::vector<CK_SLOT_ID> slots;
        if (f.C_Initialize(nullptr) != CKR_OK || (slots = k.lib->slots()).empty()) {
            k.failure = "no token: run under tools/vtoken";
            return k;
        }
        std::string so = so_pin, pin = user_pin, label(32, ' ');
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = f.C_InitToken(slots[0], utf8(so), so.size(), utf8(label));
        if (rv == CKR_OK)
            rv = f.C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &h);
        if (rv == CKR_OK) rv = f.C_Login(h, CKU_SO, utf8(so), so.size());
        if (rv == CKR_OK) rv = f.C_InitPIN(h, utf8(pin), pin.size());
        f.C_CloseSession(h);
        if (rv == CKR_OK) rv = prepare(k, slots[0], true);
        if (rv != CKR_OK) k.failure = "preparing the token: rv 0x" + module::hex(rv);
        return k;
    }();
    return made;
}

keyed& softhsm() {
    static keyed made = [] {
        keyed k;
        namespace fs = std::filesystem;
        const fs::path dir =
            fs::temp_directory_path() / ("bench-sym-softhsm-" + std::to_string(getpid()));
        fs::create_directories(dir / "tokens");
        std::ofstream(dir / "softhsm2.conf")
            << "directories.tokendir = " << (dir / "tokens").string()
            << "\nobjectstore.backend = file\n";
        setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
        const std::string init = "softhsm2-util --init-token --free --label bench --so-pin " +
                                 so_pin + " --pin " + user_pin + " >/dev/null";
        if (std::system(init.c_str()) != 0) {
            k.failure = "softhsm2-util failed";
            return k;
        }
        k.lib = std::make_unique<module>("/usr/lib/softhsm/libsofthsm2.so");
        if ((*k.lib)->C_Initialize(nullptr) != CKR_OK) {
            k.failure = "SoftHSM2 C_Initialize failed";
            return k;
        }
        if (CK_RV rv = prepare(k, k.lib->slots().at(0), false); rv != CKR_OK)
            k.failure = "preparing SoftHSM2: rv 0x" + module::hex(rv);
        return k;
    }();
    return made;
}

enum class op { digest, encrypt, hmac, token_encrypt };

void run(benchmark::State& state, keyed& k, op what) {
    if (!k.failure.empty()) {
        state.SkipWithError(k.failure.c_str());
        return;
    }
    CK_FUNCTION_LIST& f = **k.lib;
    const auto n = static_cast<std::size_t>(state.range(0));
    bytes in(n, 0x3A), out(n + 64), iv(16, 0x01);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_MECHANISM cbc{CKM_AES_CBC, iv.data(), iv.size()};
    CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
    halvesta::bench::reset_counted();
    const halvesta::bench::count_pcsc counting;
    for (auto _ : state) {
        CK_ULONG len = out.size();
        CK_RV rv = CKR_OK;
        switch (what) {
            case op::digest:
                rv = f.C_DigestInit(k.session, &sha);
                if (rv == CKR_OK) rv = f.C_Digest(k.session, in.data(), n, out.data(), &len);
                break;
            case op::encrypt:
            case op::token_encrypt:
                rv = f.C_EncryptInit(k.session, &cbc, what == op::encrypt ? k.aes : k.token_cipher);
                if (rv == CKR_OK) rv = f.C_Encrypt(k.session, in.data(), n, out.data(), &len);
                break;
            case op::hmac:
                rv = f.C_SignInit(k.session, &hmac, k.mac);
                if (rv == CKR_OK) rv = f.C_Sign(k.session, in.data(), n, out.data(), &len);
                break;
        }
        if (rv != CKR_OK) {
            state.SkipWithError(("rv 0x" + module::hex(rv)).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
    const halvesta::bench::pcsc_counts c = halvesta::bench::counted();
    state.counters["apdus"] =
        benchmark::Counter(static_cast<double>(c.apdus), benchmark::Counter::kAvgIterations);
}

void BM_DigestSha256_Halvesta(benchmark::State& s) {
    run(s, ours(), op::digest);
}
void BM_DigestSha256_SoftHSM2(benchmark::State& s) {
    run(s, softhsm(), op::digest);
}
void BM_EncryptAes256Cbc_Halvesta(benchmark::State& s) {
    run(s, ours(), op::encrypt);
}
void BM_EncryptAes256Cbc_SoftHSM2(benchmark::State& s) {
    run(s, softhsm(), op::encrypt);
}
void BM_SignHmacSha256_Halvesta(benchmark::State& s) {
    run(s, ours(), op::hmac);
}
void BM_SignHmacSha256_SoftHSM2(benchmark::State& s) {
    run(s, softhsm(), op::hmac);
}
void BM_TokenCipherAes256Cbc_Halvesta(benchmark::State& s) {
    run(s, ours(), op::token_encrypt);
}

#define SIZES Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime()
BENCHMARK(BM_DigestSha256_Halvesta)->SIZES;
BENCHMARK(BM_DigestSha256_SoftHSM2)->SIZES;
BENCHMARK(BM_EncryptAes256Cbc_Halvesta)->SIZES;
BENCHMARK(BM_EncryptAes256Cbc_SoftHSM2)->SIZES;
BENCHMARK(BM_SignHmacSha256_Halvesta)->SIZES;
BENCHMARK(BM_SignHmacSha256_SoftHSM2)->SIZES;
BENCHMARK(BM_TokenCipherAes256Cbc_Halvesta)->SIZES->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
