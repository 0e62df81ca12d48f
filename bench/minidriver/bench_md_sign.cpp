// CardSignData with an RSA-2048 signature key through pcscd and vpcd, beside the raw card path:
// the one "AsymSign" exchange the minidriver ends in, sent straight with SCardTransmit. The
// minidriver's extra work per signature is selecting "mscp" and reading the container's two
// records. Run under tools/vtoken (bench/run does):
//   tools/vtoken run -- <build>/bench/bench_md_sign
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "cardfs/format.h"
#include "cardfs/objects.h"
#include "device/device_api.h"
#include "protocol/algorithms.h"
#include "protocol/bytes.h"
#include "tests/token/pcsc_link.h"
#include "tests/token/token_host.h"
#include "tools/md-host/host.h"
#include "vexaapi/pin_procedures.h"

namespace {

namespace md = halvesta::minidriver;
using halvesta::protocol::command_id;

constexpr char reader[] = "PylcorTessivar Token 00 00";
constexpr char so_pin[] = "12345678";
constexpr char user_pin[] = "87654321";
// Key file the raw AsymSign names in its first two bytes, so the raw path signs with the key that
// CardCreateContainer generates for container 0 in the constructor below.
constexpr uint16_t signature_key_file = 0x4500;  // container 0, signature key
// Passed as aiHashAlg, so CardSignData treats the 32-byte buffer as a SHA-256 digest; the raw path
// names the same hash with protocol::alg::sha256.
constexpr md::ALG_ID calg_sha_256 = 0x800C;

// Set-up shared by the three benchmarks: the device connection that formats the token and logs in,
// the minidriver host, and a separate PC/SC link that carries raw APDUs. Each benchmark checks
// ready and skips if it is false.
struct bench_token {
    halvesta::device::device_base* device = nullptr;  // formats and logs in
    std::unique_ptr<halvesta::mdhost::md_host> host;
    halvesta::token::testing::pcsc_link link;
    // The lambda captures this and reaches link through it; link is declared first, so it is built
    // before raw.
    halvesta::token::testing::host raw{
        [this](std::span<const uint8_t> apdu) { return link.transmit(apdu); }};
    // The constructor returns early on the first failed step, which leaves this false; only the
    // final link connection sets it.
    bool ready = false;

