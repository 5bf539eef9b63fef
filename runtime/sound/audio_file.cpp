/*
 * Opens a resource's sound file by walking its path one folder at a time from an opened root, then
 * compares the resulting path and size with what the request expects. The open descriptor ends up
 * in an AudioFileHandle, which the hash check and the decoder's read and seek functions share. A
 * separate cache keeps a duplicate descriptor and the file's identity for files whose hash was
 * proven, so a later play can skip hashing. Admission comes first, since it supplies the identity
 * and digest that the cache lookup and the hash check need.
 */
#include "runtime/sound/audio_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "common/ascii.hpp"
#include "protocol/utf8.hpp"

namespace VekMP::Client {

namespace {

constexpr std::size_t hash_block_bytes = 65536;

// Owns one descriptor and closes it when the scope ends, so the many early returns during
// admission leak nothing. A value of -1 means it holds none.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) {
            // The descriptor held so far is closed before the new one is taken. The path walk
            // relies on this to drop each parent folder as it steps down.
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Gives up ownership without closing, so the caller must close the returned descriptor.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs exactly 64 hex digits, in either case, two per byte: "fF" gives 15 * 16 + 15 = 255. On a
// bad digit it returns false with the earlier bytes of digest already overwritten.
bool parse_digest(std::string_view text, Sha256Digest& digest) {
    if (text.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Tidies the path as text only, without looking at the disk, so "/a/./b//" becomes "/a/b". The
// root "/" keeps its slash.
std::string lexical(const std::filesystem::path& path) {
    return without_trailing_slashes(path.lexically_normal().string());
}

// Opens an existing directory that is not itself a link.
int open_plain_directory(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return -1;
    // O_NOFOLLOW makes the open fail if the last part was replaced by a link after the lstat. It
    // does not cover links higher up in the path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Keeps empty parts so that callers can refuse them: "a//b.ogg" gives "a", "" and "b.ogg". The
// views point into the caller's text, which must outlive them. Even an empty path yields one empty
// part.
std::vector<std::string_view> split_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

void AudioFileHandle::reset(int fd, std::uint64_t file_size) {
    // Closes the descriptor held so far, then takes ownership of the new one and starts reading at
    // the beginning.
    close();
    fd_ = fd;
    size = file_size;
    position = 0;
}

void AudioFileHandle::close() {
    // The leading :: is required, because the member of the same name hides the system call.
    // Setting fd_ to -1 afterwards makes a repeated close do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Judges the text alone and touches no file. "Music/Theme.OGG" passes, as the ending is compared
// in lower case, while "a/../b.ogg" and "/a.ogg" are refused.
bool is_safe_audio_path(std::string_view path) {
    if (path.empty() || path.size() > 1024) return false;
    if (path.front() == '/' || path.back() == '/') return false;
    for (const char c : path) {
        // A NUL must be refused because system calls stop reading a name there, so the checked
        // text and the opened name would differ.
        if (c == '\\' || c == ':' || c == '\0') return false;
    }
    if (path.size() < 4 || ascii_lowercase(path.substr(path.size() - 4)) != ".ogg") return false;
    for (const std::string_view part : split_parts(path)) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

// Fills identity from the open descriptor rather than from a path, so it describes the very file
// that will be read. On failure identity is left untouched.
bool read_file_identity(int fd, AudioFileIdentity& identity) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return false;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
    // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks give
    // 4096 bytes.
    identity.allocation = static_cast<std::int64_t>(info.st_blocks) * 512;
    identity.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    identity.mode = static_cast<std::uint32_t>(info.st_mode);
    return true;
}

// Asks the kernel, through /proc, which path the descriptor currently has. Admission compares this
// with the path it expected.
std::string final_path_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts long targets without reporting it, so a result that fills the whole buffer is
    // treated as unknown.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(length));
    if (target.front() != '/') return {};  // "pipe:[...]", or a file that was deleted
    return without_trailing_slashes(std::move(target));
}

// Runs the cheap text checks before touching the disk, then opens the root, walks to the file and
// compares path and size. A false return can leave target open, if the size changes at the very
// end, so the caller must close it on failure too.
bool admit_audio_file(const SoundPlayRequest& request, AudioFileHandle& target, AudioFileIdentity& identity,
                      bool& cacheable, Sha256Digest& digest, std::string& error) {
    cacheable = false;
    if (!is_safe_audio_path(request.path)) {
        error = "audio path must be a safe relative .ogg resource path";
        return false;
    }
    if (!request.resource_root.is_absolute()) {
        error = "audio resource root must be absolute";
        return false;
    }
    if (!parse_digest(request.expected_sha256, digest)) {
        error = "audio resource requires an exact SHA-256 catalog value";
        return false;
    }

    const std::string submitted_root = lexical(request.resource_root);
    std::string final_submitted;
    {
        const ScopedFd root(open_plain_directory(submitted_root));
        if (root.get() < 0) {
            error = "audio resource root is inaccessible or a reparse point";
            return false;
        }
        final_submitted = final_path_of(root.get());
    }
    if (final_submitted.empty()) {
        error = "could not resolve the submitted audio resource root";
        return false;
    }
    std::error_code failure;
    const std::filesystem::path canonical = std::filesystem::canonical(submitted_root, failure);
    if (failure || !canonical.is_absolute()) {
        error = "audio resource root does not exist";
        return false;
    }
    // The root is opened a second time through its canonical path, and both descriptors must
    // report the same final path. This one is the starting point of the walk.
    ScopedFd directory(open_plain_directory(lexical(canonical)));
    if (directory.get() < 0) {
        error = "audio resource root is inaccessible or a reparse point";
        return false;
    }
    const std::string final_root = final_path_of(directory.get());
    if (final_root.empty() || final_root != final_submitted) {
        error = "audio resource root did not resolve to its exact path";
        return false;
    }
    if (!decode_utf8_strict(request.path)) {
        error = "audio path is not valid UTF-8";
        return false;
    }

    // Walk down one part at a time from the root's descriptor, never following a link.
    const std::vector<std::string_view> parts = split_parts(request.path);
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::string part(parts[index]);
        const bool last = index + 1 == parts.size();
        struct stat info {};
        if (::fstatat(directory.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode)) {
            error = "audio path is missing or crosses a reparse point";
            return false;
        }
        // Each part but the last must be a folder, and the last a regular file, so devices,
        // sockets and pipes are refused.
        if (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
            error = "audio resource path has an invalid file type";
            return false;
        }
        if (last) {
            // Non-blocking, so a FIFO swapped in meanwhile cannot hang the open.
            ScopedFd file(::openat(directory.get(), part.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            // The type is checked again on the opened descriptor, as the name may have been
            // replaced since fstatat. F_SETFL with 0 then clears O_NONBLOCK, which was wanted only
            // for the open.
            if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
                ::fcntl(file.get(), F_SETFL, 0) != 0) {
                error = "audio resource could not be opened securely";
                return false;
            }
            directory = std::move(file);
            break;
        }
        ScopedFd next(::openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            error = "audio path is missing or crosses a reparse point";
            return false;
        }
        directory = std::move(next);
    }
    // After the last step the variable holds the file and no longer a folder; the alias gives it a
    // fitting name.
    ScopedFd& file = directory;

    const std::string final_file = final_path_of(file.get());
    // The root "/" already ends in a slash, so none is added there: "/" gives "/x.ogg" and
    // "/srv/a" gives "/srv/a/x.ogg".
    const std::string expected_path = final_root + (final_root.back() == '/' ? "" : "/") + request.path;
    if (final_file.empty() || final_file != expected_path) {
        error = "audio resource resolved outside its exact catalog path";
        return false;
    }
    struct stat info {};
    // More than 3 bytes are required because the engine later reads a four-byte signature.
    if (::fstat(file.get(), &info) != 0 || info.st_size <= 3 ||
        static_cast<std::uint64_t>(info.st_size) != request.expected_size) {
        error = "audio file size does not match the resource catalog";
        return false;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    target.reset(file.release(), size);
    // If the identity cannot be read, admission still succeeds with cacheable false, and the file
    // is hashed on each play.
    if (read_file_identity(target.fd(), identity)) {
        cacheable = true;
        if (static_cast<std::uint64_t>(identity.size) != size) {
            error = "audio file metadata changed while it was being opened";
            return false;
        }
    }
    return true;
}

// Hashes in blocks from offset 0 to the real end of the file, not just to the recorded size, so
// both growth and shrinkage show up as a count that differs from file.size.
bool verify_audio_sha256(AudioFileHandle& file, const Sha256Digest& expected, std::string& error) {
    Sha256 hash;
    std::vector<std::uint8_t> block(hash_block_bytes);
    std::uint64_t hashed = 0;
    for (;;) {
        const ssize_t got = ::pread(file.fd(), block.data(), block.size(), static_cast<off_t>(hashed));
        if (got < 0) {
            if (errno == EINTR) continue;
            error = "could not read the audio file";
            return false;
        }
        if (got == 0) break;
        hash.update(block.data(), static_cast<std::size_t>(got));
        hashed += static_cast<std::uint64_t>(got);
    }
    const Sha256Digest actual = hash.finish();
    if (hashed != file.size) {
        error = "audio file changed while it was being verified";
        return false;
    }
    std::uint8_t difference = 0;
    // Each differing bit stays set in difference, so it is zero only if all bytes match. The loop
    // takes no early exit.
    for (std::size_t i = 0; i < actual.size(); ++i) difference |= static_cast<std::uint8_t>(actual[i] ^ expected[i]);
    if (difference != 0) {
        error = "audio file SHA-256 does not match the resource catalog";
        return false;
    }
    file.position = 0;
    return true;
}

// Reads up to the size recorded at admission, so bytes appended later are not seen. Short reads
// are continued until the request is filled or the file ends. If an error follows some data,
// bytes_read and position still count that data.
AudioResult audio_file_read(AudioFileHandle& file, void* buffer, std::size_t bytes, std::size_t& bytes_read) {
    bytes_read = 0;
    if (file.position >= file.size) return AudioResult::at_end;
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, file.size - file.position));
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (wanted > 0) {
        const ssize_t got = ::pread(file.fd(), out + bytes_read, wanted, static_cast<off_t>(file.position));
        if (got < 0) {
            if (errno == EINTR) continue;
            return AudioResult::error;
        }
        if (got == 0) break;
        bytes_read += static_cast<std::size_t>(got);
        file.position += static_cast<std::uint64_t>(got);
        wanted -= static_cast<std::size_t>(got);
    }
    // Nothing read counts as the end, which also covers a request for zero bytes.
    return bytes_read == 0 ? AudioResult::at_end : AudioResult::success;
}

// With size 1000 and position 400, SEEK_CUR with -500 gives -100 and is refused. SEEK_END with 0
// gives 1000, which is allowed, and the next read reports at_end. A refused seek leaves position
// alone.
AudioResult audio_file_seek(AudioFileHandle& file, std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<std::int64_t>(file.position);
    } else if (whence == SEEK_END) {
        base = static_cast<std::int64_t>(file.size);
    } else if (whence != SEEK_SET) {
        return AudioResult::bad_seek;
    }
    // Only a positive offset can overflow, since base is not negative.
    if ((offset > 0 && base > INT64_MAX - offset)) return AudioResult::bad_seek;
    const std::int64_t target = base + offset;
    if (target < 0 || static_cast<std::uint64_t>(target) > file.size) return AudioResult::bad_seek;
    file.position = static_cast<std::uint64_t>(target);
    return AudioResult::success;
}

bool VerifiedAudioFiles::find(const std::string& owner, const AudioFileIdentity& identity,
                              const Sha256Digest& digest) {
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        VerifiedAudioFile& entry = entries_[index];
        if (entry.fd < 0 || entry.owner != owner || !(entry.identity == identity) || entry.digest != digest) continue;
        // Nothing locks the file against writers: its own descriptor must still show the
        // identity that was proven.
        AudioFileIdentity now;
        if (!read_file_identity(entry.fd, now) || !(now == entry.identity)) {
            // The entry reference is invalid after this call, so the function returns at once.
            erase(index);
            return false;
        }
        // A higher stamp means more recent use; remember drops the entry with the lowest.
        entry.stamp = ++stamp_;
        return true;
    }
    return false;
}

// Does not look for an existing match, so call it only after find has missed. If the descriptor
// cannot be duplicated, nothing is stored and the next play hashes the file again.
void VerifiedAudioFiles::remember(const std::string& owner, const AudioFileIdentity& identity,
                                  const Sha256Digest& digest, int fd) {
    // The cache needs a descriptor of its own, as the sound closes its one when it ends. While it
    // is open, the file's inode number cannot be reused for another file. Duplicating first also
    // means a failure here evicts nothing.
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return;
    if (entries_.size() >= max_verified_audio_files) {
        std::size_t oldest = 0;
        for (std::size_t index = 1; index < entries_.size(); ++index) {
            if (entries_[index].stamp < entries_[oldest].stamp) oldest = index;
        }
        erase(oldest);
    }
    entries_.push_back({owner, identity, digest, duplicate, ++stamp_});
}

void VerifiedAudioFiles::forget_owner(const std::string& owner) {
    // Goes from back to front because erase shifts the later entries down, which would make a
    // forward loop skip one.
    for (std::size_t index = entries_.size(); index-- > 0;) {
        if (entries_[index].owner == owner) erase(index);
    }
}

void VerifiedAudioFiles::clear() {
    while (!entries_.empty()) erase(entries_.size() - 1);
}

void VerifiedAudioFiles::erase(std::size_t index) {
    // Entries hold a plain number and have no destructor, so the descriptor must be closed before
    // the entry goes.
    if (entries_[index].fd >= 0) ::close(entries_[index].fd);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace VekMP::Client
