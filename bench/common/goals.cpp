/*
 * Runs the selected benchmarks in one or two passes through the same reporter and turns the runs
 * it sees into a table of goals. The reporter writes each matching figure into the map of the
 * current phase, keyed by the goal's index in the list, and the table is printed from these maps
 * after the last pass. The phase map therefore has to be set before the benchmarks run, and the
 * list of goals must stay alive and unchanged throughout.
 */
#include "bench/common/goals.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "bench/common/busy_threads.hpp"

namespace VekBench {
namespace {

struct Figure {
    double value = 0;
    bool median = false;
};

// Any other unit, the empty one included, counts as nanoseconds.
double unit_seconds(const std::string& unit) {
    if (unit == "s") return 1;
    if (unit == "ms") return 1e-3;
    if (unit == "us") return 1e-6;
    return 1e-9;
}

// Console output as usual, keeping the goals' figures of one phase.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    explicit GoalReporter(const std::vector<Goal>& goals)
        : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None), goals_(goals) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Mean, standard deviation and the other aggregates would overwrite the figure, so the
            // median alone passes.
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            if (run.error_occurred) continue;
            for (std::size_t i = 0; i < goals_.size(); ++i) {
                const Goal& goal = goals_[i];
                if (run.run_name.function_name != goal.function) continue;
                // A goal without arguments matches each variant of its function, and a later
                // variant replaces the figure of an earlier one.
                if (!goal.args.empty() && run.run_name.args != goal.args) continue;
                std::optional<double> value;
                if (goal.field == "cpu_time" || goal.field == "real_time") {
                    const double in_run_unit = goal.field == "cpu_time" ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
                    // The adjusted time is per iteration in the run's own unit: 0.05 ms / 1e3 is
                    // 5e-5 s, which divided by 1e-6 gives 50 for a goal in us.
                    const double seconds = in_run_unit / benchmark::GetTimeUnitMultiplier(run.time_unit);
                    value = seconds / unit_seconds(goal.unit);
                } else if (const auto counter = run.counters.find(goal.field); counter != run.counters.end()) {
                    value = counter->second.value;
                }
                if (!value) continue;
                Figure& figure = (*phase_)[i];
                if (figure.median && !median) continue;  // the median of repetitions wins
                figure = Figure{*value, median};
            }
        }
    }
    void set_phase(std::map<std::size_t, Figure>* phase) { phase_ = phase; }

private:
    const std::vector<Goal>& goals_;
    std::map<std::size_t, Figure>* phase_ = nullptr;
};

std::string unit_suffix(const Goal& goal) {
    if (goal.unit.empty() || goal.unit == "x") return goal.unit;
    return " " + goal.unit;
}

std::string shown(const std::map<std::size_t, Figure>& phase, std::size_t i, const Goal& goal) {
    const auto it = phase.find(i);
    if (it == phase.end()) return "-";
    char text[64];
    // Judged on the unrounded value: 50.04 us against a goal of 50 prints as "50 us NOT MET".
    const char* verdict = it->second.value <= goal.at_most ? "met" : "NOT MET";
    std::snprintf(text, sizeof text, "%.3g%s %s", it->second.value, unit_suffix(goal).c_str(), verdict);
    return text;
}

}  // namespace

int take_busy_argument(int& argc, char** argv) {
    int busy = 0;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        // A trailing --busy without a number stays in argv, where the library's check for
        // unrecognised arguments stops the program.
        if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
            busy = std::atoi(argv[++i]);
        } else if (std::strncmp(argv[i], "--busy=", 7) == 0) {
            busy = std::atoi(argv[i] + 7);
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
    return busy < 0 ? 0 : busy;
}

int run_with_goals(int argc, char** argv, const std::vector<Goal>& goals, const std::function<void()>& on_phase) {
    // Has to come before the library sees the arguments, as it would reject --busy.
    const int busy = take_busy_argument(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter(goals);
    std::map<std::size_t, Figure> quiet, loaded;
    reporter.set_phase(&quiet);
    std::printf("== quiet ==\n");
    std::fflush(stdout);
    if (on_phase) on_phase();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    unsigned long long busy_rounds = 0;
    if (busy > 0) {
        std::printf("== loaded: %d busy threads beside it ==\n", busy);
        std::fflush(stdout);
        reporter.set_phase(&loaded);
        // Lives for this block only: the threads are joined after their rounds are read and before
        // the table is printed.
        BusyThreads threads(busy);
        if (on_phase) on_phase();
        benchmark::RunSpecifiedBenchmarks(&reporter);
        busy_rounds = threads.rounds();
    }
    std::printf("\n%-50s %-12s %-20s %s\n", "figure", "goal", "quiet", busy > 0 ? "loaded" : "");
    for (std::size_t i = 0; i < goals.size(); ++i) {
        const Goal& goal = goals[i];
        // A goal without a figure in either phase, for example one filtered out on the command
        // line, gets no row.
        if (quiet.find(i) == quiet.end() && loaded.find(i) == loaded.end()) continue;
        char at_most[32];
        std::snprintf(at_most, sizeof at_most, "<= %g%s", goal.at_most, unit_suffix(goal).c_str());
        std::printf("%-50s %-12s %-20s %s\n", goal.label.c_str(), at_most, shown(quiet, i, goal).c_str(),
                    busy > 0 ? shown(loaded, i, goal).c_str() : "");
    }
    if (busy > 0) std::printf("loaded: %d busy threads on the process's processors (%llu rounds of work)\n", busy, busy_rounds);
    benchmark::Shutdown();
    // A missed goal shows in the table only and leaves the exit status at 0.
    return 0;
}

}  // namespace VekBench
