#pragma once
// Whole programs timed as processes, for the one-shot benchmarks: each run starts a program
// (output dropped), waits for it and times it from spawn to exit.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace halvesta::bench {

// Runs argv with its output dropped; its exit status, or -1 when it could not start.
int run(const std::vector<std::string>& args);

// Times `args` once per iteration. A non-empty `failure` (the set-up's) skips the benchmark; a
// program that fails ends it with its exit status.
void timed_runs(benchmark::State& state, const std::string& failure,
                const std::vector<std::string>& args);

// Two programs in turn each iteration, so that both see the same load on a shared machine.
// The counters give each one's mean time in milliseconds (`ours_name`, `theirs_name`) and
// `ratio` (ours / theirs).
void side_by_side(benchmark::State& state, const std::string& failure,
                  const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                  const std::string& ours_name, const std::string& theirs_name);

}  // namespace halvesta::bench
