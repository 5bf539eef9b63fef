/*
 * Checks the updater at three levels: parsing the command line, installing a staged launcher, and
 * a whole run with its log and exit code. The install tests work on real signed fixtures copied
 * into a temporary Installation, then compare file bytes and folder listings to show what was
 * changed or left behind. Faults are injected through the settings, whose hooks replace file
 * moves, act between verification steps or point the restart at a missing program. Failures are
 * compared by their exact text, so rewording an updater message means changing it here too.
 */
#include "updater/updater.hpp"

#include "common/sha256.hpp"
#include "platform/files/files.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace VekMP::Updater;

namespace {

const fs::path kFixtures = fs::path(VEK_SOURCE_DIR) / "tests/fixtures/updater";

std::string read_bytes(const fs::path& p) {
    std::string out;
    VekMP::Platform::read_file(p, out);
    return out;
}

// Trailing whitespace is cut because a line break at the end of the fixture would otherwise become
// part of the thumbprint and keep it from matching.
std::string fixture_thumbprint(const char* name) {
    std::string t = read_bytes(kFixtures / name);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    return t;
}

// A folder that lives as long as the object. The name is made of the tag and the process id, so
// two objects with the same tag must not be alive at once in one process: the second would wipe
// the first one's folder.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag) {
        path = fs::temp_directory_path() / ("vek-updater-" + tag + "-" + std::to_string(::getpid()));
        // Clears what an aborted earlier run with the same process id may have left.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Sorted because directory_iterator gives no fixed order. Comparing the full list also catches
// stray temporary files and backups.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Turns the outcome into text so that success and failure fit one comparison: an empty string
// means that nothing was thrown.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// An installed launcher and a staged update in folders of their own.
struct Installation {
    // Must stay the first member: the paths below are initialised from it in order of declaration,
    // and it is destroyed after them.
    TempDir dir{"install"};
    fs::path install_dir = dir.path / "app";
    fs::path download_dir = dir.path / "download";
    fs::path target = install_dir / "Launcher.exe";
    fs::path staged = download_dir / "Launcher.exe";
    std::string installed_bytes;
    std::string staged_bytes;

    // Works on copies, since an install moves and replaces files. The bytes are captured here,
    // before any test changes the files, and serve as the reference for later comparisons.
    Installation(const char* installed, const char* update) {
        fs::create_directories(install_dir);
        fs::create_directories(download_dir);
        fs::copy_file(kFixtures / installed, target);
        fs::copy_file(kFixtures / update, staged);
        installed_bytes = read_bytes(target);
        staged_bytes = read_bytes(staged);
    }
    // Taken from the captured bytes rather than the file, so it remains the digest of the original
    // update even after a test overwrites the staged file.
    std::string digest() const { return VekMP::sha256_hex_of_string(staged_bytes); }
    // The suffix is added to the full name, giving Launcher.exe.previous; replacing the extension
    // would lose the .exe.
    fs::path backup() const { return fs::path(target.string() + ".previous"); }
};

// The baseline under which v1-publisher.exe can be updated to v2-publisher.exe. Tests change one
// setting at a time from here.
UpdaterSettings test_settings() {
    UpdaterSettings s;
    s.approved_publishers = {VEK_TEST_PUBLISHER};
    s.trust_folder = kFixtures / "trust";
    return s;
}

}  // namespace

