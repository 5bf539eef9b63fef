/*
 * Checks how the runtime turns its command line and environment into options, and how it words the
 * failures. Helpers build an argument array, run the parser and either hand back the options or
 * the reported error text. Tests that depend on the data folder change environment variables
 * through a guard whose destructor puts them back, so the order of tests does not matter to them.
 * The last tests cover the separate command line check and the option lookup on its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/runtime_options.hpp"

namespace {

using VekMP::Client::parse_runtime_options;
using VekMP::Client::RuntimeOptions;

// Revisions are accepted at 64 characters; the failure table tries 63 and 65 and both are refused.
const std::string kRevision(64, 'a');

// Takes the arguments by value because the program name is put in front, as in a real argv. The
// pointers refer to the strings in args, so the loop must use references and args must not change
// once they are collected.
RuntimeOptions parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vek_client_runtime");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_runtime_options(static_cast<int>(argv.size()), argv.data());
}

// Runs the parser and returns what the failure report prints, checking on the way that the report
// yields exit code 1. Accepted arguments give a marker text, so a missing exception shows up as a
// plain mismatch.
std::string failure_of(const std::vector<std::string>& args) {
    try {
        parse(args);
    } catch (const std::exception& e) {
        std::ostringstream err;
        EXPECT_EQ(VekMP::Client::report_runtime_failure(err, e), 1);
        return err.str();
    }
    return "(accepted)";
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    // Saves the current value before changing it; a null value clears the variable. The old text
    // is copied into a string because the pointer from getenv may stop being valid after setenv or
    // unsetenv.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        // Goes backwards so that a variable set twice ends at its original value. With
        // XDG_DATA_HOME set to "/xdg/data" and then "relative", the second entry restores
        // "/xdg/data" and the first then restores what was there before the test.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else ::unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name;
        // Tells a variable that was unset from one that was set but empty, so the first is cleared
        // again instead of left empty.
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

TEST(RuntimeOptions, ParsesEveryOptionInAnyOrder) {
    const RuntimeOptions o = parse({"--log", "/l/x.log", "--borderless", "--game-pid", "4294967295",
                                    "--resource-url", "http://10.0.0.2:9000", "--gameplay-status", "/s.json",
                                    "--cache-dir", "/c/cache", "--resource-revision", kRevision, "--unknown"});
    // The largest 32-bit process id still fits; one more is refused in the failure table. The
    // unknown option at the end of the arguments is skipped without an error.
    EXPECT_EQ(o.game_pid, 4294967295u);
    EXPECT_TRUE(o.borderless);
    EXPECT_EQ(o.resource_url, "http://10.0.0.2:9000");
    EXPECT_EQ(o.resource_revision, kRevision);
    EXPECT_EQ(o.cache_dir, "/c/cache");
    EXPECT_EQ(o.log, "/l/x.log");
    EXPECT_EQ(o.gameplay_status, "/s.json");
}

TEST(RuntimeOptions, DefaultsFollowTheDataFolderAndTheCacheFolder) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", "/xdg/data");
    RuntimeOptions o = parse({"--game-pid", "12", "--resource-revision", kRevision});
    EXPECT_EQ(o.resource_url, "http://127.0.0.1:7780");
    EXPECT_FALSE(o.borderless);
    EXPECT_EQ(o.cache_dir, "/xdg/data/VekMultiplayer/resource-cache");
    EXPECT_EQ(o.log, "/xdg/data/VekMultiplayer/client-runtime.log");
    EXPECT_TRUE(o.gameplay_status.empty());

    // A relative XDG_DATA_HOME is ignored in favour of the home folder.
    env.set("XDG_DATA_HOME", "relative");
    env.set("HOME", "/home/p");
    o = parse({"--game-pid", "12", "--resource-revision", kRevision});
    EXPECT_EQ(o.cache_dir, "/home/p/.local/share/VekMultiplayer/resource-cache");

    // --log alone leaves the cache in its default place; an empty value means the default.
    o = parse({"--game-pid", "12", "--resource-revision", kRevision, "--log", "/elsewhere/r.log"});
    EXPECT_EQ(o.cache_dir, "/home/p/.local/share/VekMultiplayer/resource-cache");
    EXPECT_EQ(o.log, "/elsewhere/r.log");
    o = parse({"--game-pid", "12", "--resource-revision", kRevision, "--cache-dir", "/cache", "--log", ""});
    // The default log sits beside the cache folder, not inside it: the parent of "/cache" is "/",
    // which gives "/client-runtime.log".
    EXPECT_EQ(o.log, "/client-runtime.log");
}

TEST(RuntimeOptions, SearchRules) {
    // First occurrence counts; a joined form is ignored; a value equal to an option name is taken.
    RuntimeOptions o = parse({"--game-pid", "7", "--game-pid", "8", "--game-pid=9", "--resource-revision",
                              kRevision, "--cache-dir", "/c", "--borderless"});
    EXPECT_EQ(o.game_pid, 7u);
    EXPECT_TRUE(o.borderless);  // recognised as the very last argument
    // "--log" is taken as the cache folder and is then matched again as an option of its own, with
    // "x" as its value.
    o = parse({"--cache-dir", "--log", "x", "--game-pid", "7", "--resource-revision", kRevision});
    EXPECT_EQ(o.cache_dir, "--log");
    EXPECT_EQ(o.log, "x");  // values are scanned as options too

    // The value conversion reads like strtoull.
    EXPECT_EQ(parse({"--game-pid", "12abc", "--resource-revision", kRevision, "--cache-dir", "/c"}).game_pid, 12u);
    // Leading blanks and a plus sign are accepted, while in the line above reading stops at the
    // first character that is not a digit.
    EXPECT_EQ(parse({"--game-pid", " \t+42", "--resource-revision", kRevision, "--cache-dir", "/c"}).game_pid, 42u);
}

TEST(RuntimeOptions, InvalidCommandLinesFailWithTheirMessages) {
    EnvGuard env;
    // Gives the data folder a usable value, so the failures below come from the arguments alone.
    env.set("XDG_DATA_HOME", "/xdg");
    const std::string r = kRevision;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first row lacks both required options and shows that the revision is reported first. An
    // option in last place has no value and counts as missing. "-1" wraps to 18446744073709551615
    // in the unsigned conversion, which is past the 32-bit range, and "-0" becomes 0, so both end
    // as an invalid id. 18446744073709551616 does not fit 64 bits and fails in the conversion
    // itself.
    const std::vector<Case> cases = {
        {{}, "--resource-revision is required"},
        {{"--game-pid", "5"}, "--resource-revision is required"},
        {{"--game-pid", "5", "--resource-revision", std::string(63, 'a')}, "--resource-revision is required"},
        {{"--game-pid", "5", "--resource-revision", std::string(65, 'a')}, "--resource-revision is required"},
        {{"--game-pid", "5", "--resource-revision"}, "--resource-revision is required"},
        {{"--resource-revision", r}, "--game-pid is required"},
        {{"--resource-revision", r, "--game-pid"}, "--game-pid is required"},
        {{"--resource-revision", r, "--game-pid", "0"}, "Invalid --game-pid"},
        {{"--resource-revision", r, "--game-pid", "4294967296"}, "Invalid --game-pid"},
        {{"--resource-revision", r, "--game-pid", "-1"}, "Invalid --game-pid"},
        {{"--resource-revision", r, "--game-pid", "-0"}, "Invalid --game-pid"},
        {{"--resource-revision", r, "--game-pid", "abc"}, "invalid stoull argument"},
        {{"--resource-revision", r, "--game-pid", ""}, "invalid stoull argument"},
        {{"--resource-revision", r, "--game-pid", "-"}, "invalid stoull argument"},
        {{"--resource-revision", r, "--game-pid", "18446744073709551616"}, "stoull argument out of range"},
        {{"--resource-revision", r, "--game-pid", "18446744073709551615"}, "Invalid --game-pid"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(failure_of(c.args), "Vek client runtime: " + c.message + "\n") << line;
    }
}

TEST(RuntimeOptions, MissingDataFolderFailsOnlyWithoutCacheDir) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", nullptr);
    EXPECT_EQ(failure_of({"--game-pid", "5", "--resource-revision", kRevision}),
              "Vek client runtime: LOCALAPPDATA is unavailable\n");
    // An empty HOME is treated like an unset one.
    env.set("HOME", "");
    EXPECT_EQ(failure_of({"--game-pid", "5", "--resource-revision", kRevision}),
              "Vek client runtime: LOCALAPPDATA is unavailable\n");
    // The slash and 259 letters make a path of 260 characters, which is refused as a data folder.
    // HOME is still empty here, so nothing else can supply one.
    env.set("XDG_DATA_HOME", ("/" + std::string(259, 'x')).c_str());
    EXPECT_EQ(failure_of({"--game-pid", "5", "--resource-revision", kRevision}),
              "Vek client runtime: LOCALAPPDATA is unavailable\n");
    // The environment is still unusable, yet parsing succeeds: with a cache folder given, the
    // log's default comes from that folder's parent.
    EXPECT_EQ(parse({"--game-pid", "5", "--resource-revision", kRevision, "--cache-dir", "/c/d"}).log,
              "/c/client-runtime.log");
}

// The check the program runs first lets an empty path through (its default), and only those.
TEST(RuntimeOptions, CommandLineCheckTakesEmptyPathsAsTheirDefaults) {
    // Returns the exception's text, or "run" when the check lets the arguments through.
    const auto check = [](std::vector<std::string> args) -> std::string {
        args.insert(args.begin(), "vek_client_runtime");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        try {
            VekMP::Client::check_runtime_command_line(static_cast<int>(argv.size()), argv.data());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "run";
    };
    const std::vector<std::string> base = {"--game-pid", "5", "--resource-revision", kRevision};
    for (const char* option : {"--cache-dir", "--log", "--gameplay-status"}) {
        // Starts from a fresh copy of the valid arguments, so each pass tests one empty path
        // alone.
        auto args = base;
        args.insert(args.end(), {option, ""});
        EXPECT_EQ(check(args), "run") << option;
    }
    auto args = base;
    args.insert(args.end(), {"--resource-url", ""});
    EXPECT_EQ(check(args), "invalid value for --resource-url:  (an http:// address expected)");
}

TEST(RuntimeOptions, FindOptionValueSkipsTheLastArgument) {
    const char* argv[] = {"prog", "--a", "1", "--b"};
    EXPECT_EQ(VekMP::Client::find_option_value(4, argv, "--a"), "1");
    EXPECT_FALSE(VekMP::Client::find_option_value(4, argv, "--b").has_value());
    // The count sets the limit, not the array: with 2 arguments "--a" is the last one, so the "1"
    // behind it is not read.
    EXPECT_FALSE(VekMP::Client::find_option_value(2, argv, "--a").has_value());
    EXPECT_EQ(VekMP::Client::runtime_failure_message("x"), "Vek client runtime: x");
}

}  // namespace
