// Every program answers --help with its usage on standard output and exit 0, and names a bad
// command line on standard error with a non-zero exit.

#include <gtest/gtest.h>

#include "tests/tools/run_program.hpp"

using program_test::Result;
using program_test::run;

namespace {

// One command line and what it must produce. Both texts are matched as substrings, so a row can
// give just the stable part of a message and leave out the rest, such as a trailing hint.
struct Row {
    const char* program;
    std::vector<std::string> args;
    // Only 0 is compared exactly; the test sends any other value down the non-zero branch, so
    // writing 2 here would not demand exit code 2.
    int exit_code;        // 0, or any non-zero when -1
    const char* in_out;   // text expected on standard output ("" when none is)
    const char* in_err;   // text expected on standard error
};

const std::vector<Row>& rows() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const std::vector<Row> table = {
        {"vek-sim-game", {"--help"}, 0, "usage: vek-sim-game", ""},
        {"vek-sim-game", {"--bogus"}, -1, "", "unknown option --bogus"},
        {"vek-sim-game", {"--tick-hz", "fast"}, -1, "", "invalid value for --tick-hz: fast"},
        {"vek-sim-game", {"--ticks", "-1"}, -1, "", "invalid value for --ticks: -1"},
        {"vekmp-devserver", {"--help"}, 0, "usage: vekmp-devserver", ""},
        {"vekmp-devserver", {"--bogus", "1"}, -1, "", "unknown option --bogus (see --help)"},
        {"vekmp-devserver", {"--bogus"}, -1, "", "unknown option --bogus (see --help)"},
        {"vekmp-devserver", {"--port", "seven"}, -1, "", "invalid value for --port: seven"},
        {"vekmp-devserver", {"--port"}, -1, "", "missing value for --port"},
        {"vekmp-protect", {"--help"}, 0, "usage: vekmp-protect", ""},
        {"vekmp-protect", {"--bogus"}, -1, "", "unknown option --bogus"},
        {"vekmp-protect", {"--server-id", "xyz"}, -1, "", "invalid value for --server-id"},
        {"vek-render-rml", {"--help"}, 0, "usage: vek-render-rml", ""},
        {"vek-render-rml", {"a.rml", "b.png", "--bogus"}, -1, "", "unknown option --bogus"},
        {"vek-render-rml", {"a.rml", "b.png", "--frames", "many"}, -1, "", "invalid value for --frames: many"},
        {"vek-render-rml", {"a.rml", "b.png", "--size"}, -1, "", "missing value for --size"},
        {"VekMP-Updater", {"--help"}, 0, "usage: VekMP-Updater", ""},
        {"VekMP-Updater", {"--bogus"}, -1, "", "The updater command line is invalid: \"--bogus\" (see --help)"},
        {"vek_client_runtime", {"--help"}, 0, "usage: vek_client_runtime", ""},
        {"vek_client_runtime", {"--game-pid", "1", "--bogus", "x"}, -1, "", "unknown option --bogus (see --help)"},
        {"vek_client_runtime", {}, -1, "", "--game-pid is required; --resource-revision is required (see --help)"},
        {"vek_client_runtime", {"--game-pid", "1", "stray"}, -1, "", "unexpected argument stray"},
        {"vek_client_runtime", {"--game-pid", "abc"}, -1, "", "invalid value for --game-pid: abc"},
        {"vek_client_runtime", {"--game-pid", "0"}, -1, "", "invalid value for --game-pid: 0"},
        {"vek_client_runtime", {"--resource-revision", "ab"}, -1, "", "invalid value for --resource-revision: ab"},
        {"vek_client_runtime", {"--resource-url", "ftp://x"}, -1, "", "invalid value for --resource-url: ftp://x"},
        {"vek_client_runtime", {"--cache-dir"}, -1, "", "missing value for --cache-dir"},
        {"vek_client_runtime", {"--game-pid", "1"}, -1, "", "--resource-revision is required"},
    };
    return table;
}

// Runs the rows one after another with EXPECT checks, so a failing row is reported and the later
// ones still run.
TEST(ProgramUsage, HelpAndBadCommandLines) {
    for (const Row& row : rows()) {
        // posix_spawn does not search PATH, so the program is given by its full path under
        // VEK_BIN_DIR.
        std::vector<std::string> args = {std::string(VEK_BIN_DIR) + "/" + row.program};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string shown = row.program;
        for (const auto& a : row.args) shown += " " + a;
        // Adds the command line to each failure message in this pass of the loop; without it, a
        // failure would not tell which row it came from.
        SCOPED_TRACE(shown);
        const Result r = run(args);
        if (row.exit_code == 0) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        } else {
            EXPECT_NE(r.exit_code, 0);
            // run() reports a signal as 128 or more, so a crash such as SIGABRT (128 + 6 = 134) is
            // non-zero yet still fails here. A program that could not be started gives -1 and gets
            // past both exit checks, so a failing row also needs its in_err text to catch that
            // case.
            EXPECT_LT(r.exit_code, 128) << "ended by a signal";
            EXPECT_EQ(r.out, "") << "errors go to standard error";
        }
        // An empty text means there is nothing to look for. For a row with exit code 0, unexpected
        // output on standard error is therefore not reported unless in_err is set.
        if (*row.in_out) {
            EXPECT_NE(r.out.find(row.in_out), std::string::npos) << r.out;
        }
        if (*row.in_err) {
            EXPECT_NE(r.err.find(row.in_err), std::string::npos) << r.err;
        }
    }
}

}  // namespace
