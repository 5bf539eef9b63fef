/*
 * Gives two processes of one user a local byte stream over a Unix socket whose name is derived
 * from the game's process id. The listener binds that name in a private folder and the client
 * computes the same path to connect. Each side reads the other's credentials from the kernel
 * before it hands out a connection. Sockets are non-blocking, so callers poll and get WouldBlock
 * when nothing can be done yet. Two helpers read /proc to match a process to a game and to get its
 * start time.
 */
#include "platform/pipe/pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace VekMP::Platform {

namespace {

// Uses lstat, so a symbolic link is refused even if it leads to a suitable folder. Mode 0700
// passes; 0755 & 077 leaves 055 and fails.
bool private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // One byte of sun_path stays free for the terminating zero already put there by memset. A path
    // that is too long is refused, since cutting it would name another file.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

std::filesystem::path resolve_folder(const std::filesystem::path& folder) {
    return folder.empty() ? pipe_folder() : folder;
}

}  // namespace

std::string pipe_name(std::uint32_t game_pid) { return "VekMP-" + std::to_string(game_pid); }

// Prefers XDG_RUNTIME_DIR if it is absolute and private, else makes a folder per user under the
// temp directory. An empty path means no folder qualified. Both ends must see the same environment
// to arrive at the same folder.
std::filesystem::path pipe_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        if (private_folder(runtime)) return runtime;
    }
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec || temp.empty()) temp = "/tmp";
    const std::filesystem::path folder = temp / ("vekmp-" + std::to_string(::geteuid()));
    // An existing entry is accepted for now, because anyone may have made it; the private_folder
    // check on the next line decides.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return private_folder(folder) ? folder : std::filesystem::path{};
}

// The user must always match. The process id is compared only when given: the client passes the
// game's id, while the listener passes none and takes any process of its user.
bool pipe_peer_allowed(const PeerCredentials& peer, uid_t own_uid, std::optional<pid_t> expected_pid) {
    if (peer.uid != own_uid) return false;
    return !expected_pid || peer.pid == *expected_pid;
}

std::optional<PeerCredentials> read_peer_credentials(int fd) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid};
}

// ---- connection ---------------------------------------------------------------------------------

PipeConnection::~PipeConnection() { close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void PipeConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

PipeStatus PipeConnection::available(std::size_t& count) const {
    count = 0;
    if (fd_ < 0) return PipeStatus::Error;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) return PipeStatus::Error;
    // Waiting bytes are reported before a hang-up. If the peer writes 10 bytes and closes, this
    // gives Ok with 10 until they are read, and Closed only afterwards.
    if (waiting > 0) {
        count = static_cast<std::size_t>(waiting);
        return PipeStatus::Ok;
    }
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return PipeStatus::Closed;
    return PipeStatus::WouldBlock;
}

PipeStatus PipeConnection::read(void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (fd_ < 0) return PipeStatus::Error;
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return PipeStatus::Ok;
        }
        // On a stream socket 0 normally means the peer has closed, but a request for 0 bytes
        // returns 0 too and must not be taken for that.
        if (n == 0) return size == 0 ? PipeStatus::WouldBlock : PipeStatus::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeStatus::WouldBlock;
        if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) return PipeStatus::Closed;
        return PipeStatus::Error;
    }
}

PipeStatus PipeConnection::write(const void* data, std::size_t size, std::size_t& put) {
    put = 0;
    if (fd_ < 0) return PipeStatus::Error;
    for (;;) {
        // May accept fewer bytes than asked; the caller continues from put. MSG_NOSIGNAL turns a
        // write to a closed peer into EPIPE, where SIGPIPE would end the process by default.
        const ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            put = static_cast<std::size_t>(n);
            return PipeStatus::Ok;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeStatus::WouldBlock;
        if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) return PipeStatus::Closed;
        return PipeStatus::Error;
    }
}

// ---- listener -----------------------------------------------------------------------------------

PipeListener::PipeListener() : read_credentials_(read_peer_credentials) {}

PipeListener::~PipeListener() { close(); }

namespace {

// Whether connecting to the socket is refused: no one listens on it. Never blocks: a listener
// whose queue is full (one that never accepts) answers EAGAIN and counts as alive.
bool socket_is_stale(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Saved at once because close may change errno.
    const int error = errno;
    ::close(fd);
    return result != 0 && error == ECONNREFUSED;
}

}  // namespace

