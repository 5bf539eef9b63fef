// The updater programs run as real processes against real launcher processes.

#include "common/sha256.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. run() walks the list to hand this process's
// variables on to the child.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// VEK_SOURCE_DIR and VEK_BIN_DIR have to be defined by the build. The fixtures themselves are only
// read; the updaters work on the copies that Installation makes.
const fs::path kFixtures = fs::path(VEK_SOURCE_DIR) / "tests/fixtures/updater";
const fs::path kBin = VEK_BIN_DIR;
const fs::path kUpdater = kBin / "VekMP-Updater";           // the shipped build: placeholder publisher
const fs::path kTestUpdater = kBin / "VekMP-Updater-test";  // the test publisher, fixture trust folder
const fs::path kFakeLauncher = kBin / "vek_fake_launcher";
// Loaded into the updater through LD_PRELOAD by the rollback test alone.
const fs::path kRenameFault = kBin / "libvek_rename_fault.so";

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison with the expected bytes.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The iterator's order is unspecified, so the names are sorted before tests compare the whole
// list. Comparing everything also catches leftovers nobody asked about.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The process id in the name keeps test processes that run at the same time apart. Within one
// process a tag gives the same path again, so two objects with the same base and tag must not be
// alive together; the loops below destroy one before making the next.
struct TempDir {
    fs::path path;
    TempDir(const fs::path& base, const std::string& tag) {
        path = base / ("vek-updater-e2e-" + tag + "-" + std::to_string(::getpid()));
        // Clears what an aborted run with the same process id may have left, so each test starts
        // with an empty folder.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct RunResult {
    // Stays -1 when the program could not be started, and is -1 as well when a signal ended it,
    // the kill after the time limit included.
    int exit_code = -1;
    std::string output;  // standard output and standard error
};

// Runs a program to its end (killed after 60 s), capturing what it prints. `extra_env` entries
// ("NAME=value") are added to this process's environment.
RunResult run(const fs::path& program, const std::vector<std::string>& args, const fs::path& output_file,
              const std::vector<std::string>& extra_env = {}) {
    // envp holds bare pointers, so the strings behind it need an owner that outlives the spawn and
    // does not change any more once the pointers are taken.
    std::vector<std::string> env_storage = extra_env;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Compares the names up to and including the "=", so a new "LD_PRELOAD=b" replaces
        // "LD_PRELOAD=a" but not "LD_PRELOAD_X=a". An entry without "=" gives npos + 1 = 0, an
        // empty prefix that matches no "NAME=value".
        const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
            return entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
        });
        if (!replaced) envp.push_back(*e);
    }
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    // argv takes pointers to writable characters, which the const arguments cannot give; the copy
    // must stay alive until posix_spawn returns.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order of the two actions matters: standard error is made a duplicate of descriptor 1
    // after that has been pointed at the file. The other way round it would go to this process's
    // standard output. As duplicates they share one file position and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    RunResult result;
    const int rc = posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. The caller then sees exit code -1 and no
    // output.
    if (rc != 0) return result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // With WNOHANG the call returns 0 as long as the child runs, which leaves room to check the
    // deadline between the 5 ms pauses.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // After the kill a blocking wait collects the child, so no zombie stays behind and status
        // tells of the signal, which becomes exit code -1 below.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only once the child has ended, so the text is complete.
    result.output = read_bytes(output_file);
    return result;
}

// One start of the fake launcher, as it recorded it.
struct LauncherRun {
    // exit_sha256 stays empty except in a run started with --linger-ms as its first recorded
    // argument.
    std::string cwd, exe, sha256, exit_sha256;
    std::vector<std::string> args;
};

// Parses the record line by line: "start" opens a new run and the "key value" lines after it fill
// the latest one. A file that does not exist yet gives an empty list, which is what lets a test
// poll for it.
std::vector<LauncherRun> launcher_runs(const fs::path& file) {
    std::vector<LauncherRun> runs;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "start") runs.emplace_back();
        // Lines before the first "start" belong to no run, and back() on an empty vector would be
        // undefined.
        if (runs.empty()) continue;
        LauncherRun& r = runs.back();
        // Drops the key and the one blank after it: for "cwd /tmp/a" it is substr(4), "/tmp/a".
        // Blanks further on are kept, so an argument containing blanks comes back whole.
        const auto value = [&](const char* key) { return line.substr(std::string(key).size() + 1); };
        if (line.rfind("cwd ", 0) == 0) r.cwd = value("cwd");
        else if (line.rfind("exe ", 0) == 0) r.exe = value("exe");
        else if (line.rfind("sha256 ", 0) == 0) r.sha256 = value("sha256");
        else if (line.rfind("arg ", 0) == 0) r.args.push_back(value("arg"));
        else if (line.rfind("exit-sha256 ", 0) == 0) {
            // The lingering launcher writes this line after the relaunched one may have started.
            for (LauncherRun& earlier : runs) {
                if (!earlier.args.empty() && earlier.args[0] == "--linger-ms") earlier.exit_sha256 = value("exit-sha256");
            }
        }
    }
    return runs;
}

