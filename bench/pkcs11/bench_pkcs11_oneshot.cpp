// One-shot programs, timed as whole processes: `pkcs11-tool -L` and a `pkcs11-tool --sign` with
// an ECDSA P-256 key (log in, find the key, sign one file), through the module on a virtual
// token and through SoftHSM2 in the same run. Each program loads the module, initialises,
// works and finalizes, as an ssh login or an openssl command does. Run under tools/vtoken
// (bench/run).
#include "bench/pkcs11/module_path.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string so_pin = "bench-so-pin";
const std::string user_pin = "bench-user-1";
const char* const softhsm_path = "/usr/lib/softhsm/libsofthsm2.so";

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

void timed_runs(benchmark::State& state, const token_under_test& t,
                const std::vector<std::string>& args) {
    if (!t.failure.empty()) {
        state.SkipWithError(t.failure.c_str());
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

void list(benchmark::State& state, const token_under_test& t) {
    timed_runs(state, t, {"pkcs11-tool", "--module", t.module, "-L"});
}

void sign(benchmark::State& state, const token_under_test& t) {
    const std::string in = (scratch() / "data.txt").string();
    const std::string out = (scratch() / "data.sig").string();
    timed_runs(state, t,
               {"pkcs11-tool", "--module", t.module, "--login", "--pin", user_pin, "--sign",
                "--mechanism", "ECDSA", "--id", "01", "-i", in, "-o", out});
}

void BM_ListSlotsProcess_Halvesta(benchmark::State& s) { list(s, ours()); }
void BM_ListSlotsProcess_SoftHSM2(benchmark::State& s) { list(s, softhsm()); }
void BM_SignProcess_Halvesta(benchmark::State& s) { sign(s, ours()); }
void BM_SignProcess_SoftHSM2(benchmark::State& s) { sign(s, softhsm()); }

BENCHMARK(BM_ListSlotsProcess_Halvesta)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListSlotsProcess_SoftHSM2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SignProcess_Halvesta)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SignProcess_SoftHSM2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
