#include "mod/base/native_log.hpp"

#include "mod/base/text.hpp"
#include "mod/base/user_folders.hpp"
#include "platform/files/files.hpp"
#include "platform/time/time.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace VekMP {
namespace {

std::mutex main_log_mutex;
std::filesystem::path* main_log_override = nullptr;  // guarded by main_log_mutex
bool main_log_folder_ensured = false;                 // guarded by main_log_mutex

void append_ascii(std::u16string& out, const char* text) {
    while (*text != '\0') out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text++)));
}

}  // namespace

std::u16string format_main_log_line(std::u16string_view text) {
    const Platform::LocalTime t = Platform::local_time();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04u-%02u-%02u %02u:%02u:%02u.%03u] ", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, t.millisecond);
    std::u16string line;
    line.reserve(kMainLogLineUnits);
    append_ascii(line, stamp);
    // The whole line, CR LF included, fits in the buffer without its terminator.
    const std::size_t room = kMainLogLineUnits - 1 - 2;
    std::size_t take = line.size() < room ? std::min(text.size(), room - line.size()) : 0;
    // Never leave the first half of a surrogate pair at the cut.
    if (take < text.size() && take > 0 && text[take - 1] >= 0xD800 && text[take - 1] <= 0xDBFF) --take;
    line.append(text.substr(0, take));
    line.append(u"\r\n");
    return line;
}

void append_main_log_line(const std::filesystem::path& path, std::u16string_view text) {
    try {
        struct stat st {};
        int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
        if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMainLogRestartAbove) {
            // The full log is kept as ".prev" (the one before it goes); truncated only when it cannot be moved.
            std::filesystem::path prev = path;
            prev += ".prev";
            ::unlink(prev.c_str());
            if (::rename(path.c_str(), prev.c_str()) != 0) flags |= O_TRUNC;
        }
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) return;
        const std::u16string line = format_main_log_line(text);
        std::string bytes;
        bytes.resize(line.size() * 2);
        for (std::size_t i = 0; i < line.size(); ++i) {
            bytes[2 * i] = static_cast<char>(line[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(line[i] >> 8);
        }
        Platform::write_all(fd, bytes.data(), bytes.size());
        ::close(fd);
    } catch (...) {
    }
}

std::filesystem::path native_debug_log_path() {
    std::lock_guard lock(main_log_mutex);
    if (main_log_override != nullptr) return *main_log_override;
    return default_runtime_folder() / "native-debug.log";
}

namespace {

// The per-user default folder does not exist on a fresh system: it is created once, before the
// first line, so the constructor's lines are not lost.
std::filesystem::path main_log_path_with_folder() {
    const std::filesystem::path path = native_debug_log_path();
    std::lock_guard lock(main_log_mutex);
    if (!main_log_folder_ensured) {
        main_log_folder_ensured = true;
        std::error_code ec;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    }
    return path;
}

}  // namespace

void set_native_debug_log_path(const std::filesystem::path& path) {
    std::lock_guard lock(main_log_mutex);
    if (main_log_override == nullptr) {
        main_log_override = new std::filesystem::path(path);
    } else {
        *main_log_override = path;
    }
    main_log_folder_ensured = false;
}

void write_native_debug_log(std::u16string_view text) {
    try {
        append_main_log_line(main_log_path_with_folder(), text);
    } catch (...) {
    }
}

void write_native_debug_log(std::string_view text) {
    try {
        write_native_debug_log(std::u16string_view(utf8_to_utf16(text)));
    } catch (...) {
    }
}

void write_native_debug_log_prefixed(std::u16string_view prefix, std::u16string_view text) {
    try {
        std::u16string line(prefix);
        line.append(text);
        write_native_debug_log(std::u16string_view(line));
    } catch (...) {
    }
}

namespace {

// Event logs stay open between lines (a busy trace writes several a tick). The path is looked at
// again (a stat) when kEventLogPathCheckMs have passed since the last look: a file rotated,
// replaced or removed meanwhile is then opened again. Between looks the rotation bound is kept
// with the descriptor's own count: the size seen at the last look plus the bytes written since.
struct OpenEventLog {
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;        // bytes, as far as this process knows
    std::uint64_t looked_ms = 0;   // tick count of the last stat of the path
};
std::mutex event_logs_mutex;
std::array<OpenEventLog, 8> open_event_logs;  // guarded by event_logs_mutex
std::size_t next_event_log = 0;               // guarded by event_logs_mutex

// Moves a full log to ".prev" (the one before it goes); the flags to open the path with after it.
int rotate_event_log(const std::filesystem::path& path) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    std::filesystem::path prev = path;
    prev += ".prev";
    ::unlink(prev.c_str());
    if (::rename(path.c_str(), prev.c_str()) != 0) flags = (flags & ~O_APPEND) | O_TRUNC;
    return flags;
}