std::string sha_of(const fs::path& p) { return VekMP::sha256_hex_of_file(p); }

// An installed launcher and its staged update, each in a folder of its own.
struct Installation {
    // Declared first and so destroyed last; its destructor removes the install folder and, unless
    // a download_base was given, the download folder too.
    TempDir root;
    fs::path install_dir, download_dir, target, staged, log, backup;
    std::string installed_bytes, staged_bytes;

    // With an empty download_base the download folder lies under root. Otherwise it is the
    // caller's folder, which the caller must keep alive and remove.
    Installation(const char* installed, const char* update, const std::string& tag,
                 const fs::path& download_base = {}, const std::string& folder = "app")
        : root(fs::temp_directory_path(), tag) {
        install_dir = root.path / folder;
        download_dir = download_base.empty() ? root.path / "download" : download_base;
        fs::create_directories(install_dir);
        fs::create_directories(download_dir);
        target = install_dir / "Launcher.exe";
        staged = download_dir / "Launcher.exe";
        log = download_dir / "updater.log";
        backup = install_dir / "Launcher.exe.previous";
        fs::copy_file(kFixtures / installed, target);
        fs::copy_file(kFixtures / update, staged);
        // Both contents are kept from before the updater runs, since it moves the files; later
        // checks compare against these copies.
        installed_bytes = read_bytes(target);
        staged_bytes = read_bytes(staged);
    }

    // The positions matter: the command line test overwrites index 3, the target path, and index
    // 5, the staged path.
    std::vector<std::string> args(const std::string& pid, const std::string& digest, const std::string& version) const {
        return {"--wait-pid", pid, "--target", target.string(), "--staged", staged.string(),
                "--sha256", digest, "--version", version};
    }
};

// The id of a process that has come and gone.
std::string gone_pid() {
    // The child has to be waited for as well: until then it would remain a zombie and its id would
    // still name a process.
    const pid_t pid = VekMP::Platform::start_program("/bin/true", {});
    ::waitpid(pid, nullptr, 0);
    return std::to_string(pid);
}

}  // namespace