TEST(ParseUpdaterOptions, CommandLineRules) {
    const std::string pid = "--wait-pid", tgt = "--target", stg = "--staged", sha = "--sha256", ver = "--version";
    const std::string digest(64, 'a');
    // Builds a complete, valid command line, so each case differs from it in one chosen point.
    // Extra arguments go at the end, after all the required options.
    const auto line = [&](std::vector<std::string> extra, std::string pid_value = "42", std::string version = "2.0.0",
                          std::string target = "/opt/vek/Launcher.exe", std::string staged = "/tmp/dl/Launcher.exe") {
        std::vector<std::string> a = {"VekMP-Updater", pid, pid_value, tgt, target, stg, staged, sha, digest, ver, version};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const std::string invalid_pid = "The updater process identifier is invalid";
    const std::string bad_paths = "The updater paths or version are invalid";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;  // empty: accepted
    };
    // The limits are tested on both sides: 4294967295 is the largest 32-bit value and passes,
    // 4294967296 does not; a version of 48 characters passes, 49 fails. Cases with two faults fix
    // the order of the checks. A non-ASCII version with pid 0 reports the characters, repeated
    // unknown options report duplicates although the required ones are absent, and the
    // unsigned-development option is refused even without a value.
    const std::vector<Case> cases = {
        {"valid", line({}), ""},
        {"unknown option ignored", line({"--extra", "x"}), ""},
        {"largest pid", line({}, "4294967295"), ""},
        {"48-character version", line({}, "42", std::string(48, 'v')), ""},
        {"non-ASCII path", line({}, "42", "2.0", "/opt/v\xc3\xa9k/Launcher.exe"), ""},
        {"nothing at all", {}, "The updater command line could not be parsed"},
        {"program name only", {"VekMP-Updater"}, "The updater command line is incomplete"},
        {"unsigned development", line({"--allow-unsigned-development", "1"}), "Unsigned launcher updates are disabled in this build"},
        {"unsigned development first", {"u", "--allow-unsigned-development"}, "Unsigned launcher updates are disabled in this build"},
        {"one-character name", line({"-", "x"}), "The updater command line is invalid"},
        {"single hyphen", line({"-x", "1"}), "The updater command line is invalid"},
        {"no hyphen", line({"extra", "1"}), "The updater command line is invalid"},
        {"name without value", line({"--extra"}), "The updater command line is invalid"},
        {"duplicate", line({"--target", "/x.exe"}), "The updater command line contains duplicates"},
        {"duplicate unknown", {"u", "--a", "1", "--a", "2"}, "The updater command line contains duplicates"},
        {"missing version", {"u", pid, "1", tgt, "/a.exe", stg, "/b.exe", sha, digest}, "The updater command line is incomplete"},
        {"empty value", line({}, "42", ""), "The updater command line is incomplete"},
        {"non-ASCII version", line({}, "42", "2.0\xc3\xa9"), "An updater argument contains unsupported characters"},
        {"non-ASCII before bad pid", line({}, "0", "2.0\xc3\xa9"), "An updater argument contains unsupported characters"},
        {"pid 0", line({}, "0"), invalid_pid},
        {"pid overflow", line({}, "4294967296"), invalid_pid},
        {"pid plus sign", line({}, "+5"), invalid_pid},
        {"pid minus sign", line({}, "-5"), invalid_pid},
        {"pid with letters", line({}, "12a"), invalid_pid},
        {"pid with blank", line({}, " 5"), invalid_pid},
        {"same path", line({}, "42", "2.0", "/a/b/L.exe", "/a/b/./c/../L.exe"), bad_paths},
        {"capital extension", line({}, "42", "2.0", "/a/L.EXE", "/b/L.exe"), bad_paths},
        {"staged not .exe", line({}, "42", "2.0", "/a/L.exe", "/b/L.exe.part"), bad_paths},
        {"49-character version", line({}, "42", std::string(49, 'v')), bad_paths},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of([&] { parse_updater_options(c.args); }), c.message);
    }

    // Both paths come back absolute and normalised: "rel/../app/L.exe" becomes app/L.exe under the
    // current folder, and "/tmp//dl/./L.exe" becomes "/tmp/dl/L.exe". Spaces and quotes in the
    // version are kept as they are.
    const UpdaterOptions o = parse_updater_options(line({}, "4294967295", "1.0 \"x\"", "rel/../app/L.exe", "/tmp//dl/./L.exe"));
    EXPECT_EQ(o.waitPid, 4294967295u);
    EXPECT_EQ(o.target, (fs::current_path() / "app/L.exe").lexically_normal());
    EXPECT_EQ(o.staged, fs::path("/tmp/dl/L.exe"));
    EXPECT_EQ(o.sha256, digest);
    EXPECT_EQ(o.version, "1.0 \"x\"");
    EXPECT_FALSE(o.allowUnsignedDevelopment);
}

