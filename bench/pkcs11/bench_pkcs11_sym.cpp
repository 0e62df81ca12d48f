// Host-side symmetric work through the module, side by side with SoftHSM2 in the same run:
// C_DigestInit + C_Digest (SHA-256), C_EncryptInit + C_Encrypt (AES-256-CBC) and C_SignInit +
// C_Sign (HMAC-SHA256) on 16 KiB and 1 MiB inputs; and the token's own cipher (AES-256-CBC
// with a key imported into the token, 1024-byte pieces through pcscd). Run under tools/vtoken
// (bench/run).
#include "bench/pkcs11/bench_tokens.h"
#include "bench/pkcs11/pcsc_counter.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace bench = halvesta::bench;
using bench::bytes;
using halvesta::pkcs11::client::module;

// A token with the handles created in its session; a handle of 0 means the key was not created.
// token_cipher stays 0 for SoftHSM2.
struct keyed : bench::token {
    CK_OBJECT_HANDLE aes = 0, mac = 0, token_cipher = 0;
};

// Creates a 32-byte session key (CKA_TOKEN false) allowed for encrypt, decrypt, sign and verify.
// rv is both input and output: if an earlier call already failed, creation is skipped and 0 is
// returned, so a chain of calls keeps the first error.
CK_OBJECT_HANDLE session_key(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE s, CK_KEY_TYPE type,
                             CK_RV& rv) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // With CKK_AES, 32 bytes make an AES-256 key.
    bytes value(32, 0x5C);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},     {CKA_VALUE, value.data(), value.size()},
                        {CKA_ENCRYPT, &yes, sizeof yes}, {CKA_DECRYPT, &yes, sizeof yes},
                        {CKA_SIGN, &yes, sizeof yes},    {CKA_VERIFY, &yes, sizeof yes}};
    CK_OBJECT_HANDLE h = 0;
    if (rv == CKR_OK) rv = f.C_CreateObject(s, t, std::size(t), &h);
    return h;
}

// AES-256 and HMAC keys (session objects) in a logged-in session.
void prepare(keyed& k, bool token_cipher) {
    // The lambda's rv is handed back to prepare_user_session, so a failed key creation reaches it.
    bench::prepare_user_session(k, [&] {
        CK_RV rv = CKR_OK;
        k.aes = session_key(k.f(), k.session, CKK_AES, rv);
        k.mac = session_key(k.f(), k.session, CKK_GENERIC_SECRET, rv);
        // A generic secret given to AES goes to the token's cipher (our module only).
        if (token_cipher) k.token_cipher = k.mac;
        return rv;
    });
}

keyed& ours() {
    // Built once per process, on the first benchmark that asks for it.
    static keyed made = [] {
        keyed k;
        bench::open_ours(k);
        prepare(k, true);
        return k;
    }();
    return made;
}

keyed& softhsm() {
    static keyed made = [] {
        keyed k;
        bench::open_softhsm(k, "sym-");
        prepare(k, false);
        return k;
    }();
    return made;
}

enum class op { digest, encrypt, hmac, token_encrypt };

// One body serves every operation; state.range(0) is the input size taken from Arg.
void run(benchmark::State& state, keyed& k, op what) {
    if (bench::skipped(state, k)) return;
    CK_FUNCTION_LIST& f = k.f();
    const auto n = static_cast<std::size_t>(state.range(0));
    // out has room for any result: n bytes of unpadded CBC ciphertext, or a 32-byte digest or MAC.
    // Both sizes used are multiples of 16, as unpadded CBC requires.
    bytes in(n, 0x3A), out(n + 64), iv(16, 0x01);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_MECHANISM cbc{CKM_AES_CBC, iv.data(), iv.size()};
    CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
    halvesta::bench::reset_counted();
    // The counter lives until the function returns, so it covers the whole loop.
    const halvesta::bench::count_pcsc counting;
    for (auto _ : state) {
        // Reset each iteration because each call overwrites len with the output length.
        CK_ULONG len = out.size();
        CK_RV rv = CKR_OK;
        switch (what) {
            case op::digest:
                rv = f.C_DigestInit(k.session, &sha);
                if (rv == CKR_OK) rv = f.C_Digest(k.session, in.data(), n, out.data(), &len);
                break;
            case op::encrypt:
            case op::token_encrypt:
                // Only our module registers a token_encrypt benchmark, so the 0 handle SoftHSM2
                // keeps is never used here.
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
    // For example, 100 iterations at 1 MiB report 100 MiB, which the library turns into a byte
    // rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
    bench::report_apdus(state);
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

// Two inputs, 16384 bytes and 1048576 bytes, timed in wall time so the work done in pcscd and on
// the token is counted.
#define SIZES Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime()
BENCHMARK(BM_DigestSha256_Halvesta)->SIZES;
BENCHMARK(BM_DigestSha256_SoftHSM2)->SIZES;
BENCHMARK(BM_EncryptAes256Cbc_Halvesta)->SIZES;
BENCHMARK(BM_EncryptAes256Cbc_SoftHSM2)->SIZES;
BENCHMARK(BM_SignHmacSha256_Halvesta)->SIZES;
BENCHMARK(BM_SignHmacSha256_SoftHSM2)->SIZES;
// The token-cipher benchmark runs for at least 2 s at each size.
BENCHMARK(BM_TokenCipherAes256Cbc_Halvesta)->SIZES->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