// Each case updates a v1 launcher to v2 and then checks every trace of it: exit code, output,
// installed file, backup, download folder, log, and the start that the new launcher recorded.
TEST(UpdaterE2E, InstallsAndRelaunches) {
    struct Case {
        const char* name;
        bool launcher_running;
        // The digest is passed in capital hex letters and must still match.
        bool uppercase_digest;
        std::string version;
        std::string folder;
        bool other_file_system = false;
    };
    const Case cases[] = {
        {"launcher running", true, false, "2.0.0", "app"},
        // Already gone; quotes and blanks in a 48-character version stay one argument; the
        // folder name is not ASCII.
        {"launcher gone", false, true, "2.0.0\" --evil \"x y $(touch pwned) ;'&|..........", "Vek \xc3\xa9 app"},
        // The update is staged on another file system than the installed launcher.
        {"staged elsewhere", false, false, "2.0.1", "app", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.uppercase_digest) {
            // Guards the hand-counted literal. 48 characters must pass here, while the command
            // line test expects 49 to be refused.
            ASSERT_EQ(c.version.size(), 48u);
        }
        // Declared before inst, so the folder outlives the installation that uses it.
        std::optional<TempDir> elsewhere;
        if (c.other_file_system) {
            struct stat a {}, b {};
            // Differing st_dev values mean two file systems, between which a plain rename fails
            // with EXDEV. If either folder cannot be examined or both share a device, the case is
            // skipped.
            if (::stat("/dev/shm", &a) != 0 || ::stat(fs::temp_directory_path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
                continue;  // no second file system here
            }
            elsewhere.emplace("/dev/shm", "download");
        }
        Installation inst("v1-publisher.exe", "v2-publisher.exe", "ok", elsewhere ? elsewhere->path : fs::path(), c.folder);
        // Taken before the run, because a successful update leaves no staged file to hash.
        std::string digest = sha_of(inst.staged);
        if (c.uppercase_digest) {
            for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        std::string pid = gone_pid();
        pid_t launcher = -1;
        if (c.launcher_running) {
            // The 300 ms keep the launcher alive while the updater starts, so that there is
            // something to wait for.
            launcher = VekMP::Platform::start_program(kFakeLauncher, {inst.target.string(), "--linger-ms", "300"},
                                                      inst.install_dir);
            ASSERT_GT(launcher, 0);
            pid = std::to_string(launcher);
        }
        const RunResult r = run(kTestUpdater, inst.args(pid, digest, c.version), inst.root.path / "out.txt");
        // The launcher is a child of this process and is collected only now, after the updater has
        // ended. The updater therefore has to get past a launcher that has exited but is still a
        // zombie.
        if (launcher > 0) ::waitpid(launcher, nullptr, 0);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, "");

        // Compared inside EXPECT_TRUE so that a failure prints the path and not two whole
        // executables.
        EXPECT_TRUE(read_bytes(inst.target) == inst.staged_bytes) << inst.target;
        EXPECT_TRUE(read_bytes(inst.backup) == inst.installed_bytes) << inst.backup;
        // The staged file must be gone and no temporary file left.
        EXPECT_EQ(entries(inst.download_dir), std::vector<std::string>{"updater.log"});
        EXPECT_EQ(read_bytes(inst.log), "Starting launcher update to " + c.version +
                                            "\nLauncher update installed successfully\n");

        // The relaunched launcher records its start; wait for it (bounded).
        const fs::path runs_file = inst.install_dir / "launcher-runs.txt";
        // A running launcher records its own start as well as the relaunch, which makes two.
        const std::size_t expected_runs = c.launcher_running ? 2 : 1;
        // At most 500 pauses of 10 ms, about 5 s. If the relaunch never shows, the size check
        // below fails.
        for (int i = 0; i < 500 && launcher_runs(runs_file).size() < expected_runs; ++i) std::this_thread::sleep_for(10ms);
        // A run counts as soon as its "start" line can be read; this pause gives the launcher time
        // to write the lines after it.
        std::this_thread::sleep_for(20ms);
        const std::vector<LauncherRun> runs = launcher_runs(runs_file);
        ASSERT_EQ(runs.size(), expected_runs);
        if (c.launcher_running) {
            // The old launcher still saw itself installed when it exited: the updater waited.
            EXPECT_EQ(runs[0].exit_sha256, VekMP::sha256_hex_of_string(inst.installed_bytes));
        }
        const LauncherRun& relaunch = runs.back();
        EXPECT_EQ(relaunch.cwd, inst.install_dir.string());
        EXPECT_EQ(relaunch.exe, inst.target.string());
        EXPECT_EQ(relaunch.sha256, VekMP::sha256_hex_of_string(inst.staged_bytes));
        // Exactly two arguments: a version with quotes and blanks must arrive unsplit and
        // unchanged.
        EXPECT_EQ(relaunch.args, (std::vector<std::string>{"--updated-from", c.version}));
        // The file would appear if a shell had expanded the $(touch pwned) in the version while
        // working in the install folder.
        EXPECT_FALSE(fs::exists(inst.install_dir / "pwned"));
    }
}

TEST(UpdaterE2E, CommandLineFailuresAreShownNotLogged) {
    // One installation serves all cases, which works because each refusal must leave it untouched;
    // the loop checks that every time.
    Installation inst("v1-publisher.exe", "v2-publisher.exe", "cli");
    const std::string digest = sha_of(inst.staged);
    const std::string pid = gone_pid();
    // Puts the extra words behind an otherwise complete command line, so that they alone are the
    // reason for the refusal.
    const auto with = [&](std::vector<std::string> extra, std::string pid_value, std::string version) {
        std::vector<std::string> a = inst.args(pid_value, digest, version);
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    std::vector<std::string> same_paths = with({}, pid, "2.0.0");
    // Another spelling of the target: "app/../app/Launcher.exe" leads to the same file, so
    // comparing the two texts would not notice it.
    same_paths[5] = inst.install_dir.string() + "/../app/Launcher.exe";
    std::vector<std::string> capital = with({}, pid, "2.0.0");
    // The copy makes the capital name an existing file, so the refusal is about the name and not
    // about a missing target.
    fs::copy_file(inst.target, inst.install_dir / "Launcher.EXE");
    capital[3] = (inst.install_dir / "Launcher.EXE").string();
    struct Case {
        std::vector<std::string> args;
        const char* message;
        const char* word = "";  // the refused word the message names
    };
    // In the long word the tab and both bytes of the é are each shown as "?", and the rest is cut
    // off with "...". The number 4294967296 is 2^32, one more than 32 bits can hold.
    const Case cases[] = {
        {with({"--allow-unsigned-development", "1"}, pid, "2.0.0"), "Unsigned launcher updates are disabled in this build"},
        {{"--bogus"}, "The updater command line is invalid", "--bogus"},
        {with({"-x", "1"}, pid, "2.0.0"), "The updater command line is invalid", "-x"},
        {with({"--extra"}, pid, "2.0.0"), "The updater command line is invalid", "--extra"},
        {with({"--ex\ttra\xc3\xa9" + std::string(70, 'z')}, pid, "2.0.0"), "The updater command line is invalid",
         "--ex?tra??zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz..."},
        {with({"--version", "3.0"}, pid, "2.0.0"), "The updater command line contains duplicates", "--version"},
        {{"--wait-pid", pid, "--target", inst.target.string()}, "The updater command line is incomplete"},
        {with({}, pid, ""), "The updater command line is incomplete"},
        {with({}, pid, "2.0\xc3\xa9"), "An updater argument contains unsupported characters"},
        {with({}, "0", "2.0.0"), "The updater process identifier is invalid"},
        {with({}, "4294967296", "2.0.0"), "The updater process identifier is invalid"},
        {with({}, "+1", "2.0.0"), "The updater process identifier is invalid"},
        {same_paths, "The updater paths or version are invalid"},
        {capital, "The updater paths or version are invalid"},
        {with({}, pid, std::string(49, '9')), "The updater paths or version are invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run(kUpdater, c.args, inst.root.path / "out.txt");
        EXPECT_EQ(r.exit_code, 1);
        // Refused before anything is logged: the message names the word refused and points to the usage.
        const std::string word = *c.word != 0 ? std::string(": \"") + c.word + "\"" : std::string();
        // For "--bogus" the line ends in: invalid: "--bogus" (see --help). Cases without a word go
        // straight from the message to the hint.
        EXPECT_EQ(r.output, std::string("Vek:MP Update Failed: ") + c.message + word + " (see --help)\n");
        EXPECT_FALSE(fs::exists(inst.log));
        EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
        EXPECT_EQ(entries(inst.download_dir), std::vector<std::string>{"Launcher.exe"});
    }
}

TEST(UpdaterE2E, InstallFailuresLeaveTheInstalledLauncher) {
    // The cases pin down which message wins: a bad signature first, then a signer that differs
    // from the installed one, then approval. So v2-rogue over v1-publisher reports the other
    // signer, and only over v1-rogue does it reach the approval message.
    const std::string not_signed = "The launcher update does not have a valid Authenticode signature";
    const std::string other_signer = "The launcher update was not signed by the installed publisher";
    const std::string not_approved = "The launcher update was not signed by an approved Vek:MP publisher";
    struct Case {
        const char* name;
        fs::path program;
        const char* installed;
        const char* update;
        std::string message;  // "*" is replaced by the staged file's path
        bool wrong_digest = false;
    };
    const Case cases[] = {
        {"wrong digest", kTestUpdater, "v1-publisher.exe", "v2-publisher.exe",
         "The staged launcher update failed verification", true},
        {"unsigned installed launcher", kTestUpdater, "v1-unsigned.exe", "v2-publisher.exe", not_signed},
        {"unsigned update", kTestUpdater, "v1-publisher.exe", "v2-unsigned.exe", not_signed},
        {"tampered update", kTestUpdater, "v1-publisher.exe", "v2-tampered.exe", not_signed},
        {"other signer", kTestUpdater, "v1-publisher.exe", "v2-other.exe", other_signer},
        {"untrusted root, other signer", kTestUpdater, "v1-publisher.exe", "v2-rogue.exe", other_signer},
        {"same signer, not approved", kTestUpdater, "v1-rogue.exe", "v2-rogue.exe", not_approved},
        {"shipped build, placeholder publisher", kUpdater, "v1-publisher.exe", "v2-publisher.exe", not_approved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst(c.installed, c.update, "fail");
        std::string digest = sha_of(inst.staged);
        // A well-formed digest of other data, so the command line is accepted and the comparison
        // with the staged file is what fails.
        if (c.wrong_digest) digest = VekMP::sha256_hex_of_string("something else");
        const RunResult r = run(c.program, inst.args(gone_pid(), digest, "2.0.0"), inst.root.path / "out.txt");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, "Vek:MP Update Failed: " + c.message + "\n");
        // Unlike a command line error, these failures come after logging has begun, so the same
        // message appears in the output and in the log.
        EXPECT_EQ(read_bytes(inst.log), "Starting launcher update to 2.0.0\nLauncher update failed: " + c.message + "\n");
        EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
        // The launcher must be alone in its folder: no backup and no half-written file.
        EXPECT_EQ(entries(inst.install_dir), std::vector<std::string>{"Launcher.exe"});
        EXPECT_EQ(entries(inst.download_dir), (std::vector<std::string>{"Launcher.exe", "updater.log"}));
    }
}

TEST(UpdaterE2E, BackupFailureChangesNothing) {
    Installation inst("v1-publisher.exe", "v2-publisher.exe", "backup");
    // A non-empty folder where the backup must go: it can be neither removed nor replaced.
    fs::create_directories(inst.backup / "keep");
    const RunResult r = run(kTestUpdater, inst.args(gone_pid(), sha_of(inst.staged), "2.0.0"), inst.root.path / "out.txt");
    // The number printed after "Win32" is the errno value here; on Linux EISDIR is 21, giving
    // "(Win32 21)".
    const std::string message = "The installed launcher could not be backed up (Win32 " + std::to_string(EISDIR) + ")";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "Vek:MP Update Failed: " + message + "\n");
    EXPECT_EQ(read_bytes(inst.log), "Starting launcher update to 2.0.0\nLauncher update failed: " + message + "\n");
    EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
    EXPECT_TRUE(fs::is_directory(inst.backup / "keep"));
    EXPECT_EQ(entries(inst.download_dir), (std::vector<std::string>{"Launcher.exe", "updater.log"}));
}

// The fault library makes the move onto the target fail. Whether the move back from the backup
// fails too depends on one more variable, which gives the two outcomes.
TEST(UpdaterE2E, FailedFinalMoveRestoresTheBackupOrSaysItCouldNot) {
    for (const bool restore_fails : {false, true}) {
        SCOPED_TRACE(restore_fails);
        Installation inst("v1-publisher.exe", "v2-publisher.exe", "rollback");
        const std::string target = fs::absolute(inst.target).lexically_normal().string();
        // run() replaces a variable of the same name, so options already set are carried over:
        // "a=1" becomes "a=1:verify_asan_link_order=0".
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> env = {
            "LD_PRELOAD=" + kRenameFault.string(),
            "VEK_FAULT_RENAME_TO=" + target,
            // The preloaded library comes before the sanitizer runtime in sanitizer builds.
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
        };
        // The restoring move starts at the ".previous" file; letting that source through is what
        // allows the rollback to succeed.
        if (!restore_fails) env.push_back("VEK_FAULT_RENAME_ALLOW_FROM=" + target + ".previous");
        const RunResult r = run(kTestUpdater, inst.args(gone_pid(), sha_of(inst.staged), "2.0.0"),
                                inst.root.path / "out.txt", env);
        const std::string message =
            restore_fails ? "The launcher update could not be installed and the previous launcher could not be restored"
                          : "The launcher update could not be installed and was rolled back";
        const std::string shown = message + " (Win32 " + std::to_string(EIO) + ")";
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, "Vek:MP Update Failed: " + shown + "\n");
        EXPECT_EQ(read_bytes(inst.log), "Starting launcher update to 2.0.0\nLauncher update failed: " + shown + "\n");
        // With both moves failing, the old launcher survives only under its backup name.
        if (restore_fails) {
            EXPECT_EQ(entries(inst.install_dir), std::vector<std::string>{"Launcher.exe.previous"});
            EXPECT_TRUE(read_bytes(inst.backup) == inst.installed_bytes) << inst.backup;
        } else {
            // The backup was moved back, not copied, so no ".previous" file remains.
            EXPECT_EQ(entries(inst.install_dir), std::vector<std::string>{"Launcher.exe"});
            EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
        }
        // The staged update is still there after either outcome.
        EXPECT_EQ(entries(inst.download_dir), (std::vector<std::string>{"Launcher.exe", "updater.log"}));
    }
}
