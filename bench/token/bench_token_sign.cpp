// Signatures per second through pcscd and vpcd: a raw "AsymSign" loop on an RSA-2048 key and
// on a P-256 key. Run under tools/vtoken:
//   tools/vtoken run -- <build>/bench/bench_token_sign
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "protocol/bytes.h"
#include "tests/token/pcsc_link.h"
#include "tests/token/token_host.h"

namespace {

using namespace halvesta::token::testing;
using halvesta::protocol::command_id;

// One connection to the token, prepared once: ready becomes true only if every step of the
// constructor succeeds, so the benchmarks skip otherwise.
struct session {
    pcsc_link link;
    // link is declared first, so it exists before the lambda that captures this can use it.
    host h{[this](std::span<const uint8_t> apdu) { return link.transmit(apdu); }};
    bool ready = false;

    session() {
        // Any early return leaves ready false.
        if (!link.connect() || h.format() != 0x9000) return;
        h.send(command_id::clear_secure_state, {}, {.p1 = 0, .p2 = 0});
        h.select_path({0x3F00, 0x2000, 0x4000});
        if (h.verify_pin(2, user_pin) != 0x9000) return;
        // n = 0 and 1 create file pairs 0x4400/0x4500 and 0x4401/0x4501, which the two key-pair
        // commands name. rsa2048_sign signs with 0x4500 and p256_sign with 0x4501.
        for (uint8_t n = 0; n < 2; ++n) {
            h.create_file("", static_cast<uint16_t>(0x4400 + n), 0, 0xFF, 0x11, 0x11, 0x20);
            h.create_file("", static_cast<uint16_t>(0x4500 + n), 0, 0x00, 0x11, 0x11, 0x30);
        }
        ready =
            h.send(command_id::asym_gen_keypair, hex("4400 4500 40001001 00 03")).sw == 0x9000 &&
            h.send(command_id::asym_gen_keypair, hex("4401 4501 40001010 00 03")).sw == 0x9000;
    }
};

// A function-local static is built on first use, so both benchmarks share one connection and its
// keys.
session& token() {
    static session s;
    return s;
}

void sign_loop(benchmark::State& state, uint16_t key_file) {
    session& s = token();
    if (!s.ready) {
        state.SkipWithError("no token (run under tools/vtoken)");
        return;
    }
    halvesta::protocol::byte_builder b;
    // The data is the key file id in big-endian, a 32-bit value, then 32 bytes of 0xA5, built once
    // and sent unchanged each iteration.
    b.u16be(key_file).u32be(0x40000013).bytes(std::vector<uint8_t>(32, 0xA5));
    const auto data = b.take();
    for (auto _ : state) {
        if (s.h.send(command_id::asym_sign, data).sw != 0x9000) {
            state.SkipWithError("AsymSign failed");
            return;
        }
    }
    state.counters["signatures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void rsa2048_sign(benchmark::State& state) {
    sign_loop(state, 0x4500);
}
void p256_sign(benchmark::State& state) {
    sign_loop(state, 0x4501);
}

// Real time for at least 3 s per benchmark, since each signature waits on the card exchange.
BENCHMARK(rsa2048_sign)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(p256_sign)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
