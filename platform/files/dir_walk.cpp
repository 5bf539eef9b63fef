/*
 * Opens folders and files below a base descriptor while refusing symbolic links. A folder path
 * made of plain names is first tried as one openat2 call. If that fails, the walk opens one name
 * after another, each relative to the descriptor before it, which also creates folders and finds
 * the cause of a failure. File opens go through the folder walk for the parent and then open the
 * last name, and whole-file reads build on that.
 */
#include "platform/files/dir_walk.hpp"

#include <cerrno>
#include <fcntl.h>
#include <cstdint>
#include <string>
#include <linux/openat2.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VekMP::Platform {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void set(WalkError* error, int code) {
    if (error != nullptr) error->code = code;
}

// The errno of a failed open, with a link told apart from other failures.
int classify(int dir, const char* name, int open_errno) {
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, so the errno alone does
    // not identify a link. The name itself is examined without following it.
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (open_errno == ENOTDIR || !S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return open_errno;
}

bool plain_component(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Every component of a relative path is a plain name (a trailing separator aside).
bool plain_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.back() == '/') path.remove_suffix(1);
    for (;;) {
        const std::size_t end = path.find('/');
        const std::string_view name = path.substr(0, end);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == std::string_view::npos) return true;
        path.remove_prefix(end + 1);
    }
}

// The whole folder path in one call, the kernel refusing every link and every step out of `base`
// on the way; on any failure (a folder missing, a link, a kernel without the call) the caller walks
// one name at a time, which also tells the cause.
UniqueFd open_directory_in_one_call(int base, const std::string& relative) {
    struct open_how how {};
    how.flags = kDirectoryFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
    return fd >= 0 ? UniqueFd(static_cast<int>(fd)) : UniqueFd();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd open_directory_nofollow(const std::filesystem::path& dir, WalkError* error) {
    const int fd = ::open(dir.c_str(), kDirectoryFlags);
    if (fd >= 0) return UniqueFd(fd);
    // Saved before lstat, which may overwrite errno.
    const int e = errno;
    struct stat st {};
    set(error, ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : e);
    return {};
}

UniqueFd open_directory_below(int base, const std::filesystem::path& relative, bool create, WalkError* error) {
    if (relative.is_absolute()) {
        set(error, EINVAL);
        return {};
    }
    // A path containing "." or ".." skips the single call, so the walk below can reject it with
    // EINVAL.
    if (plain_relative_path(relative.native())) {
        if (UniqueFd fd = open_directory_in_one_call(base, relative.native())) return fd;
    }
    // A new descriptor for the same folder: `current` closes what it owns, and `base` belongs to
    // the caller. It is also the result for an empty path.
    UniqueFd current(::openat(base, ".", kDirectoryFlags));
    if (!current) {
        set(error, errno);
        return {};
    }
    for (const std::filesystem::path& element : relative) {
        const std::string name = element.string();
        if (name.empty()) continue;  // a trailing separator
        if (!plain_component(name)) {
            set(error, EINVAL);
            return {};
        }
        int fd = ::openat(current.get(), name.c_str(), kDirectoryFlags);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is fine, as someone else may have just created the name. The open that
            // follows still refuses it if it is a link or not a folder.
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                set(error, errno);
                return {};
            }
            fd = ::openat(current.get(), name.c_str(), kDirectoryFlags);
        }
        if (fd < 0) {
            set(error, classify(current.get(), name.c_str(), errno));
            return {};
        }
        current = UniqueFd(fd);
    }
    return current;
}

UniqueFd open_file_below(int base, const std::filesystem::path& relative, int flags, WalkError* error, int mode) {
    const std::string name = relative.filename().string();
    if (!plain_component(name)) {
        set(error, EINVAL);
        return {};
    }
    const UniqueFd dir = open_directory_below(base, relative.parent_path(), false, error);
    if (!dir) return {};
    const int fd = ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        // Only the ELOOP answer of classify is used. For a regular file without read permission
        // classify says ENOTDIR, which would hide the real EACCES.
        const int e = errno;
        set(error, e == ELOOP ? ELOOP : classify(dir.get(), name.c_str(), e) == ELOOP ? ELOOP : e);
        return {};
    }
    return UniqueFd(fd);
}

bool read_file_below(int base, const std::filesystem::path& relative, std::string& out, std::size_t limit,
                     WalkError* error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check then
    // refuses it.
    const UniqueFd fd = open_file_below(base, relative, O_RDONLY | O_NONBLOCK, error);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        set(error, EINVAL);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        set(error, EFBIG);
        return false;
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set(error, errno);
            return false;
        }
        if (n == 0) return true;
        // The file may have grown since fstat, so the limit is checked again per block. out.size()
        // stays within the limit, so the subtraction cannot wrap: with limit 10 and 8 bytes held,
        // a block of 3 exceeds the remaining 2.
        if (static_cast<std::size_t>(n) > limit - out.size()) {
            set(error, EFBIG);
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace VekMP::Platform
