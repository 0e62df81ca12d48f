// halvesta-tool as whole processes on a token with 8 containers (a P-256 key and certificate
// each): `token info` beside `pkcs11-tool -L`, `cert list` beside `pkcs11-tool -O`, the same
// token in the same run. Each process loads the module, works and exits, as a script's call
// does. Run under tools/vtoken (bench/run).
#include "bench/pkcs11/module_path.h"
#include "bench/processes.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halvesta::bench::run;
using halvesta::bench::side_by_side;
using halvesta::bench::timed_runs;

// The SO PIN, user PIN and PKCS #12 password that prepared() puts on the token and into the files.
// Formatting first sets the user PIN to "bench-default", and change-pin then moves it to user_pin.
const std::string so_pin = "bench-so-pin";
const std::string user_pin = "bench-user-1";
const std::string password = "bench-p12";

// Uses HALVESTA_BENCH_TOOL only when it is set and not empty, so an empty value still runs the
// built HALVESTA_TOOL_PATH.
const char* tool() {
    const char* other = std::getenv("HALVESTA_BENCH_TOOL");
    return other != nullptr && *other != '\0' ? other : HALVESTA_TOOL_PATH;
}

const char* module() {
    return halvesta::bench::module_path();
}

// The token formatted and filled once: 8 containers, each with a P-256 key and certificate
// imported from a PKCS #12 file made with openssl. Empty on success, else what failed.
const std::string& prepared() {
    // A function-local static, so the lambda runs on the first call only. The token is formatted
    // and filled once per process, and every later call returns the same text, including a
    // failure.
    static const std::string failure = []() -> std::string {
        // The process id in the folder name keeps two runs at the same time from sharing files.
        const fs::path dir = fs::temp_directory_path() / ("bench-tool-" + std::to_string(getpid()));
        fs::create_directories(dir);
        const std::string t = tool();
        const std::string m = module();
        if (run({t, "--module", m, "token", "format", "--yes", "--label", "bench", "--new-so-pin",
                 so_pin, "--new-pin", "bench-default"}) != 0 ||
            run({t, "--module", m, "token", "change-pin", "--pin", "bench-default", "--new-pin",
                 user_pin}) != 0)
            return "formatting the token failed: run under tools/vtoken";
        // Eight containers named bench-0 to bench-7, each with its own key and certificate made
        // just for it.
        for (int i = 0; i < 8; ++i) {
            const std::string base = (dir / ("c" + std::to_string(i))).string();
            if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", base + ".key", "-out",
                     base + ".pem", "-subj", "/CN=bench " + std::to_string(i), "-days", "30"}) != 0 ||
                run({"openssl", "pkcs12", "-export", "-inkey", base + ".key", "-in", base + ".pem",
                     "-passout", "pass:" + password, "-out", base + ".p12"}) != 0)
                return "openssl failed";
            if (run({t, "--module", m, "cert", "import", base + ".p12", "--container",
                     "bench-" + std::to_string(i), "--password", password, "--pin", user_pin}) != 0)
                return "halvesta-tool cert import failed";
        }
        // The key, certificate and .p12 files are no longer needed once every import has
        // succeeded.
        fs::remove_all(dir);
        return "";
    }();
    return failure;
}

void BM_TokenInfo_HalvestaTool(benchmark::State& s) {
    // prepared() is evaluated as an argument, so the token is filled before any timed process
    // starts. Its text is passed on as the reason to skip.
    timed_runs(s, prepared(), {tool(), "--module", module(), "token", "info"});
}
void BM_TokenInfo_Pkcs11ToolL(benchmark::State& s) {
    timed_runs(s, prepared(), {"pkcs11-tool", "--module", module(), "-L"});
}
void BM_CertList_HalvestaTool(benchmark::State& s) {
    timed_runs(s, prepared(), {tool(), "--module", module(), "cert", "list"});
}
void BM_CertList_Pkcs11ToolO(benchmark::State& s) {
    timed_runs(s, prepared(), {"pkcs11-tool", "--module", module(), "-O"});
}

// Both commands run against the same filled token. Their times go to the counters tool_ms and
// pkcs11_tool_ms.
void BM_TokenInfo_SideBySide(benchmark::State& s) {
    side_by_side(s, prepared(), {tool(), "--module", module(), "token", "info"},
                 {"pkcs11-tool", "--module", module(), "-L"}, "tool_ms", "pkcs11_tool_ms");
}
void BM_CertList_SideBySide(benchmark::State& s) {
    side_by_side(s, prepared(), {tool(), "--module", module(), "cert", "list"},
                 {"pkcs11-tool", "--module", module(), "-O"}, "tool_ms", "pkcs11_tool_ms");
}

// UseManualTime makes the times reported through SetIterationTime count instead of the wall time
// of the loop. Side-by-side runs get 4 s of minimum time and single runs get 2 s.
BENCHMARK(BM_TokenInfo_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_CertList_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_TokenInfo_HalvestaTool)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TokenInfo_Pkcs11ToolL)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CertList_HalvestaTool)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CertList_Pkcs11ToolO)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