TEST(UpdaterHelpers, HexAndErrorTexts) {
    // Each byte gives two lowercase digits, so 0x0f must keep its leading zero as "0f".
    EXPECT_EQ(bytes_to_hex({0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
    EXPECT_STREQ(win32_error("Something failed", 18).what(), "Something failed (Win32 18)");
}

TEST(InstallStagedLauncher, SamePublisherWithUntrustedRootIsAccepted) {
    // Both launchers carry the same signer certificate; its chain ends in a root that the trust
    // folder does not hold.
    {
        Installation inst("v1-rogue.exe", "v2-rogue.exe");
        UpdaterSettings s = test_settings();
        // Approval is given to the rogue signer itself, which leaves the unknown root as the one
        // unusual thing about this update.
        s.approved_publishers = {fixture_thumbprint("rogue.sha256")};
        install_staged_launcher(inst.target, inst.staged, inst.digest(), false, s);
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both
        // executables in full.
        EXPECT_TRUE(read_bytes(inst.target) == inst.staged_bytes) << inst.target;
        EXPECT_TRUE(read_bytes(inst.backup()) == inst.installed_bytes) << inst.backup();
    }
    {
        Installation inst("v1-publisher.exe", "v2-publisher.exe");
        UpdaterSettings s = test_settings();
        // The tag differs from the "install" used by Installation, so creating this folder does
        // not wipe that one. Being empty, it offers no root at all for the usual publisher's
        // chain.
        TempDir empty_trust("trust");
        s.trust_folder = empty_trust.path;
        install_staged_launcher(inst.target, inst.staged, inst.digest(), false, s);
        EXPECT_TRUE(read_bytes(inst.target) == inst.staged_bytes) << inst.target;
        // After a successful install neither the staged file nor a private copy is left in the
        // download folder.
        EXPECT_EQ(entries(inst.download_dir), std::vector<std::string>{});
    }
}

TEST(InstallStagedLauncher, PublisherRules) {
    const std::string other_signer = "The launcher update was not signed by the installed publisher";
    const std::string not_approved = "The launcher update was not signed by an approved Vek:MP publisher";
    const std::string not_signed = "The launcher update does not have a valid Authenticode signature";
    struct Case {
        const char* installed;
        const char* update;
        std::vector<std::string> approved;
        std::string message;
    };
    const std::string publisher = VEK_TEST_PUBLISHER;
    const std::string other = fixture_thumbprint("other.sha256");
    // The rules apply together. In the first case both signers are approved, yet the update is
    // refused because its signer differs from the installed one. In the third the signers match
    // but are not on the approved list. The unsigned v1 shows that the installed launcher needs a
    // valid signature as well.
    const Case cases[] = {
        {"v1-publisher.exe", "v2-other.exe", {publisher, other}, other_signer},  // approved, yet another signer
        {"v1-publisher.exe", "v2-rogue.exe", {publisher}, other_signer},
        {"v1-publisher.exe", "v2-publisher.exe", {other}, not_approved},
        {"v1-unsigned.exe", "v2-publisher.exe", {publisher}, not_signed},
        {"v1-publisher.exe", "v2-unsigned.exe", {publisher}, not_signed},
        {"v1-publisher.exe", "v2-tampered.exe", {publisher}, not_signed},
        {"v1-publisher.exe", "v2-server-auth.exe", {publisher}, not_signed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + " <- " + c.update);
        Installation inst(c.installed, c.update);
        UpdaterSettings s = test_settings();
        s.approved_publishers = c.approved;
        EXPECT_EQ(message_of([&] { install_staged_launcher(inst.target, inst.staged, inst.digest(), false, s); }),
                  c.message);
        EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
        // A refusal leaves no trace: no backup beside the target, and below, the staged file still
        // there without a copy next to it.
        EXPECT_EQ(entries(inst.install_dir), std::vector<std::string>{"Launcher.exe"});
        EXPECT_EQ(entries(inst.download_dir), std::vector<std::string>{"Launcher.exe"});
    }
}

TEST(InstallStagedLauncher, DigestRules) {
    Installation inst("v1-publisher.exe", "v2-publisher.exe");
    const UpdaterSettings s = test_settings();
    const std::string failed = "The staged launcher update failed verification";
    std::string wrong = inst.digest();
    // Changes one digit while keeping 64 valid hex characters, so the value is well formed but
    // wrong.
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    // In turn: one wrong digit, 63 digits, 65 digits, and 64 characters that are not hex. All give
    // the same message as a mismatch.
    for (const std::string& digest : {wrong, inst.digest().substr(1), inst.digest() + "0", std::string(64, 'g')}) {
        EXPECT_EQ(message_of([&] { install_staged_launcher(inst.target, inst.staged, digest, false, s); }), failed);
    }
    // A file that is not there gets its own message with the path, distinct from a failed
    // comparison.
    EXPECT_EQ(message_of([&] { install_staged_launcher(inst.target, inst.download_dir / "missing.exe", inst.digest(), false, s); }),
              "Cannot open file for SHA-256: " + (inst.download_dir / "missing.exe").string());
    EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;

    // Upper-case digits are accepted too. This install succeeds and changes the target, so it has
    // to come after the refusals that share the same Installation.
    std::string upper = inst.digest();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    install_staged_launcher(inst.target, inst.staged, upper, false, s);
    EXPECT_TRUE(read_bytes(inst.target) == inst.staged_bytes) << inst.target;
}

TEST(InstallStagedLauncher, FailedFinalMoveRollsBackAndSaysWhetherItCould) {
    for (const bool restore_fails : {false, true}) {
        SCOPED_TRACE(restore_fails);
        Installation inst("v1-publisher.exe", "v2-publisher.exe");
        UpdaterSettings s = test_settings();
        int calls = 0;
        // Counts the moves to pick the one that fails: the first sets the installed launcher aside
        // as the backup, the second puts the update in place, the third brings the backup back. A
        // non-zero return is an error number; the moves not chosen really happen.
        s.move_file = [&](const fs::path& from, const fs::path& to) {
            ++calls;
            if (calls == 2) return EIO;                    // installing the update
            if (calls == 3 && restore_fails) return EACCES;  // restoring the backup
            return VekMP::Platform::move_file_write_through_errno(from, to);
        };
        const std::string message =
            message_of([&] { install_staged_launcher(inst.target, inst.staged, inst.digest(), false, s); });
        // Exactly three, so a failed move is not tried again.
        EXPECT_EQ(calls, 3);
        if (restore_fails) {
            // The code shown is EIO from the failed install, not EACCES from the failed restore,
            // so the first cause is the one reported.
            EXPECT_EQ(message, "The launcher update could not be installed and the previous launcher could not be "
                               "restored (Win32 " + std::to_string(EIO) + ")");
            EXPECT_FALSE(fs::exists(inst.target));
            // With no launcher at the target, the backup is the remaining copy of the old version
            // and must survive.
            EXPECT_TRUE(read_bytes(inst.backup()) == inst.installed_bytes) << inst.backup();
        } else {
            EXPECT_EQ(message, "The launcher update could not be installed and was rolled back (Win32 " +
                                   std::to_string(EIO) + ")");
            EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
            // The restore is a move, so the backup name is free again.
            EXPECT_FALSE(fs::exists(inst.backup()));
        }
        // The private copy is gone, the staged file is left as it was.
        EXPECT_EQ(entries(inst.download_dir), std::vector<std::string>{"Launcher.exe"});
    }
}

TEST(InstallStagedLauncher, StagedFileReplacedDuringInstallCannotReachTheTarget) {
    // Once verified, the update is a private copy: replacing the staged file while the install
    // runs (here: when the backup is made) leaves the verified bytes to be installed.
    Installation inst("v1-publisher.exe", "v2-publisher.exe");
    UpdaterSettings s = test_settings();
    s.move_file = [&](const fs::path& from, const fs::path& to) {
        // Recognises the backup step by its destination. By then the update has been verified but
        // not yet moved to the target.
        if (to == inst.backup()) {
            fs::copy_file(kFixtures / "v2-tampered.exe", inst.staged, fs::copy_options::overwrite_existing);
        }
        return VekMP::Platform::move_file_write_through_errno(from, to);
    };
    install_staged_launcher(inst.target, inst.staged, inst.digest(), false, s);
    // staged_bytes was captured before the swap, so equality here shows that the verified bytes
    // were installed and not the tampered file now at the staged path.
    EXPECT_TRUE(read_bytes(inst.target) == inst.staged_bytes) << inst.target;
    EXPECT_TRUE(read_bytes(inst.backup()) == inst.installed_bytes) << inst.backup();
}

TEST(InstallStagedLauncher, OnlyARegularStagedFileIsRead) {
    // A FIFO would block the digest forever, a device would never end, a folder cannot be read.
    Installation inst("v1-publisher.exe", "v2-publisher.exe");
    const UpdaterSettings s = test_settings();
    const fs::path fifo = inst.download_dir / "fifo.exe";
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path device = inst.download_dir / "device.exe";
    // A link rather than a device node, which would need privileges to create. It also shows that
    // the kind of file is judged after following the link.
    fs::create_symlink("/dev/zero", device);
    const fs::path folder = inst.download_dir / "folder.exe";
    fs::create_directories(folder);
    for (const fs::path& staged : {fifo, device, folder}) {
        SCOPED_TRACE(staged);
        EXPECT_EQ(message_of([&] { install_staged_launcher(inst.target, staged, inst.digest(), false, s); }),
                  "Cannot open file for SHA-256: " + staged.string());
    }
    EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
    // No backup means the refusal came before the installed launcher was touched.
    EXPECT_FALSE(fs::exists(inst.backup()));
}

TEST(InstallStagedLauncher, StagedFileRewrittenAfterItsDigestIsNotInstalled) {
    // An older build of the same publisher written into the staged file between its digest check
    // and the copy: the copy's own digest no longer matches.
    Installation inst("v1-publisher.exe", "v2-publisher.exe");
    UpdaterSettings s = test_settings();
    // Runs after the staged file's digest has matched and before it is copied. The replacement is
    // validly signed by the installed publisher, so the signature rules would let it through and
    // the copy's digest has to stop it.
    s.after_staged_hashed = [&] {
        // The stream closes when the hook returns, so the new content is fully written before the
        // copy starts.
        std::ofstream out(inst.staged, std::ios::binary | std::ios::trunc);
        out << read_bytes(kFixtures / "v1-publisher.exe");
    };
    EXPECT_EQ(message_of([&] { install_staged_launcher(inst.target, inst.staged, inst.digest(), false, s); }),
              "The staged launcher update failed verification");
    EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
    EXPECT_EQ(entries(inst.install_dir), std::vector<std::string>{"Launcher.exe"});
}

TEST(RunUpdater, ControlCharactersInLoggedValuesCannotForgeLines) {
    Installation inst("v1-publisher.exe", "v2-publisher.exe");
    UpdaterSettings s = test_settings();
    // A program that does not exist makes the restart fail, so no real launcher runs and the exit
    // code is 1 although the install itself succeeds.
    s.launch_with = inst.dir.path / "no-such-loader";
    std::FILE* sink = std::tmpfile();
    s.message_sink = sink;
    // Holds a line break followed by the exact text of the updater's own success line, which would
    // pass for a real entry if written unescaped.
    const std::string version = "2.0\nLauncher update installed successfully\r";
    // The process id is far above what Linux hands out, so there is no launcher to wait for and
    // the run goes straight on to the install.
    EXPECT_EQ(run_updater({"VekMP-Updater", "--wait-pid", "4294967295", "--target", inst.target.string(), "--staged",
                           inst.staged.string(), "--sha256", inst.digest(), "--version", version},
                          s),
              1);
    std::fclose(sink);
    // The line break and carriage return appear as the visible text \x0A and \x0D, so the log has
    // three real lines. The second is the updater's own.
    EXPECT_EQ(read_bytes(inst.download_dir / kUpdaterLogName),
              "Starting launcher update to 2.0\\x0ALauncher update installed successfully\\x0D\n"
              "Launcher update installed successfully\n"
              "Launcher update failed: The updated launcher could not be started\n");
}

TEST(RunUpdater, FailuresAreLoggedAndShown) {
    Installation inst("v1-publisher.exe", "v2-publisher.exe");
    const fs::path log = inst.download_dir / kUpdaterLogName;
    // Runs the updater once and hands back what it showed through shown. The settings are taken by
    // value, so the temporary sink set here does not outlive the call in the caller's copy.
    const auto run = [&](UpdaterSettings s, std::uint32_t pid, std::string& shown) {
        std::FILE* sink = std::tmpfile();
        s.message_sink = sink;
        const int code = run_updater({"VekMP-Updater", "--wait-pid", std::to_string(pid), "--target", inst.target.string(),
                                      "--staged", inst.staged.string(), "--sha256", inst.digest(), "--version", "2.0.0"},
                                     s);
        // Goes back to the start; a stream must also be repositioned between writing and reading.
        std::rewind(sink);
        char buf[512] = {};
        shown.assign(buf, std::fread(buf, 1, sizeof buf - 1, sink));
        std::fclose(sink);
        return code;
    };

    // A launcher that does not close in time.
    const pid_t launcher = VekMP::Platform::start_program("/bin/sleep", {"30"});
    // Stops the test before the kill below, which would signal a whole group of processes if given
    // 0 or a negative id.
    ASSERT_GT(launcher, 0);
    UpdaterSettings s = test_settings();
    s.launcher_exit_timeout = std::chrono::milliseconds(50);
    std::string shown;
    EXPECT_EQ(run(s, static_cast<std::uint32_t>(launcher), shown), 1);
    ::kill(launcher, SIGKILL);
    ::waitpid(launcher, nullptr, 0);
    EXPECT_EQ(shown, "Vek:MP Update Failed: The launcher did not close in time for the update\n");
    EXPECT_EQ(read_bytes(log), "Starting launcher update to 2.0.0\n"
                               "Launcher update failed: The launcher did not close in time for the update\n");
    // The timeout leaves the installed launcher as it was, which also lets the second half reuse
    // this Installation.
    EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;

    // The launcher cannot be started again: the update stays installed, the run fails.
    fs::remove(log);
    // Starts from fresh settings, which drops the 50 ms timeout.
    s = test_settings();
    s.launch_with = inst.dir.path / "no-such-loader";
    EXPECT_EQ(run(s, 4294967295u, shown), 1);
    EXPECT_EQ(shown, "Vek:MP Update Failed: The updated launcher could not be started\n");
    EXPECT_EQ(read_bytes(log), "Starting launcher update to 2.0.0\n"
                               "Launcher update installed successfully\n"
                               "Launcher update failed: The updated launcher could not be started\n");
    // A failed restart does not undo the install: the new launcher stays at the target.
    EXPECT_TRUE(read_bytes(inst.target) == inst.staged_bytes) << inst.target;
}

TEST(RunUpdater, LauncherThatCannotBeWatched) {
    // No descriptor is left for watching the launcher (nor for the log, whose lines are dropped).
    Installation inst("v1-publisher.exe", "v2-publisher.exe");
    UpdaterSettings s = test_settings();
    // Opened before the limit is lowered, so the sink already has its descriptor and the message
    // can still be written.
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    s.message_sink = sink;
    // The test's own process id is certain to be running, so the updater has to try to watch it.
    const std::vector<std::string> args = {"VekMP-Updater", "--wait-pid", std::to_string(::getpid()), "--target",
                                           inst.target.string(), "--staged", inst.staged.string(), "--sha256",
                                           inst.digest(), "--version", "2.0.0"};
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest unused descriptor number; closing it at once leaves that number free
    // again.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If 0 to 5 are in use, dup returned 6, and
    // a limit of 6 leaves nothing to hand out. Descriptors already open keep working, and the hard
    // limit is untouched so the old value can be restored.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The result is stored and judged later, so the limit is restored first; the checks below open
    // files and need descriptors again.
    const int code = run_updater(args, s);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(code, 1);
    std::rewind(sink);
    char buf[256] = {};
    EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf - 1, sink)),
              "Vek:MP Update Failed: The updater could not monitor the launcher process\n");
    std::fclose(sink);
    // The log could not be opened, and the run still reached its message and exit code without it.
    EXPECT_FALSE(fs::exists(inst.download_dir / kUpdaterLogName));
    EXPECT_TRUE(read_bytes(inst.target) == inst.installed_bytes) << inst.target;
}
