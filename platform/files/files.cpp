/*
 * Writes, moves, copies and reads whole files with plain system calls. Replacement and copying
 * share one pattern: fill a uniquely named temporary file beside the target, close it, rename it
 * over the target, and unlink it if a step fails. The durable variants flush the data before the
 * rename and the folder after it, so the new name does not reach the disk ahead of its contents.
 * Error text is built from errno, so it has to be made before another call changes errno.
 */
#include "platform/files/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VekMP::Platform {
namespace {


std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    // The name extends the target's own path, which keeps both in one folder and lets rename
    // replace the target in one step. For "a.txt" in process 1234 the first name is
    // "a.txt.tmp-1234-0"; the counter separates threads and repeated calls.
    std::filesystem::path tmp = target;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    return tmp;
}

void set_error(std::string* error, const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
}

}  // namespace

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write continues after the part already taken: if 6 of 10 bytes went out, the
        // next call offers the remaining 4.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool append_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, bytes.data(), bytes.size());
    ::close(fd);
    return ok;
}

bool sync_directory(const std::filesystem::path& dir) {
    // The parent path of a bare file name is empty and stands for the current folder.
    const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path tmp = temp_sibling(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // close stands on the left of && so that it runs even after a failed write. Its own failure
    // also stops the rename.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    sync_directory(path.parent_path());
    return true;
}

bool replace_file_contents_unflushed(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path tmp = temp_sibling(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // There is no fsync here, so after a system crash the target may lack its new contents.
    bool ok = write_all(fd, bytes.data(), bytes.size());
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool move_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to,
                             std::string* error) {
    // A read-only descriptor is enough for fsync.
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, "open " + from.string());
        return false;
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        set_error(error, "rename " + from.string() + " -> " + to.string());
        return false;
    }
    sync_directory(to.parent_path());
    // A move between folders changes two directories, and each needs its own flush.
    if (from.parent_path() != to.parent_path()) sync_directory(from.parent_path());
    return true;
}

int move_file_write_through_errno(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // Nothing runs between the failed call and this return, so errno still belongs to the open.
    if (fd < 0) return errno;
    ::fsync(fd);
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    sync_directory(to.parent_path());
    if (from.parent_path() != to.parent_path()) sync_directory(from.parent_path());
    return 0;
}

bool copy_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to,
                             std::string* error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        set_error(error, "open " + from.string());
        return false;
    }
    struct stat st {};
    ::fstat(in, &st);
    const std::filesystem::path tmp = temp_sibling(to);
    // The copy takes the source's permission bits plus read and write for the owner: a source of
    // 0444 asks for 0444 | 0600 = 0644, less the umask.
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           (st.st_mode & 0777) | 0600);
    if (out < 0) {
        set_error(error, "create " + tmp.string());
        ::close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { set_error(error, "read " + from.string()); ok = false; break; }
        if (n == 0) break;
        if (!write_all(out, buf, static_cast<std::size_t>(n))) {
            set_error(error, "write " + tmp.string());
            ok = false;
            break;
        }
    }
    ::close(in);
    if (ok && ::fsync(out) != 0) { set_error(error, "fsync " + tmp.string()); ok = false; }
    // close runs in either case to release the descriptor, but its error is reported only if no
    // earlier step failed, so the first cause is kept.
    if (::close(out) != 0 && ok) { set_error(error, "close " + tmp.string()); ok = false; }
    if (ok && ::rename(tmp.c_str(), to.c_str()) != 0) {
        set_error(error, "rename " + tmp.string() + " -> " + to.string());
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    sync_directory(to.parent_path());
    return true;
}

bool read_file(const std::filesystem::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Cleared only after a successful open, so a missing file leaves `out` untouched. A read error
    // later leaves the part read so far.
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ::close(fd); return false; }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace VekMP::Platform