// The log's descriptor for one more line at tick `now`, opened again when the path no longer
// names its file; null when the file cannot be opened.
OpenEventLog* event_log_for_line(const std::filesystem::path& path, std::uint64_t now) {
    OpenEventLog* log = nullptr;
    for (OpenEventLog& entry : open_event_logs) {
        if (entry.fd >= 0 && entry.path == path.native()) log = &entry;
    }
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    bool reopen = log == nullptr;
    if (log == nullptr || now < log->looked_ms || now - log->looked_ms >= kEventLogPathCheckMs) {
        struct stat st {};
        const bool present = ::stat(path.c_str(), &st) == 0;
        if (present && static_cast<std::uint64_t>(st.st_size) > kEventLogRotateAbove) {
            flags = rotate_event_log(path);
            reopen = true;
        } else if (!present || log == nullptr || log->device != st.st_dev || log->inode != st.st_ino) {
            reopen = true;
        } else {
            log->size = static_cast<std::uint64_t>(st.st_size);
            log->looked_ms = now;
        }
    } else if (log->size > kEventLogRotateAbove) {
        flags = rotate_event_log(path);
        reopen = true;
    }
    if (!reopen) return log;
    if (log == nullptr) {
        log = &open_event_logs[next_event_log];
        next_event_log = (next_event_log + 1) % open_event_logs.size();
    }
    if (log->fd >= 0) ::close(log->fd);
    *log = OpenEventLog{};
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return nullptr;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        ::close(fd);
        return nullptr;
    }
    *log = OpenEventLog{path.native(), fd, opened.st_dev, opened.st_ino, static_cast<std::uint64_t>(opened.st_size), now};
    return log;
}

// Writes lines of ASCII text (the callers have made it so), each stamped, with one write for as
// many as fit under the rotation bound.
void write_tick_log_lines(const std::filesystem::path& path, std::span<const std::string_view> lines) {
    if (lines.empty()) return;
    try {
        const std::uint64_t now = Platform::tick_count_ms();
        char stamp[32] = "tickMs=";
        char* const stamp_end = std::to_chars(stamp + 7, stamp + sizeof stamp - 1, now).ptr;
        *stamp_end = ' ';
        const std::string_view stamp_text(stamp, static_cast<std::size_t>(stamp_end + 1 - stamp));
        std::string buffer;
        std::size_t total = 0;
        for (std::string_view line : lines) total += stamp_text.size() + line.size() + 2;
        buffer.reserve(total);
        std::lock_guard lock(event_logs_mutex);
        OpenEventLog* log = event_log_for_line(path, now);
        const auto flush = [&] {
            Platform::write_all(log->fd, buffer.data(), buffer.size());
            log->size += buffer.size();
            buffer.clear();
        };
        for (std::string_view line : lines) {
            if (log != nullptr && !buffer.empty() && log->size + buffer.size() > kEventLogRotateAbove) {  // rotated before this line
                flush();
                log = event_log_for_line(path, now);
            }
            if (log == nullptr) return;
            buffer += stamp_text;
            buffer += line;
            buffer += "\r\n";
        }
        flush();
    } catch (...) {
    }
}

// ASCII text is its own ASCII form; other text goes through its characters ('?' for each one
// outside ASCII).
std::string_view ascii_form(std::string_view text, std::string& converted) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return text;
    converted = wide_to_ascii(utf8_to_utf16(text));
    return converted;
}

}  // namespace

void close_event_logs() {
    std::lock_guard lock(event_logs_mutex);
    for (OpenEventLog& log : open_event_logs) {
        if (log.fd >= 0) ::close(log.fd);
        log = OpenEventLog{};
    }
    next_event_log = 0;
}

void append_tick_log_line(const std::filesystem::path& path, std::u16string_view text) {
    try {
        const std::string ascii = wide_to_ascii(text);
        const std::string_view line[] = {ascii};
        write_tick_log_lines(path, line);
    } catch (...) {
    }
}

void append_tick_log_line(const std::filesystem::path& path, std::string_view text) {
    try {
        std::string converted;
        const std::string_view line[] = {ascii_form(text, converted)};
        write_tick_log_lines(path, line);
    } catch (...) {
    }
}

void append_tick_log_lines(const std::filesystem::path& path, std::span<const std::string> texts) {
    try {
        std::vector<std::string> converted(texts.size());
        std::vector<std::string_view> lines;
        lines.reserve(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) lines.push_back(ascii_form(texts[i], converted[i]));
        write_tick_log_lines(path, lines);
    } catch (...) {
    }
}

}  // namespace VekMP
