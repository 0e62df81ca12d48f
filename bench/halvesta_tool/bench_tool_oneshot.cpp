// halvesta-tool as whole processes on a token with 8 containers (a P-256 key and certificate
// each): `token info` beside `pkcs11-tool -L`, `cert list` beside `pkcs11-tool -O`, the same
// token in the same run. Each process loads the module, works and exits, as a script's call
// does. Run under tools/vtoken (bench/run).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string so_pin = "bench-so-pin";
const std::string user_pin = "bench-user-1";
const std::string password = "bench-p12";

const char* tool() {
    const char* other = std::getenv("HALVESTA_BENCH_TOOL");
    return other != nullptr && *other != '\0' ? other : HALVESTA_TOOL_PATH;
}

const char* module() {
    const char* other = std::getenv("HALVESTA_BENCH_MODULE");
    return other != nullptr && *other != '\0' ? other : HALVESTA_PKCS11_PATH;
}

// Runs argv with its output dropped; its exit status, or -1 when it could not start.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The token formatted and filled once: 8 containers, each with a P-256 key and certificate
// imported from a PKCS #12 file made with openssl. Empty on success, else what failed.
const std::string& prepared() {
    static const std::string failure = []() -> std::string {
        const fs::path dir = fs::temp_directory_path() / ("bench-tool-" + std::to_string(getpid()));
        fs::create_directories(dir);
        const std::string t = tool();
        const std::string m = module();
        if (run({t, "--module", m, "token", "format", "--yes", "--label", "bench", "--new-so-pin",
                 so_pin, "--new-pin", "bench-default"}) != 0 ||
            run({t, "--module", m, "token", "change-pin", "--pin", "bench-default", "--new-pin",
                 user_pin}) != 0)
            return "formatting the token failed: run under tools/vtoken";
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
        fs::remove_all(dir);
        return "";
    }();
    return failure;
}

void timed_runs(benchmark::State& state, const std::vector<std::string>& args) {
    if (!prepared().empty()) {
        state.SkipWithError(prepared().c_str());
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = run(args);
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            state.SkipWithError(("exit status " + std::to_string(status)).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void BM_TokenInfo_HalvestaTool(benchmark::State& s) {
    timed_runs(s, {tool(), "--module", module(), "token", "info"});
}
void BM_TokenInfo_Pkcs11ToolL(benchmark::State& s) {
    timed_runs(s, {"pkcs11-tool", "--module", module(), "-L"});
}
void BM_CertList_HalvestaTool(benchmark::State& s) {
    timed_runs(s, {tool(), "--module", module(), "cert", "list"});
}
void BM_CertList_Pkcs11ToolO(benchmark::State& s) {
    timed_runs(s, {"pkcs11-tool", "--module", module(), "-O"});
}

// The two programs in turn, so that both see the same load on a shared machine; the counters
// give each one's mean time and their ratio (halvesta-tool / pkcs11-tool).
void side_by_side(benchmark::State& state, const std::vector<std::string>& ours,
                  const std::vector<std::string>& theirs) {
    if (!prepared().empty()) {
        state.SkipWithError(prepared().c_str());
        return;
    }
    double ours_s = 0, theirs_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int a = run(ours);
        const auto t1 = std::chrono::steady_clock::now();
        const int b = run(theirs);
        const auto t2 = std::chrono::steady_clock::now();
        if (a != 0 || b != 0) {
            state.SkipWithError("a program failed");
            return;
        }
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        theirs_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tool_ms"] = 1000 * ours_s / n;
    state.counters["pkcs11_tool_ms"] = 1000 * theirs_s / n;
    state.counters["ratio"] = ours_s / theirs_s;
}

void BM_TokenInfo_SideBySide(benchmark::State& s) {
    side_by_side(s, {tool(), "--module", module(), "token", "info"},
                 {"pkcs11-tool", "--module", module(), "-L"});
}
void BM_CertList_SideBySide(benchmark::State& s) {
    side_by_side(s, {tool(), "--module", module(), "cert", "list"},
                 {"pkcs11-tool", "--module", module(), "-O"});
}

BENCHMARK(BM_TokenInfo_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_CertList_SideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_TokenInfo_HalvestaTool)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TokenInfo_Pkcs11ToolL)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CertList_HalvestaTool)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CertList_Pkcs11ToolO)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
