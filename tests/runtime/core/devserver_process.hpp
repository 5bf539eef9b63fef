/*
 * Starts the server with its standard output on a pipe, and a reader thread cuts that output into
 * lines. Tests wait on the growing list for a line with a given prefix, which also tells them how
 * far the server has come. The mutex guards the list and the closed flag, and the condition
 * variable wakes waiters when either changes. Destruction stops the child first and then the
 * thread.
 */
#pragma once
// Runs vekmp-devserver as a child process for end-to-end tests and collects its event lines.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace VekMP::Testing {

class DevServerProcess {
public:
    explicit DevServerProcess(const std::vector<std::string>& args) {
        const std::string program = std::string(VEK_BIN_DIR) + "/vekmp-devserver";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on standard output does not inherit close-on-exec, so it survives the exec
        // while both original pipe ends close in the child.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> storage;
        storage.push_back(program);
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers lead into the strings in storage, which must not grow or change until the
        // spawn returns.
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        // The parent's write end has to close too, or the reader would never see end of file after
        // the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The destructor does not run when the constructor throws, so the read end is closed by
        // hand.
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }

    // The order matters: the child's exit closes its end of the pipe, which ends the read loop.
    // Joining first would block for as long as the server runs.
    ~DevServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    // Waits (at most `timeout`) for a line beginning with `prefix` after index `from`; returns it.
    std::string wait_for_line(const std::string& prefix, std::size_t from = 0,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        // Lines are searched before the closed flag is looked at, so a match printed just before
        // exit is still found. Passing an earlier line_count() as from skips older output.
        const bool ok = changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) == 0) {
                    found = lines_[i];
                    return true;
                }
            }
            // Once output has ended no new line can come, so the wait stops early and the call
            // throws.
            return closed_;
        });
        if (!ok || found.empty()) throw std::runtime_error("devserver did not print: " + prefix + "\n" + joined());
        return found;
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    std::size_t line_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }

private:
    // Takes no lock itself: wait_for_line calls it with the mutex already held, and locking again
    // would deadlock.
    std::string joined() const {
        std::string all;
        for (const auto& l : lines_) all += "  | " + l + "\n";
        return all;
    }

    void read_lines(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            // One read can hold several lines or part of one; "ab\ncd" stores "ab" and keeps "cd"
            // until its newline arrives.
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

}  // namespace VekMP::Testing
