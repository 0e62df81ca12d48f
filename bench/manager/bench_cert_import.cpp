// The manager's certificate import as its worker makes it: a PKCS #12 file with an RSA-2048 key
// and its certificate (made by `openssl pkcs12 -export`) parsed and imported into a new
// container through the management library and the module, on a formatted virtual token (run
// under tools/vtoken, see bench/run). Goal: 1 s per import. Between iterations (not timed) the
// container is deleted again. Each iteration reports its time: `min_ms`, `max_ms` and
// `over_goal` come with the mean. No token or no openssl: skipped with the reason.
#include "mgrlib/halvesta_mgrlib.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const user_pin = "bench-user-pin";
const char* const password = "bench-p12";

const char* module() {
    const char* other = std::getenv("HALVESTA_BENCH_MODULE");
    return other != nullptr && *other != '\0' ? other : HALVESTA_PKCS11_PATH;
}

int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

struct environment {
    std::string failure;
    std::string p12;
    int index = 0;
};

// The library loaded, the token formatted and logged in, the file made: once.
const environment& prepared() {
    static const environment env = [] {
        environment e;
        const fs::path dir =
            fs::temp_directory_path() / ("bench-import-" + std::to_string(getpid()));
        fs::create_directories(dir);
        const std::string base = (dir / "rsa").string();
        if (shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + ".key -out " +
                  base + ".pem -subj /CN=bench-import -days 2") != 0 ||
            shell("openssl pkcs12 -export -inkey " + base + ".key -in " + base + ".pem -out " +
                  base + ".p12 -passout pass:" + password) != 0) {
            e.failure = "openssl failed";
            return e;
        }
        e.p12 = base + ".p12";
        if (init_pkcs11(module()) != HMGR_OK) {
            e.failure = "the module does not load";
            return e;
        }
        int indices[HMGR_TOKEN_LIST_MAX];
        int count = HMGR_TOKEN_LIST_MAX;
        if (token_find(indices, &count) != HMGR_OK || count < 1) {
            e.failure = "no token: run under tools/vtoken";
            return e;
        }
        e.index = indices[0];
        halvesta_format_settings settings{};
        std::snprintf(settings.label, sizeof settings.label, "bench");
        std::snprintf(settings.so_pin, sizeof settings.so_pin, "bench-so-pin");
        std::snprintf(settings.user_pin, sizeof settings.user_pin, "%s", user_pin);
        settings.user_pin_tries = 10;
        settings.so_pin_tries = 10;
        settings.restricted = 0xFF;
        int tries = 0;
        const int login = token_format(e.index, &settings) == HMGR_OK
                              ? token_login(e.index, user_pin, &tries)
                              : -1;
        if (login != HMGR_OK && login != HMGR_DEFAULT_PIN) e.failure = "format or login failed";
        return e;
    }();
    return env;
}

void BM_Manager_ImportPkcs12Rsa2048(benchmark::State& s) {
    const environment& env = prepared();
    if (!env.failure.empty()) {
        s.SkipWithError(env.failure.c_str());
        return;
    }
    std::vector<double> each_ms;
    int round = 0;
    for (auto _ : s) {
        const std::string container = "bench-" + std::to_string(round++);
        const auto start = std::chrono::steady_clock::now();
        int count = 0;
        int rv = pkcs12_file_parse(env.p12.c_str(), password, &count);
        if (rv == HMGR_OK) rv = pkcs12_import_certificate(env.index, container.c_str(), 1, 0);
        each_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        s.PauseTiming();
        const int removed = container_delete(env.index, container.c_str());
        s.ResumeTiming();
        if (rv != HMGR_OK || removed != HMGR_OK) {
            s.SkipWithError(
                ("import " + std::to_string(rv) + ", delete " + std::to_string(removed)).c_str());
            return;
        }
    }
    if (each_ms.empty()) return;
    s.counters["min_ms"] = *std::min_element(each_ms.begin(), each_ms.end());
    s.counters["max_ms"] = *std::max_element(each_ms.begin(), each_ms.end());
    s.counters["over_goal"] = static_cast<double>(
        std::count_if(each_ms.begin(), each_ms.end(), [](double t) { return t > 1000.0; }));
}
BENCHMARK(BM_Manager_ImportPkcs12Rsa2048)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
