// The token manager as its user meets it: the real program with the real management library and
// module, on a formatted virtual token (run under tools/vtoken, see bench/run).
// - StartToInfo: from starting `halvesta_manager` until its tree file names the token. The file
//   is written right after the tree is built, and building it selects the first token, which
//   fills its information list (page 0) before the file is written (painting it follows on the
//   event loop). Goal: 1 s.
// - PlugToNode: the program running with no token; from `$VTOKEN insert 1` until the tree file
//   names the token, the program's reader event, its 100 ms delay and the find timer's first
//   tick (1 s) included. Goal: 1.5 s. `pcscd_ms` is the part until pcscd reports the card (the
//   verb returns; pcscd polls the virtual reader every 400 ms), `manager_ms` the rest. Between
//   iterations the token is removed and the program left until its timers are done.
// The window is real, on an Xvfb of our own rather than Qt's offscreen platform: the program
// then connects to an X server and maps its window as it does on a desktop, and that is part of
// what its user waits for. No Xvfb, no program or no tools/vtoken: the benchmarks are skipped
// with the reason. Each iteration reports its time; `min_ms`, `max_ms` and `over_goal` (how
// many iterations missed the goal) come with the mean; PlugToNode's `enumerations` is how many
// the program made from the plug to the node (1: the first tick found the token).
#include "bench/manager/manager_run.h"
#include "bench/processes.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvesta::bench::bench_clock;
using halvesta::bench::manager_process;
using halvesta::bench::manager_setup;
using halvesta::bench::tree_shows_token;

const std::string label = "bench";

bool shows_token(const std::string& tree) {
    return tree_shows_token(tree, label);
}
bool shows_no_token(const std::string& tree) {
    return !tree.empty() && !tree_shows_token(tree, label);
}

// The number of enumerations the program has shown ("enumerations: N", the file's first line).
int enumerations(const std::string& tree) {
    const std::string key = "enumerations: ";
    return tree.compare(0, key.size(), key) == 0 ? std::atoi(tree.c_str() + key.size()) : 0;
}

const char* vtoken() {
    const char* v = std::getenv("VTOKEN");
    return v != nullptr ? v : "";
}

// Once per process: the X server, the formatted token and the folder of the runs. Empty
// failure when ready.
struct environment {
    std::string failure;
    manager_setup setup;
};

const environment& prepared() {
    static const environment env = [] {
        environment e;
        const char* run_dir = std::getenv("VTOKEN_RUN_DIR");
        if (*vtoken() == '\0' || run_dir == nullptr) {
            e.failure = "needs the virtual token: run under tools/vtoken (bench/run)";
            return e;
        }
        if (!fs::is_regular_file(HALVESTA_MANAGER_PATH)) {
            e.failure = "halvesta_manager not built (" HALVESTA_MANAGER_PATH ")";
            return e;
        }
        static halvesta::bench::x_server x;  // for the life of the process
        if (!x.failure().empty()) {
            e.failure = x.failure();
            return e;
        }
        if (halvesta::bench::run({HALVESTA_TOOL_PATH, "--module", HALVESTA_PKCS11_PATH, "token",
                                  "format", "--yes", "--label", label, "--new-so-pin",
                                  "bench-so-pin", "--new-pin", "bench-user-1"}) != 0) {
            e.failure = "formatting the token with halvesta-tool failed";
            return e;
        }
        e.setup = {HALVESTA_MANAGER_PATH, HALVESTA_PKCS11_PATH, x.display(),
                   std::string(run_dir) + "/manager-bench",
                   (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : run_dir) +
                       "/halvesta-bench-manager-" + std::to_string(getpid()) + ".tree"};
        fs::create_directories(e.setup.folder);
        return e;
    }();
    return env;
}

double ms(bench_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The iterations' times as counters beside the mean.
struct timings {
    std::vector<double> each_ms;
    void report(benchmark::State& s, double goal_ms) const {
        if (each_ms.empty()) return;
        s.counters["min_ms"] = *std::min_element(each_ms.begin(), each_ms.end());
        s.counters["max_ms"] = *std::max_element(each_ms.begin(), each_ms.end());
        s.counters["over_goal"] = static_cast<double>(
            std::count_if(each_ms.begin(), each_ms.end(), [&](double t) { return t > goal_ms; }));
    }
};

// The reason, with the end of the program's log, as the benchmark's error.
void fail(benchmark::State& s, const std::string& why, const manager_process& m) {
    std::ifstream log(m.log());
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(log, line)) lines.push_back(line);
    std::cerr << "manager log (" << m.log() << "), last lines:\n";
    for (std::size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i)
        std::cerr << "  " << lines[i] << "\n";
    s.SkipWithError(why.c_str());
}

