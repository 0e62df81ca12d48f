/*
 * Runs whole programs as child processes and times them for the benchmark loops. run spawns
 * through PATH with output discarded and waits for the exit status. timed_runs and side_by_side
 * take the wall-clock time around each run and hand it to SetIterationTime, which Google Benchmark
 * uses for benchmarks registered with UseManualTime.
 */
#include "bench/processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

// The child gets the parent's whole environment, so variables set during set-up reach it.
extern char** environ;

namespace halvesta::bench {

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // posix_spawnp takes char* arguments; the strings in args outlive the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout and stderr go to /dev/null; stdin is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    // Death by a signal and a failed waitpid both give -1, like a program that could not start.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void timed_runs(benchmark::State& state, const std::string& failure,
                const std::vector<std::string>& args) {
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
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
        // Only successful runs are timed; a non-zero status ends the benchmark first.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void side_by_side(benchmark::State& state, const std::string& failure,
                  const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                  const std::string& ours_name, const std::string& theirs_name) {
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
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
        // The iteration time is both runs together, while each program's share is summed
        // separately.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    // For example, 10 iterations with ours_s = 0.5 s give 50 ms, and theirs_s = 0.25 s gives a
    // ratio of 2.
    state.counters[ours_name] = 1000 * ours_s / n;
    state.counters[theirs_name] = 1000 * theirs_s / n;
    state.counters["ratio"] = ours_s / theirs_s;
}

}  // namespace halvesta::bench
