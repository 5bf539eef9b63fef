#pragma once

// The main of a benchmark program with goals: runs the selected benchmarks quiet, then, with
// `--busy N`, again beside N busy threads (BusyThreads), and prints each figure quiet and loaded
// against its goal. With --benchmark_repetitions the median of the repetitions is the figure.

#include <functional>
#include <string>
#include <vector>

namespace VekBench {

struct Goal {
    std::string label;     // what the figure is, as printed
    std::string function;  // the benchmark function, e.g. "BM_PolicyTickSettled"
    std::string args;      // its arguments as the name shows them ("64"), or empty for any
    std::string field;     // "cpu_time", "real_time" (in `unit`) or the name of a counter
    std::string unit;      // "us", "ms", "x" or ""; a counter is taken as it is, the unit only shown
    double at_most = 0;    // the goal: the figure at most this
};

// Takes `--busy N` out of the arguments, runs, prints the goal table; returns main's result.
// `on_phase` runs before each phase's benchmarks (the loaded one with the busy threads running).
int run_with_goals(int argc, char** argv, const std::vector<Goal>& goals, const std::function<void()>& on_phase = {});

// The value of `--busy N` (0 without it); removes it from argv.
int take_busy_argument(int& argc, char** argv);

}  // namespace VekBench
