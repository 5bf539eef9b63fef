#pragma once
// Folders and files reached from an opened folder one name at a time, never through a symbolic
// link: each folder on the way is opened with O_NOFOLLOW | O_DIRECTORY relative to the one
// before, so a folder swapped for a link at any moment is refused, not followed.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace VekMP::Platform {

// An owned file descriptor (-1 when empty).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Why a walk failed: ELOOP when a component is a symbolic link, ENOTDIR when a folder on the way
// is something else, EINVAL for a component that is empty, "." or "..", else the errno of the
// failed call.
struct WalkError {
    int code = 0;
};

// Opens `dir` as a folder; a link as its last component is refused (ELOOP).
UniqueFd open_directory_nofollow(const std::filesystem::path& dir, WalkError* error = nullptr);

// Opens the folder `relative` below `base` one component at a time, creating missing folders
// (mode 0755) when `create` is set. An empty `relative` opens `base` again. When the whole path
// exists, one openat2 call that refuses every link and every step out of `base` opens it instead.
UniqueFd open_directory_below(int base, const std::filesystem::path& relative, bool create,
                              WalkError* error = nullptr);

// Opens the file `relative` below `base`: its folders as open_directory_below (without creating
// them), the file itself with O_NOFOLLOW added to `flags`.
UniqueFd open_file_below(int base, const std::filesystem::path& relative, int flags, WalkError* error = nullptr,
                         int mode = 0644);

// Reads the whole regular file `relative` below `base` (refusing links and anything but a
// regular file) into `out`, at most `limit` bytes; false when it cannot or is longer.
bool read_file_below(int base, const std::filesystem::path& relative, std::string& out,
                     std::size_t limit = static_cast<std::size_t>(-1), WalkError* error = nullptr);

}  // namespace VekMP::Platform
