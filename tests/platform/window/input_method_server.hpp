#pragma once
// uim-xim with uim's Latin engine (dead-key compositions) on the test's X display, for the tests of
// text composition. The server gets its locale and private uim files in its own environment only;
// the client side (XMODIFIERS and LC_CTYPE in the environment while the window system opens) is
// ClientLocale.

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

extern char** environ;

namespace VekTest {

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs a call that could block on another process (an input method that does not answer) with a
// deadline: past it the test program prints what blocked and exits, instead of hanging CI.
inline void finishes_within(std::chrono::seconds limit, const char* what, std::function<void()> call) {
    std::packaged_task<void()> task(std::move(call));
    auto done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    worker.join();
    done.get();
}

class InputMethodServer {
public:
    static constexpr const char* kLocale = "en_US.UTF-8";

    // Starts the server; `missing` is set when uim or the locale is not installed, `error` when
    // it is and the server still did not come up.
    InputMethodServer() {
        for (const char* path : {"/usr/bin/uim-xim", "/usr/bin/uim-module-manager", "/usr/share/uim/latin.scm"})
            if (::access(path, R_OK) != 0) {
                missing = std::string(path) + " is not installed (Debian packages uim-xim, uim, uim-data)";
                return;
            }
        if (locale_t l = ::newlocale(LC_CTYPE_MASK, kLocale, locale_t(0))) {
            ::freelocale(l);
        } else {
            missing = std::string("the ") + kLocale + " locale is not compiled (localedef -i en_US -f UTF-8)";
            return;
        }
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            error = "no DISPLAY";
            return;
        }
        if (!wait_until([] { return !running(); }, std::chrono::seconds(10))) {
            error = "another uim-xim serves this display";
            return;
        }
        char pattern[] = "/tmp/vek-xim-XXXXXX";
        if (!::mkdtemp(pattern)) {
            error = "no temporary folder";
            return;
        }
        dir_ = pattern;
        // uim's files with only the Latin engine registered, so the server starts with it.
        const auto scm = dir_ / "scm";
        std::filesystem::create_directories(scm);
        std::filesystem::create_directories(dir_ / "home");
        for (const auto& e : std::filesystem::directory_iterator("/usr/share/uim")) {
            const auto name = e.path().filename();
            if (name == "installed-modules.scm" || name == "loader.scm") continue;
            std::filesystem::create_symlink(e.path(), scm / name);
        }
        const std::vector<std::string> env = {"DISPLAY=" + std::string(display), std::string("LANG=") + kLocale,
                                              "LIBUIM_SCM_FILES=" + scm.string(), "HOME=" + (dir_ / "home").string()};
        pid_t manager = 0;
        if (!spawn({"/usr/bin/uim-module-manager", "--register", "latin", "--path", scm.string()}, env, manager) ||
            finish(manager, std::chrono::seconds(30)) != 0) {
            error = "uim-module-manager could not register the Latin engine: " + log();
            return;
        }
        if (!spawn({"/usr/bin/uim-xim", "--engine=latin"}, env, server_)) {
            error = "uim-xim could not be started";
            return;
        }
        if (!wait_until([&] { return running() || exited(); }, std::chrono::seconds(30)) || !running()) {
            error = "uim-xim did not take its selection within 30 s: " + log();
            stop();
        }
    }
    ~InputMethodServer() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    InputMethodServer(const InputMethodServer&) = delete;
    InputMethodServer& operator=(const InputMethodServer&) = delete;

    bool ok() const { return missing.empty() && error.empty(); }

    // Stops the server and the helper it starts; true once its selection is gone from the display.
    bool stop() {
        if (dir_.empty() || stopped_) return true;
        stopped_ = true;
        if (server_ > 0) {
            signal_all(SIGTERM);
            if (finish(server_, std::chrono::seconds(10)) == kStillRunning) {
                signal_all(SIGKILL);
                finish(server_, std::chrono::seconds(10));
            }
            server_ = 0;
        }
        signal_all(SIGKILL);  // a helper that outlived the server
        return wait_until([] { return !running(); }, std::chrono::seconds(10));
    }

    // Whether uim's server owns its selection on the display.
    static bool running() {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return false;
        const Atom uim = XInternAtom(d, "@server=uim", True);
        const bool owned = uim != 0 && XGetSelectionOwner(d, uim) != 0;
        XCloseDisplay(d);
        return owned;
    }

    std::string missing;
    std::string error;

private:
    static constexpr int kStillRunning = -2;

    bool exited() {
        int status = 0;
        return server_ > 0 && ::waitpid(server_, &status, WNOHANG) == server_ && (server_ = 0, true);
    }
    std::string log() const {
        std::ifstream in(dir_ / "log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    }
    // The server, and the helper server it starts in the background, carry this run's uim path.
    void signal_all(int sig) const {
        if (dir_.empty()) return;
        const std::string marker = "LIBUIM_SCM_FILES=" + (dir_ / "scm").string() + '\0';
        std::error_code ec;
        for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = p.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(p.path() / "environ", std::ios::binary);
            const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (env.find(marker) != std::string::npos) ::kill(pid_t(std::stoi(name)), sig);
        }
    }
    // Waits for a child with a deadline: its exit status, -1 when it died of a signal.
    static int finish(pid_t pid, std::chrono::seconds limit) {
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return kStillRunning;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Starts a program with the test's environment, less its locale and input method settings,
    // plus `extra`; its output goes to the log.
    bool spawn(std::vector<std::string> args, const std::vector<std::string>& extra, pid_t& pid) const {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            const std::string_view name = v.substr(0, v.find('='));
            if (name == "LANG" || name == "LANGUAGE" || name.substr(0, 3) == "LC_" || name == "XMODIFIERS" ||
                name == "HOME" || name == "DISPLAY" || name.substr(0, 6) == "LIBUIM")
                continue;
            env_strings.emplace_back(v);
        }
        env_strings.insert(env_strings.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log_path = (dir_ / "log").string();
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        // Not the test runner's output: a helper left behind would keep it open.
        posix_spawn_file_actions_addopen(&files, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        const bool ok = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&files);
        return ok;
    }

    std::filesystem::path dir_;
    pid_t server_ = 0;
    bool stopped_ = false;
};

// The client's environment while a window system opens its input method: XMODIFIERS names the
// server and LC_CTYPE a locale of its language (as a user's session would have them); put back when
// this goes.
class ClientLocale {
public:
    ClientLocale() {
        for (const char* name : {"XMODIFIERS", "LC_ALL", "LC_CTYPE"}) {
            const char* v = std::getenv(name);
            saved_.push_back({name, v != nullptr, v ? v : ""});
        }
        ::setenv("XMODIFIERS", "@im=uim", 1);
        ::unsetenv("LC_ALL");
        ::setenv("LC_CTYPE", InputMethodServer::kLocale, 1);
    }
    ~ClientLocale() {
        for (const auto& s : saved_) {
            if (s.set) ::setenv(s.name, s.value.c_str(), 1);
            else ::unsetenv(s.name);
        }
    }
    ClientLocale(const ClientLocale&) = delete;
    ClientLocale& operator=(const ClientLocale&) = delete;

private:
    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved_;
};

}  // namespace VekTest
