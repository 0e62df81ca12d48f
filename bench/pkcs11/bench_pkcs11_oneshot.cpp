// One-shot programs, timed as whole processes: `pkcs11-tool -L` and a `pkcs11-tool --sign` with
// an ECDSA P-256 key (log in, find the key, sign one file), through the module on a virtual
// token and through SoftHSM2 in the same run. Each program loads the module, initialises,
// works and finalizes, as an ssh login or an openssl command does. Run under tools/vtoken
// (bench/run).
#include "bench/pkcs11/module_path.h"
#include "bench/processes.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halvesta::bench::run;
using halvesta::bench::side_by_side;
using halvesta::bench::timed_runs;

const std::string so_pin = "bench-so-pin";
const std::string user_pin = "bench-user-1";
const char* const softhsm_path = "/usr/lib/softhsm/libsofthsm2.so";

struct token_under_test {
    std::string module;
    std::string failure;
};

const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("bench-oneshot-" + std::to_string(getpid()));
        fs::create_directories(d);
        std::ofstream(d / "data.txt") << std::string(32, 'h');  // a SHA-256 sized digest
        return d;
    }();
    return dir;
}

// A P-256 pair with CKA_ID 01 on the token behind `module`, whose user PIN is set.
std::string generate_key(const std::string& module) {
    if (run({"pkcs11-tool", "--module", module, "--login", "--pin", user_pin, "--keypairgen",
             "--key-type", "EC:prime256v1", "--id", "01", "--label", "bench"}) != 0)
        return "pkcs11-tool --keypairgen failed";
    return "";
}

token_under_test& ours() {
    static token_under_test made = [] {
        token_under_test t{halvesta::bench::module_path(), ""};
        if (run({"pkcs11-tool", "--module", t.module, "--init-token", "--label", "bench",
                 "--so-pin", so_pin}) != 0 ||
            run({"pkcs11-tool", "--module", t.module, "--init-pin", "--login", "--login-type",
                 "so", "--so-pin", so_pin, "--new-pin", user_pin}) != 0) {
            t.failure = "initialising the token failed: run under tools/vtoken";
            return t;
        }
        t.failure = generate_key(t.module);
        return t;
    }();
    return made;
}

token_under_test& softhsm() {
    static token_under_test made = [] {
        token_under_test t{softhsm_path, ""};
        const fs::path dir = scratch() / "softhsm";
        fs::create_directories(dir / "tokens");
        std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                             << "\nobjectstore.backend = file\n";
        setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
        if (run({"softhsm2-util", "--init-token", "--free", "--label", "bench", "--so-pin", so_pin,
                 "--pin", user_pin}) != 0) {
            t.failure = "softhsm2-util failed";
            return t;
        }
        t.failure = generate_key(t.module);
        return t;
    }();
    return made;
}

std::vector<std::string> list(const token_under_test& t) {
    return {"pkcs11-tool", "--module", t.module, "-L"};
}

std::vector<std::string> sign(const token_under_test& t) {
    const std::string in = (scratch() / "data.txt").string();
    const std::string out = (scratch() / "data.sig").string();
    return {
        "pkcs11-tool", "--module", t.module, "--login", "--pin", user_pin, "--sign", "--mechanism",
        "ECDSA",       "--id",     "01",     "-i",      in,      "-o",     out};
}

// Either set-up's failure, for the benchmarks that run both.
std::string failure_of_both() {
    return !ours().failure.empty() ? ours().failure : softhsm().failure;
}

void BM_ListSlotsProcess_Halvesta(benchmark::State& s) {
    timed_runs(s, ours().failure, list(ours()));
}
void BM_ListSlotsProcess_SoftHSM2(benchmark::State& s) {
    timed_runs(s, softhsm().failure, list(softhsm()));
}
void BM_SignProcess_Halvesta(benchmark::State& s) {
    timed_runs(s, ours().failure, sign(ours()));
}
void BM_SignProcess_SoftHSM2(benchmark::State& s) {
    timed_runs(s, softhsm().failure, sign(softhsm()));
}
// The two modules in turn each iteration: the ratio holds on a loaded machine.
void BM_ListSlotsProcess_SideBySide(benchmark::State& s) {
    side_by_side(s, failure_of_both(), list(ours()), list(softhsm()), "halvesta_ms", "softhsm2_ms");
}
void BM_SignProcess_SideBySide(benchmark::State& s) {
    side_by_side(s, failure_of_both(), sign(ours()), sign(softhsm()), "halvesta_ms", "softhsm2_ms");
}

BENCHMARK(BM_ListSlotsProcess_Halvesta)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListSlotsProcess_SoftHSM2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SignProcess_Halvesta)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SignProcess_SoftHSM2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListSlotsProcess_SideBySide)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0);
BENCHMARK(BM_SignProcess_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
