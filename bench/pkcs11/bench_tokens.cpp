/*
 * Sets up the token the pkcs11 benchmarks measure and runs their timed loops. open_ours or
 * open_softhsm fills a token and records any set-up failure as text in t.failure instead of
 * throwing. prepare_user_session then logs the user in and runs the benchmark's own key set-up.
 * Every loop starts with skipped, so one failure turns each benchmark on that token into a skip
 * that carries the message. The sign and verify loops zero the PC/SC counts and switch counting on
 * only around the timed loop, so the counters report per-iteration figures.
 */
#include "bench/pkcs11/bench_tokens.h"

#include "bench/pkcs11/module_path.h"
#include "bench/pkcs11/pcsc_counter.h"
#include "tests/token/pcsc_link.h"
#include "tests/token/token_host.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace halvesta::bench {

using pkcs11::client::module;
using pkcs11::client::utf8;

// Both set-ups use the same PINs, so open_user_session can log the user in on either token.
const std::string so_pin = "bench-so-pin";
const std::string user_pin = "bench-user-1";

void open_ours(token& t) {
    // Reads HALVESTA_BENCH_TRACE before the module starts talking to PC/SC; calls are still
    // printed only while a count_pcsc scope lives.
    trace_from_environment();
    t.name = "the token";
    t.lib = std::make_unique<module>(module_path());
    CK_FUNCTION_LIST& f = t.f();
    std::vector<CK_SLOT_ID> slots;
    // The slot list is fetched only after C_Initialize succeeds. An empty list is recorded like a
    // failed initialise, and slot and session stay 0.
    if (f.C_Initialize(nullptr) != CKR_OK || (slots = t.lib->slots()).empty()) {
        t.failure = "no token: run under tools/vtoken";
        return;
    }
    t.slot = slots[0];
    // PKCS#11 takes the token label as 32 blank-padded bytes with no length, so the label is 32
    // spaces.
    std::string so = so_pin, pin = user_pin, label(32, ' ');
    CK_SESSION_HANDLE h = 0;
    // Each step runs only if the one before returned CKR_OK, so rv holds the first failing step.
    // The SO logs in on a fresh token to set the user PIN with C_InitPIN.
    CK_RV rv = f.C_InitToken(t.slot, utf8(so), so.size(), utf8(label));
    if (rv == CKR_OK)
        rv = f.C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    if (rv == CKR_OK) rv = f.C_Login(h, CKU_SO, utf8(so), so.size());
    if (rv == CKR_OK) rv = f.C_InitPIN(h, utf8(pin), pin.size());
    // This SO session is closed on every path; the user session comes later from
    // open_user_session.
    f.C_CloseSession(h);
    if (rv != CKR_OK) t.failure = "initialising the token: rv 0x" + module::hex(rv);
}

void open_softhsm(token& t, const std::string& tag) {
    t.name = "SoftHSM2";
    namespace fs = std::filesystem;
    // The tag and the process id keep two SoftHSM2 set-ups in one run in separate token
    // directories.
    const fs::path dir =
        fs::temp_directory_path() / ("bench-" + tag + "softhsm-" + std::to_string(getpid()));
    // A fresh token: the process id comes again in a new namespace of tools/vtoken.
    fs::remove_all(dir);
    fs::create_directories(dir / "tokens");
    // The config is written before SOFTHSM2_CONF points at it, and both happen before
    // softhsm2-util and the library read it.
    std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                         << "\nobjectstore.backend = file\n";
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    const std::string init = "softhsm2-util --init-token --free --label bench --so-pin " + so_pin +
                             " --pin " + user_pin + " >/dev/null";
    // A non-zero status from the shell or from softhsm2-util fails the set-up; the tool's output
    // is discarded.
    if (std::system(init.c_str()) != 0) {
        t.failure = "softhsm2-util failed";
        return;
    }
    t.lib = std::make_unique<module>("/usr/lib/softhsm/libsofthsm2.so");
    if (t.f().C_Initialize(nullptr) != CKR_OK) {
        t.failure = "SoftHSM2 C_Initialize failed";
        return;
    }
    // Unlike open_ours, an empty slot list here throws std::out_of_range from at().
    t.slot = t.lib->slots().at(0);
}

CK_RV open_user_session(token& t) {
    CK_FUNCTION_LIST& f = t.f();
    std::string pin = user_pin;
    // The handle goes straight into t.session for the loops, and the login runs only if the
    // session opened.
    CK_RV rv =
        f.C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session);
    if (rv == CKR_OK) rv = f.C_Login(t.session, CKU_USER, utf8(pin), pin.size());
    return rv;
}

