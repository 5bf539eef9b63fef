#include "runtime/core/runtime_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/time/time.hpp"

namespace VekMP::Client {

std::uint64_t runtime_clock_ms() {
    // Whole milliseconds of the high-resolution counter.
    return static_cast<std::uint64_t>(Platform::performance_counter() / (Platform::performance_frequency() / 1000));
}

RuntimeLog::RuntimeLog(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : Clock(runtime_clock_ms)) {
    const std::filesystem::path parent = path_.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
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

    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A full log moves to "<name>.1" (replacing the older one) and a new file starts.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > kRuntimeLogRotateAbove) {
        ::close(fd);
        std::filesystem::path previous = path_;
        previous += ".1";
        ::rename(path_.c_str(), previous.c_str());
        fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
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