    // The order is fixed: format_token sets both PINs, the user PIN is verified on the device,
    // then the host loads the library, connects and acquires the card before generating the key.
    // The raw link connects last.
    bench_token() {
        if (halvesta::device::vexaapi_connect_device(reader, &device) != 0) return;
        halvesta::cardfs::format_params p;
        p.texts = {"Quorvex", "Quorvex", "minidriver bench"};
        p.card_id_source = "HVMDBENCH0000001";
        p.so_pin = so_pin;
        p.so_tries = 15;
        p.user_pin = user_pin;
        p.user_tries = 10;
        if (halvesta::cardfs::format_token(*device, p, halvesta::cardfs::create_object_files) != 0)
            return;
        uint32_t tries = 0;
        const std::string pin = user_pin;
        // Verifies user_pin under reference 2 on the device connection before the minidriver is
        // loaded; tries is an output of the call.
        if (halvesta::vexaapi::verify_pin_text(
                *device, 2, {reinterpret_cast<const uint8_t*>(pin.data()), pin.size()}, tries) !=
            0)
            return;
        host = std::make_unique<halvesta::mdhost::md_host>(HALVESTA_MD_LIBRARY);
        // Any of the three failing stops set-up with ready still false.
        if (!host->ok() || !host->connect(reader) || host->acquire() != 0) return;
        auto create = host->function<md::PFN_CARD_CREATE_CONTAINER>("CardCreateContainer");
        // Generates a 2048-bit signature key into container index 0. No key blob is passed because
        // the key is generated on the card; the token was formatted just before, so index 0 is
        // free.
        if (create(&host->card(), 0, md::card_create_container_key_gen, md::at_signature, 2048,
                   nullptr) != 0)
            return;
        ready = link.connect(reader);
    }
    // host is released first, while the device connection is still open; link and raw are
    // destroyed after this body runs.
    ~bench_token() {
        host.reset();
        if (device) halvesta::device::vexaapi_disconnect_device(device);
    }
};

// A function-local static, so the costly set-up runs once, on the first benchmark that asks for
// it. Every later benchmark sees the same object and the same ready flag.
bench_token& token() {
    static bench_token t;
    return t;
}

// kIsRate divides the iteration count by the elapsed time. For example, 300 iterations over 3 s
// report 100 signatures/s.
void rate(benchmark::State& state) {
    state.counters["signatures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The raw card path: one "AsymSign" of a SHA-256 digest on the container's key file.
void rsa2048_raw_asym_sign(benchmark::State& state) {
    bench_token& t = token();
    if (!t.ready) {
        state.SkipWithError("no token (run under tools/vtoken)");
        return;
    }
    // "mscp" current for the key file, as the minidriver leaves it.
    t.raw.select_path({0x3F00, 0x2000, 0x4000});
    // Body of 38 bytes: the key file as 2 big-endian bytes, the algorithm as 4 big-endian bytes,
    // then the 32-byte digest.
    halvesta::protocol::byte_builder b;
    b.u16be(signature_key_file)
        .u32be(halvesta::protocol::alg::sha256)
        .bytes(std::vector<uint8_t>(32, 0xA5));
    const auto data = b.take();
    for (auto _ : state) {
        // Any status word other than 0x9000, the ISO 7816 success code, ends the run.
        if (t.raw.send(command_id::asym_sign, data).sw != 0x9000) {
            state.SkipWithError("AsymSign failed");
            return;
        }
    }
    rate(state);
}

void rsa2048_card_sign_data(benchmark::State& state) {
    bench_token& t = token();
    if (!t.ready) {
        state.SkipWithError("no token (run under tools/vtoken)");
        return;
    }
    auto sign = t.host->function<md::PFN_CARD_SIGN_DATA>("CardSignData");
    std::vector<uint8_t> hash(32, 0xA5);
    for (auto _ : state) {
        // Rebuilt every iteration because the call writes pbSignedData and cbSignedData into it.
        md::CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = 0;
        info.dwKeySpec = md::at_signature;
        info.aiHashAlg = calg_sha_256;
        info.pbData = hash.data();
        info.cbData = static_cast<md::DWORD>(hash.size());
        // 256 bytes is the length of an RSA-2048 signature (2048 / 8); any other length counts as
        // a failure.
        if (sign(&t.host->card(), &info) != 0 || info.cbSignedData != 256) {
            state.SkipWithError("CardSignData failed");
            return;
        }
        // The buffer the call returns is freed inside the loop, so memory stays flat across
        // iterations.
        halvesta::mdhost::md_host::free(info.pbSignedData);
    }
    rate(state);
}

// Both paths in turn, so that the load of the machine falls on both alike: the ratio of their
// total times, and of their fastest calls (the machine at its quietest).
void rsa2048_card_sign_data_over_raw(benchmark::State& state) {
    bench_token& t = token();
    if (!t.ready) {
        state.SkipWithError("no token (run under tools/vtoken)");
        return;
    }
    auto sign = t.host->function<md::PFN_CARD_SIGN_DATA>("CardSignData");
    std::vector<uint8_t> hash(32, 0xA5);
    halvesta::protocol::byte_builder b;
    b.u16be(signature_key_file).u32be(halvesta::protocol::alg::sha256).bytes(hash);
    const auto data = b.take();
    using clock = std::chrono::steady_clock;
    // The minimums start at 1e9 seconds, so the first measured call always replaces them.
    double raw_total = 0, md_total = 0, raw_min = 1e9, md_min = 1e9;
    for (auto _ : state) {
        // Within one iteration the minidriver call runs first and the raw call second, split at
        // t1. Freeing the signature falls inside the minidriver's share of the time.
        const auto t0 = clock::now();
        // Value-initialisation leaves bContainerIndex zero, which is container 0, as in the other
        // benchmark.
        md::CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.dwKeySpec = md::at_signature;
        info.aiHashAlg = calg_sha_256;
        info.pbData = hash.data();
        info.cbData = static_cast<md::DWORD>(hash.size());
        const bool md_ok = sign(&t.host->card(), &info) == 0;
        halvesta::mdhost::md_host::free(info.pbSignedData);
        const auto t1 = clock::now();
        const bool raw_ok = t.raw.send(command_id::asym_sign, data).sw == 0x9000;
        const auto t2 = clock::now();
        if (!md_ok || !raw_ok) {
            state.SkipWithError("a signature failed");
            return;
        }
        const double md_s = std::chrono::duration<double>(t1 - t0).count();
        const double raw_s = std::chrono::duration<double>(t2 - t1).count();
        md_total += md_s;
        raw_total += raw_s;
        md_min = std::min(md_min, md_s);
        raw_min = std::min(raw_min, raw_s);
    }
    // A ratio above 1 means the minidriver path is slower. For example, a 12 s total against a 10
    // s total gives 1.2.
    state.counters["total_ratio"] = md_total / raw_total;
    state.counters["fastest_ratio"] = md_min / raw_min;
    state.counters["md_fastest_ms"] = md_min * 1e3;
    state.counters["raw_fastest_ms"] = raw_min * 1e3;
}

// Wall time is used, so time spent waiting on pcscd and the card is counted; each benchmark runs
// for at least 3 s.
BENCHMARK(rsa2048_raw_asym_sign)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(rsa2048_card_sign_data)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(rsa2048_card_sign_data_over_raw)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