void prepare_user_session(token& t, const std::function<CK_RV()>& prepare) {
    // Once set-up has failed, no session is opened and prepare never runs.
    if (!t.failure.empty()) return;
    CK_RV rv = open_user_session(t);
    if (rv == CKR_OK) rv = prepare();
    if (rv != CKR_OK) t.failure = "preparing " + t.name + ": rv 0x" + module::hex(rv);
}

bool skipped(benchmark::State& state, const token& t) {
    if (t.failure.empty()) return false;
    state.SkipWithError(t.failure.c_str());
    return true;
}

void report_rate(benchmark::State& state) {
    // kIsRate divides the count by elapsed time: 500 iterations in 2 s show 250 ops/s.
    state.counters["ops/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void report_apdus(benchmark::State& state, bool calls) {
    const pcsc_counts c = counted();
    // kAvgIterations divides by iterations: 3000 APDUs over 1000 iterations show 3.
    state.counters["apdus"] =
        benchmark::Counter(static_cast<double>(c.apdus), benchmark::Counter::kAvgIterations);
    if (calls)
        state.counters["pcsc_calls"] =
            benchmark::Counter(static_cast<double>(c.calls), benchmark::Counter::kAvgIterations);
}

void sign_loop(benchmark::State& state, token& t, CK_MECHANISM_TYPE mechanism,
               CK_OBJECT_HANDLE key, const bytes& in, std::size_t signature_size,
               bool count_calls) {
    if (skipped(state, t)) return;
    CK_FUNCTION_LIST& f = t.f();
    // No mechanism parameters, so only parameterless mechanisms fit.
    CK_MECHANISM m{mechanism, nullptr, 0};
    // The input is copied because C_Sign takes a non-const data pointer; the caller sizes sig.
    bytes data = in, sig(signature_size);
    reset_counted();
    const count_pcsc counting;
    for (auto _ : state) {
        // C_Sign overwrites len with the signature length, so len is reset to the buffer size each
        // time.
        CK_ULONG len = sig.size();
        if (f.C_SignInit(t.session, &m, key) != CKR_OK ||
            f.C_Sign(t.session, data.data(), data.size(), sig.data(), &len) != CKR_OK) {
            state.SkipWithError("signing failed");
            return;
        }
    }
    report_apdus(state, count_calls);
    report_rate(state);
}

void verify_loop(benchmark::State& state, token& t, CK_MECHANISM_TYPE mechanism,
                 CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, const bytes& in,
                 std::size_t signature_size, bool count_calls) {
    if (skipped(state, t)) return;
    CK_FUNCTION_LIST& f = t.f();
    CK_MECHANISM m{mechanism, nullptr, 0};
    bytes data = in, sig(signature_size);
    // The signature is made once, before counting and timing start. len keeps its real length for
    // C_Verify.
    CK_ULONG len = sig.size();
    if (f.C_SignInit(t.session, &m, priv) != CKR_OK ||
        f.C_Sign(t.session, data.data(), data.size(), sig.data(), &len) != CKR_OK) {
        state.SkipWithError("signing failed");
        return;
    }
    reset_counted();
    const count_pcsc counting;
    for (auto _ : state) {
        if (f.C_VerifyInit(t.session, &m, pub) != CKR_OK ||
            f.C_Verify(t.session, data.data(), data.size(), sig.data(), len) != CKR_OK) {
            state.SkipWithError("verification failed");
            return;
        }
    }
    report_apdus(state, count_calls);
    report_rate(state);
}

void raw_card_loop(benchmark::State& state, const token& t, const std::function<bytes()>& data) {
    if (skipped(state, t)) return;
    using namespace halvesta::token::testing;
    pcsc_link link;
    // link is declared before h, so it outlives the host whose transmit lambda refers to it.
    host h{[&](std::span<const uint8_t> apdu) { return link.transmit(apdu); }};
    if (!link.connect()) {
        state.SkipWithError("no PC/SC connection");
        return;
    }
    h.select_path({0x3F00, 0x2000, 0x4000});
    for (auto _ : state) {
        // Only status word 0x9000 counts as success. data() runs inside the timed loop on every
        // iteration.
        if (h.send(halvesta::protocol::command_id::asym_sign, data()).sw != 0x9000) {
            state.SkipWithError("AsymSign failed");
            return;
        }
    }
    report_rate(state);
}

}  // namespace halvesta::bench