// Replaces any listener this object already has. The members are set only after listen succeeds,
// so a failure leaves the object closed.
bool PipeListener::create(std::uint32_t game_pid, const std::filesystem::path& folder) {
    close();
    const std::filesystem::path base = resolve_folder(folder);
    if (base.empty()) return false;
    const std::filesystem::path path = base / pipe_name(game_pid);
    sockaddr_un address{};
    if (!fill_address(path, address)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // A socket of this user that nobody listens on is left over from an earlier listener:
        // it goes. Anything else at the name is taken and never ours to remove.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || !socket_is_stale(address)) return false;
        ::unlink(path.c_str());
    } else if (errno != ENOENT) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // bind creates the socket file with a mode limited by the umask, so this denies group and
    // others from the first moment. The umask belongs to the whole process and is put back right
    // after.
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::umask(old_mask);
    if (bound != 0) {
        ::close(fd);
        return false;
    }
    // Records the identity of the file just bound, which close() compares before it unlinks the
    // name.
    if (::lstat(path.c_str(), &st) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    fd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

// A refused peer is counted and reported as WouldBlock, so the caller simply keeps polling. With
// keep_listening false the first accepted peer also closes the listener and removes its name; the
// connection lives on through its own descriptor.
PipeStatus PipeListener::accept(PipeConnection& out, bool keep_listening) {
    if (fd_ < 0) return PipeStatus::Error;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return PipeStatus::WouldBlock;
        return PipeStatus::Error;
    }
    const std::optional<PeerCredentials> peer = read_credentials_ ? read_credentials_(fd) : std::nullopt;
    if (!peer || !pipe_peer_allowed(*peer, ::geteuid(), std::nullopt)) {
        ::close(fd);
        ++refused_;
        return PipeStatus::WouldBlock;
    }
    out = PipeConnection(fd);
    accepted_peer_ = *peer;
    if (!keep_listening) close();
    return PipeStatus::Ok;
}

void PipeListener::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    struct stat st {};
    // Another listener may have replaced the file at this path. Unlinking only on a matching
    // device and inode leaves that one in place.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    path_.clear();
}

namespace {

// Reads until end of file because /proc files report no useful size. Reading stops once the text
// exceeds 1 MiB. An unopenable file gives an empty string.
std::string read_proc_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0 || text.size() > (1u << 20)) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

bool process_started_for_game(pid_t pid, std::uint32_t game_pid) {
    if (pid <= 0) return false;
    const std::string line = read_proc_file(pid, "cmdline");
    // The closing NUL makes the number match as a whole: for game 12, an argument "123" does not
    // fit. The NULs are added as characters since a string literal would end at the first one.
    const std::string wanted = std::string("--game-pid") + '\0' + std::to_string(game_pid) + '\0';
    // Arguments are each ended by a NUL; the option must start an argument.
    for (std::size_t at = line.find(wanted); at != std::string::npos; at = line.find(wanted, at + 1))
        if (at == 0 || line[at - 1] == '\0') return true;
    return false;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string stat = read_proc_file(pid, "stat");
    // The name may hold spaces and parentheses: the fields after it follow the last ')'. The start
    // time is field 22; field 3 (the state) comes first after the name.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        // Field 22 is taken up to the next space or the end of the text. If the text ends before
        // it, the result is nullopt.
        const std::size_t end = stat.find(' ', at);
        if (field == 22) {
            const std::string value = stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // Ensures that stoull is given digits only, as it throws on text that is not a number.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
            return std::stoull(value);
        }
        if (end == std::string::npos) return std::nullopt;
        at = end;
    }
    return std::nullopt;
}

// ---- client -------------------------------------------------------------------------------------

PipeConnectResult connect_pipe(std::uint32_t game_pid, PipeConnection& out, const std::filesystem::path& folder,
                               const CredentialReader& reader) {
    out.close();
    const std::filesystem::path base = resolve_folder(folder);
    if (base.empty()) return PipeConnectResult::Error;
    sockaddr_un address{};
    if (!fill_address(base / pipe_name(game_pid), address)) return PipeConnectResult::Error;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return PipeConnectResult::Error;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        // No socket file, a file nobody listens on and a full queue all count as Absent, which a
        // caller can treat as not available yet.
        if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN) return PipeConnectResult::Absent;
        return PipeConnectResult::Error;
    }
    const std::optional<PeerCredentials> peer = reader ? reader(fd) : read_peer_credentials(fd);
    // The listening process itself must be the game: its id has to equal game_pid, so another
    // process of the same user holding the name gives Refused.
    if (!peer || !pipe_peer_allowed(*peer, ::geteuid(), static_cast<pid_t>(game_pid))) {
        ::close(fd);
        return PipeConnectResult::Refused;
    }
    out = PipeConnection(fd);
    return PipeConnectResult::Connected;
}

}  // namespace VekMP::Platform
