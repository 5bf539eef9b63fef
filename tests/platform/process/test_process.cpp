/*
 * Starts real programs and checks what they receive, which error comes back when they cannot run,
 * and how a ProcessWatch sees them end. The watch tests take the opening function as their
 * parameter, so both ways of opening a watch must give the same answers. A started program is a
 * child of the test and stays a zombie until reap collects it.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace VekMP::Platform;
using namespace std::chrono_literals;

namespace {

// The folder name holds the process id, so test programs running side by side do not meet. Within
// one process every instance has the same path and clears it first, so two must not be alive at
// once.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("vek-process-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Blocks until the child ends and returns the raw wait status, which needs WEXITSTATUS to give the
// exit code. Afterwards the id no longer names this child.
int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

using Opener = ProcessWatch::OpenStatus (*)(std::uint32_t, ProcessWatch&, int*);

class ProcessWatchTest : public ::testing::TestWithParam<Opener> {};

}  // namespace

TEST(StartProgram, PassesArgumentsLiterallyInTheWorkingFolder) {
    TempDir dir;
    // With sh -c, the argument after the script becomes $0 and the rest become "$@". printf
    // repeats its format for each one, so every argument gets its own bracketed line and the empty
    // one shows as []. If a shell parsed the arguments again, the quotes would split them and the
    // touch would create a file.
    const std::vector<std::string> args = {
        "-c", "pwd > out.txt; printf '[%s]\\n' \"$@\" >> out.txt", "sh",
        "--updated-from", "1.0\" --evil \"x", "$(touch pwned)", "two words", "",
    };
    int error = 0;
    const pid_t pid = start_program("/bin/sh", args, dir.path, &error);
    ASSERT_GT(pid, 0) << error;
    EXPECT_EQ(WEXITSTATUS(reap(pid)), 0);
    // pwd can print the path with links resolved, hence the canonical form.
    EXPECT_EQ(read_text(dir.path / "out.txt"),
              fs::canonical(dir.path).string() +
                  "\n[--updated-from]\n[1.0\" --evil \"x]\n[$(touch pwned)]\n[two words]\n[]\n");
    EXPECT_FALSE(fs::exists(dir.path / "pwned"));
}

TEST(StartProgram, ReportsProgramsThatCannotRun) {
    TempDir dir;
    const fs::path text = dir.path / "plain.txt";
    std::ofstream(text) << "MZ not a program\n";
    const fs::path foreign = dir.path / "foreign.exe";
    std::ofstream(foreign) << "MZ not a program\n";
    ::chmod(foreign.c_str(), 0755);
    struct Case {
        fs::path program;
        fs::path folder;
        int error;
    };
    // One cause per case: no such file, a file without the execute bit, an executable file in no
    // known format, and a good program whose working folder is missing.
    const Case cases[] = {
        {dir.path / "missing", {}, ENOENT},
        {text, {}, EACCES},
        {foreign, {}, ENOEXEC},
        {"/bin/true", dir.path / "no-such-folder", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.string());
        int error = 0;
        EXPECT_EQ(start_program(c.program, {}, c.folder, &error), -1);
        EXPECT_EQ(error, c.error);
    }
}

TEST_P(ProcessWatchTest, WaitsForTheEndOrTimesOut) {
    const pid_t pid = start_program("/bin/sleep", {"30"});
    ASSERT_GT(pid, 0);
    ProcessWatch watch;
    ASSERT_EQ(GetParam()(static_cast<std::uint32_t>(pid), watch, nullptr), ProcessWatch::OpenStatus::Opened);
    EXPECT_EQ(watch.wait(30ms), ProcessWatch::WaitResult::TimedOut);
    ::kill(pid, SIGTERM);
    // Not reaped yet: the zombie counts as ended.
    EXPECT_EQ(watch.wait(10s), ProcessWatch::WaitResult::Exited);
    reap(pid);
}

TEST_P(ProcessWatchTest, ProcessThatEndsByItself) {
    // Long enough to be watched before it ends, even on a loaded machine.
    const pid_t pid = start_program("/bin/sleep", {"0.5"});
    ASSERT_GT(pid, 0);
    ProcessWatch watch;
    ASSERT_EQ(GetParam()(static_cast<std::uint32_t>(pid), watch, nullptr), ProcessWatch::OpenStatus::Opened);
    EXPECT_EQ(watch.wait(10s), ProcessWatch::WaitResult::Exited);
    reap(pid);
}

TEST_P(ProcessWatchTest, IdsWithoutAProcess) {
    const pid_t pid = start_program("/bin/true", {});
    ASSERT_GT(pid, 0);
    reap(pid);
    // The first id was just reaped. The last two do not fit a signed 32-bit pid: 4294967295 would
    // turn into -1, which kill takes to mean many processes.
    for (const std::uint32_t id : {static_cast<std::uint32_t>(pid), 0u, 2147483648u, 4294967295u}) {
        SCOPED_TRACE(id);
        ProcessWatch watch;
        EXPECT_EQ(GetParam()(id, watch, nullptr), ProcessWatch::OpenStatus::NotFound);
    }
}

INSTANTIATE_TEST_SUITE_P(Pidfd, ProcessWatchTest, ::testing::Values(&ProcessWatch::open));
INSTANTIATE_TEST_SUITE_P(Polling, ProcessWatchTest, ::testing::Values(&ProcessWatch::open_polling));
