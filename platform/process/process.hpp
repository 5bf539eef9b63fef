#pragma once
// Processes: watching another process until it ends, and starting a program with an argument
// vector (no shell ever parses the arguments).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace VekMP::Platform {

// A process opened for waiting. Through a pidfd the watch follows that very process even if its
// id is reused; where pidfds are unavailable it polls the id.
class ProcessWatch {
public:
    enum class OpenStatus { Opened, NotFound, Failed };
    enum class WaitResult { Exited, TimedOut, Failed };

    ProcessWatch() = default;
    ~ProcessWatch();
    ProcessWatch(ProcessWatch&& other) noexcept;
    ProcessWatch& operator=(ProcessWatch&& other) noexcept;
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // NotFound when no process has that id (including ids no process can have); Failed, with the
    // errno value in `error`, when the process exists but cannot be watched.
    static OpenStatus open(std::uint32_t pid, ProcessWatch& out, int* error = nullptr);
    // The same without a pidfd: the fallback path, also used by tests.
    static OpenStatus open_polling(std::uint32_t pid, ProcessWatch& out, int* error = nullptr);

    // Waits until the process has ended (a zombie counts as ended) or the time-out passes.
    WaitResult wait(std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// Starts `program` with argv {program, args...} in `working_directory` (the current folder when
// empty), inheriting the environment, and does not wait for it. Returns the child's id, or -1
// with the errno value in `error` when it could not be started (including a failed exec).
pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_directory = {}, int* error = nullptr);

}  // namespace VekMP::Platform
