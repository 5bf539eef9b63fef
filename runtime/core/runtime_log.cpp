#include "runtime/core/runtime_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/time/time.hpp"

namespace VekMP::Client {

std::uint64_t runtime_clock_ms() {
    // Whole milliseconds of the high-resolution counter.
    return static_cast<std::uint64_t>(Platform::performance_counter() / (Platform::performance_frequency() / 1000));
}

RuntimeLog::RuntimeLog(std::filesystem::path path, Clock clock, std::uint64_t rotate_above)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : Clock(runtime_clock_ms)), rotate_above_(rotate_above) {
    const std::filesystem::path parent = path_.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

namespace {

int open_log(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the path still names the file open as fd.
bool path_names(const std::filesystem::path& path, int fd) {
    struct stat by_name {}, opened {};
    return ::stat(path.c_str(), &by_name) == 0 && ::fstat(fd, &opened) == 0 && same_file(by_name, opened);
}

// Opens the log for a line of `bytes` bytes, rotating it first when the line would take it past
// `limit`. The rotation holds an exclusive lock of the full file and moves it only while the
// path still names it: a process that opened it before another moved it (and so also finds it
// full) opens the new file instead of moving that one over the rotated one.
int open_for_line(const std::filesystem::path& path, std::size_t bytes, std::uint64_t limit) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = open_log(path);
        if (fd < 0) return -1;
        struct stat st {};
        // An empty file is never moved, even for a line longer than the bound.
        if (::fstat(fd, &st) != 0 || st.st_size == 0 || static_cast<std::uint64_t>(st.st_size) + bytes <= limit)
            return fd;
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (path_names(path, fd)) {
            std::filesystem::path previous = path;
            previous += ".1";
            ::rename(path.c_str(), previous.c_str());
        }
        ::close(fd);  // also drops the lock
    }
    return open_log(path);
}

}  // namespace

int RuntimeLog::send_standard_error_here() {
    const int fd = open_log(path_);
    if (fd < 0) return -1;
    const int former = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (former >= 0 && ::dup2(fd, STDERR_FILENO) < 0) {
        ::close(former);
        ::close(fd);
        return -1;
    }
    ::close(fd);
    standard_error_follows_ = former >= 0;
    return former;
}

void RuntimeLog::write(std::string_view level, std::string_view message) const {
    std::string line;
    line.reserve(level.size() + message.size() + 32);
    line += '[';
    line += std::to_string(clock_());
    line += "] ";
    line += level;
    line += ": ";
    line += message;
    line += '\n';

    const int fd = open_for_line(path_, line.size(), rotate_above_);
    if (fd < 0) return;
    // Standard error goes where the lines go: after a rotation (ours or another process's) or a
    // file made anew it would still write into the moved or deleted file.
    if (standard_error_follows_) {
        struct stat log {}, err {};
        if (::fstat(fd, &log) == 0 && (::fstat(STDERR_FILENO, &err) != 0 || !same_file(log, err)))
            ::dup2(fd, STDERR_FILENO);
    }
    // One write call per line, so lines of processes sharing the file do not interleave.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace VekMP::Client
