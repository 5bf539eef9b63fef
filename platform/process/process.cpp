/*
 * Watches a process by its id until it ends, and spawns programs without a shell. A watch is
 * opened through a pidfd when the kernel grants one, and otherwise by probing the id with signal
 * 0; wait then picks its method by whether a pidfd is held. Both ways count a zombie as ended and
 * neither reaps it, so a child from start_program stays a zombie until its parent collects it.
 */
#include "platform/process/process.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace VekMP::Platform {
namespace {

using Clock = std::chrono::steady_clock;

// A zombie has ended but still holds its id until its parent reaps it.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The name in parentheses may itself hold spaces or ')', so the state letter is found from the
    // last ')': in "42 (my app) Z 1" that is index 10, and the state is at 12.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// 1 alive, 0 gone, -1 error (errno set).
int process_alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests the id; EPERM still proves that the process exists,
    // merely out of reach for this user.
    if (::kill(pid, 0) == 0 || errno == EPERM) return is_zombie(pid) ? 0 : 1;
    return errno == ESRCH ? 0 : -1;
}

// Id 0 would make kill address the caller's own process group, and an id above INT_MAX would turn
// negative in the cast to pid_t, which does not name a single process either.
bool valid_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

ProcessWatch::~ProcessWatch() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
    other.pid_ = -1;
    other.pidfd_ = -1;
}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        other.pid_ = -1;
        other.pidfd_ = -1;
    }
    return *this;
}

ProcessWatch::OpenStatus ProcessWatch::open(std::uint32_t pid, ProcessWatch& out, int* error) {
    if (!valid_pid(pid)) return OpenStatus::NotFound;
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0) {
        // Assigning an empty watch closes any pidfd that out still held; on NotFound or Failed,
        // out keeps its earlier watch.
        out = ProcessWatch();
        out.pid_ = static_cast<pid_t>(pid);
        out.pidfd_ = static_cast<int>(fd);
        ::fcntl(out.pidfd_, F_SETFD, FD_CLOEXEC);
        return OpenStatus::Opened;
    }
    if (errno == ESRCH || errno == EINVAL) return OpenStatus::NotFound;
    // A kernel without the call gives ENOSYS and a sandbox filter may give EPERM; both leave
    // polling as the way on.
    if (errno != ENOSYS && errno != EPERM) {
        if (error != nullptr) *error = errno;
        return OpenStatus::Failed;
    }
#endif
    return open_polling(pid, out, error);
}

ProcessWatch::OpenStatus ProcessWatch::open_polling(std::uint32_t pid, ProcessWatch& out, int* error) {
    if (!valid_pid(pid)) return OpenStatus::NotFound;
    switch (process_alive(static_cast<pid_t>(pid))) {
        case 0: return OpenStatus::NotFound;
        case 1:
            out = ProcessWatch();
            out.pid_ = static_cast<pid_t>(pid);
            return OpenStatus::Opened;
        default:
            if (error != nullptr) *error = errno;
            return OpenStatus::Failed;
    }
}

ProcessWatch::WaitResult ProcessWatch::wait(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return WaitResult::Failed;
    // The deadline is fixed once, so interrupted polls and repeated sleeps use up the time left
    // instead of starting it anew.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int left_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            const int n = ::poll(&p, 1, left_ms);
            if (n > 0) return WaitResult::Exited;
            if (n == 0) return WaitResult::TimedOut;
            if (errno != EINTR) return WaitResult::Failed;
            continue;
        }
        const int alive = process_alive(pid_);
        if (alive == 0) return WaitResult::Exited;
        if (alive < 0) return WaitResult::Failed;
        // Tested after the probe, so a time-out of 0 still checks the process once.
        if (left_ms == 0) return WaitResult::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left_ms, 20)));
    }
}

pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_directory, int* error) {
    const std::string program_text = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and default handling of the ones a parent
    // commonly ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = 0;
    if (!working_directory.empty()) {
        // The folder change runs in the child before the exec, so a relative program path is
        // resolved from working_directory.
        rc = posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    }
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does no PATH search; argv points into
    // program_text and args, which must outlive the call.
    if (rc == 0) rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (error != nullptr) *error = rc;
        return -1;
    }
    return pid;
}

}  // namespace VekMP::Platform
