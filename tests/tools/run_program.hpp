/*
 * Starts a child process with its output sent to two temporary files, waits for it to end, then
 * reads both files back into a Result. Because files take the output instead of pipes, a child can
 * write a lot without blocking on a parent that sits in waitpid.
 */
#pragma once
// Runs a program with standard input from /dev/null and returns its exit code and output.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace program_test {

struct Result {
    // Stays -1 when posix_spawn fails, which no real exit status (0 to 255) can equal.
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline Result run(const std::vector<std::string>& args) {
    char out_path[] = "/tmp/vek-usage-out-XXXXXX";
    char err_path[] = "/tmp/vek-usage-err-XXXXXX";
    const int out_fd = ::mkstemp(out_path), err_fd = ::mkstemp(err_path);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn; the null after them ends the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Result r;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by signal maps to 128 plus its number: SIGKILL (9) gives 137.
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    ::unlink(out_path);
    ::unlink(err_path);
    return r;
}

}  // namespace program_test
