// The module loaded as an application loads it, on the first virtual token. A factory token is
// initialised once (SO PIN, user PIN) before the measurements. Each benchmark reports the
// APDUs and PC/SC calls of its measured calls per iteration; HALVESTA_BENCH_TRACE=1 prints
// every one with its time, and the time of each PKCS#11 call.
#include "bench/pkcs11/module_path.h"
#include "bench/pkcs11/pcsc_counter.h"
#include "tests/pkcs11/p11_client.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using halvesta::pkcs11::client::module;
using halvesta::pkcs11::client::utf8;

std::string user_pin = "bench-user-1";

module& p11() {
    static module loaded(halvesta::bench::module_path());
    return loaded;
}

// Initialises the token unless its user PIN is set already. False without a token.
bool prepare() {
    static const bool ready = [] {
        if (p11()->C_Initialize(nullptr) != CKR_OK) return false;
        const std::vector<CK_SLOT_ID> slots = p11().slots();
        bool ok = !slots.empty();
        CK_TOKEN_INFO info{};
        if (ok && p11()->C_GetTokenInfo(slots[0], &info) == CKR_OK &&
            (info.flags & CKF_USER_PIN_INITIALIZED) == 0) {
            std::string so_pin = "bench-so-pin";
            std::string label(32, ' ');
            CK_SESSION_HANDLE h = 0;
            ok = p11()->C_InitToken(slots[0], utf8(so_pin), so_pin.size(), utf8(label)) == CKR_OK &&
                 p11()->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                      nullptr, &h) == CKR_OK &&
                 p11()->C_Login(h, CKU_SO, utf8(so_pin), so_pin.size()) == CKR_OK &&
                 p11()->C_InitPIN(h, utf8(user_pin), user_pin.size()) == CKR_OK;
        }
        p11()->C_Finalize(nullptr);
        return ok;
    }();
    return ready;
}

using halvesta::bench::count_pcsc;
using halvesta::bench::counted;
using halvesta::bench::reset_counted;
using halvesta::bench::trace_mark;

// The PC/SC work of the measured calls, per iteration: "apdus" sent and "pcsc_calls" made
// (each a round trip to pcscd; the APDUs among them).
void report_counts(benchmark::State& state) {
    const halvesta::bench::pcsc_counts c = counted();
    state.counters["apdus"] =
        benchmark::Counter(static_cast<double>(c.apdus), benchmark::Counter::kAvgIterations);
    state.counters["pcsc_calls"] =
        benchmark::Counter(static_cast<double>(c.calls), benchmark::Counter::kAvgIterations);
}

// Timed: C_Initialize (which finds the token), C_GetSlotList, C_OpenSession, C_Login. The
// C_Finalize that ends each round is not timed or counted.
void BM_InitializeToLogin(benchmark::State& state) {
    if (!prepare()) {
        state.SkipWithError("no token: run under tools/vtoken");
        return;
    }
    halvesta::bench::trace_from_environment();
    reset_counted();
    for (auto _ : state) {
        std::optional<count_pcsc> counting;
        counting.emplace();
        const auto start = std::chrono::steady_clock::now();
        trace_mark("", true);
        CK_RV rv = p11()->C_Initialize(nullptr);
        trace_mark("C_Initialize");
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        if (rv == CKR_OK) rv = p11()->C_GetSlotList(CK_TRUE, &slot, &count);
        trace_mark("C_GetSlotList");
        CK_SESSION_HANDLE h = 0;
        if (rv == CKR_OK) {
            rv = p11()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &h);
        }
        trace_mark("C_OpenSession");
        if (rv == CKR_OK) rv = p11()->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size());
        trace_mark("C_Login");
        const auto end = std::chrono::steady_clock::now();
        counting.reset();
        p11()->C_Finalize(nullptr);
        if (rv != CKR_OK) {
            state.SkipWithError(("rv 0x" + module::hex(rv)).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    report_counts(state);
}
BENCHMARK(BM_InitializeToLogin)->UseManualTime()->Unit(benchmark::kMillisecond);

// Timed: C_Finalize of a library with a logged-in session and its slot monitor running (it
// logs out, closes the session and the token, and ends the monitor). The C_Initialize to
// C_Login before it is not timed.
void BM_Finalize(benchmark::State& state) {
    if (!prepare()) {
        state.SkipWithError("no token: run under tools/vtoken");
        return;
    }
    for (auto _ : state) {
        CK_RV rv = p11()->C_Initialize(nullptr);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        CK_SESSION_HANDLE h = 0;
        if (rv == CKR_OK) rv = p11()->C_GetSlotList(CK_TRUE, &slot, &count);
        if (rv == CKR_OK)
            rv = p11()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
        if (rv == CKR_OK) rv = p11()->C_Login(h, CKU_USER, utf8(user_pin), user_pin.size());
        const auto start = std::chrono::steady_clock::now();
        const CK_RV finalized = p11()->C_Finalize(nullptr);
        const auto end = std::chrono::steady_clock::now();
        if (rv == CKR_OK) rv = finalized;
        if (rv != CKR_OK) {
            state.SkipWithError(("rv 0x" + module::hex(rv)).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_Finalize)->UseManualTime()->Unit(benchmark::kMillisecond);

// C_GetTokenInfo once the token information is valid: the liveness probe and the label read
// remain.
void BM_GetTokenInfoCached(benchmark::State& state) {
    if (!prepare() || p11()->C_Initialize(nullptr) != CKR_OK) {
        state.SkipWithError("no token: run under tools/vtoken");
        return;
    }
    const CK_SLOT_ID slot = p11().slots().at(0);
    CK_TOKEN_INFO info{};
    p11()->C_GetTokenInfo(slot, &info);
    reset_counted();
    {
        const count_pcsc counting;
        for (auto _ : state) {
            if (p11()->C_GetTokenInfo(slot, &info) != CKR_OK) {
                state.SkipWithError("C_GetTokenInfo failed");
                break;
            }
            benchmark::DoNotOptimize(info);
        }
    }
    report_counts(state);
    p11()->C_Finalize(nullptr);
}
BENCHMARK(BM_GetTokenInfoCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