void BM_Manager_StartToInfo(benchmark::State& s) {
    const environment& env = prepared();
    if (!env.failure.empty()) {
        s.SkipWithError(env.failure.c_str());
        return;
    }
    timings t;
    for (auto _ : s) {
        manager_process m(env.setup);
        const auto start = bench_clock::now();
        std::string failure = m.start();
        if (failure.empty())
            failure = m.wait_for_tree(shows_token, "the token after the start", 30s);
        const auto shown = bench_clock::now();
        if (failure.empty()) failure = m.close();
        if (!failure.empty()) {
            fail(s, failure, m);
            return;
        }
        s.SetIterationTime(ms(shown - start) / 1000);
        t.each_ms.push_back(ms(shown - start));
        if (ms(shown - start) > 1000)
            std::cerr << "start " << t.each_ms.size() << " over the goal: " << ms(shown - start)
                      << " ms\n";
    }
    t.report(s, 1000);
}

// The program's timers done: no change to its tree for twice its find interval (a tick late on a
// busy machine would otherwise fall into the next plug and count as its enumeration).
std::string settle(manager_process& m) {
    return m.wait_quiet(2s, 10s);
}

void BM_Manager_PlugToNode(benchmark::State& s) {
    const environment& env = prepared();
    if (!env.failure.empty()) {
        s.SkipWithError(env.failure.c_str());
        return;
    }
    manager_process m(env.setup);
    std::string failure;
    if (halvesta::bench::run({vtoken(), "remove", "1"}) != 0) failure = "vtoken remove 1 failed";
    if (failure.empty()) failure = m.start();
    if (failure.empty()) failure = m.wait_for_tree(shows_no_token, "no token after the start", 30s);
    if (failure.empty()) failure = settle(m);
    if (!failure.empty()) {
        fail(s, failure, m);
        return;
    }
    timings t;
    double pcscd_ms = 0;
    int ticks = 0;
    for (auto _ : s) {
        const int before = enumerations(m.tree_text());
        const auto plugged = bench_clock::now();
        const pid_t insert = halvesta::bench::spawn({vtoken(), "insert", "1"});
        std::optional<bench_clock::time_point> reported;
        int insert_status = -1;
        failure = m.wait_for_tree(shows_token, "the token plugged", 30s, [&] {
            int status = 0;
            if (reported || waitpid(insert, &status, WNOHANG) != insert) return;
            reported = bench_clock::now();
            insert_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        });
        const auto shown = bench_clock::now();
        if (!reported) {
            insert_status = halvesta::bench::wait_exit(insert, 30s);
            reported = shown;
        }
        if (failure.empty() && insert_status != 0) failure = "vtoken insert 1 failed";
        if (!failure.empty()) break;
        s.SetIterationTime(ms(shown - plugged) / 1000);
        t.each_ms.push_back(ms(shown - plugged));
        pcscd_ms += ms(*reported - plugged);
        const int made = enumerations(m.tree_text()) - before;
        ticks += made;
        if (ms(shown - plugged) > 1500)
            std::cerr << "plug " << t.each_ms.size() << " over the goal: " << ms(shown - plugged)
                      << " ms, pcscd " << ms(*reported - plugged) << " ms, enumerations " << made
                      << "\n";

        if (halvesta::bench::run({vtoken(), "remove", "1"}) != 0)
            failure = "vtoken remove 1 failed";
        if (failure.empty()) failure = m.wait_for_tree(shows_no_token, "the token removed", 30s);
        if (failure.empty()) failure = settle(m);
        if (!failure.empty()) break;
    }
    if (failure.empty()) failure = m.close();
    halvesta::bench::run({vtoken(), "insert", "1"});  // as the run began
    if (!failure.empty()) {
        fail(s, failure, m);  // after a break too: the run counts as failed, not short
        return;
    }
    t.report(s, 1500);
    double total_ms = 0;
    for (double each : t.each_ms) total_ms += each;
    const double n = static_cast<double>(t.each_ms.size());
    s.counters["pcscd_ms"] = pcscd_ms / n;
    s.counters["manager_ms"] = (total_ms - pcscd_ms) / n;
    s.counters["enumerations"] = ticks / n;
}

BENCHMARK(BM_Manager_StartToInfo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Manager_PlugToNode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
