#pragma once
// The local pipe between the game and the client runtime: a Unix domain stream socket named
// "VekMP-<pid>" in a per-user folder only its owner can enter. One listener at a time serves one
// client; both ends are non-blocking. Each end checks its peer's credentials: same user, and for
// the client also that the server is the game process it was started for.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace VekMP::Platform {

// The pipe's name for a game process: "VekMP-" and the pid in decimal.
std::string pipe_name(std::uint32_t game_pid);

// The folder of the pipes: $XDG_RUNTIME_DIR when it is an absolute folder owned by this user with
// mode 0700, else "<temp>/vekmp-<uid>" created 0700 (an existing one must be a real folder owned
// by this user, not a link, with no access for others). Empty when neither is usable.
std::filesystem::path pipe_folder();

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

// The peer may talk to us: same uid, and when `expected_pid` is given, exactly that pid.
bool pipe_peer_allowed(const PeerCredentials& peer, uid_t own_uid, std::optional<pid_t> expected_pid);

// Reads the peer's credentials of a connected socket (SO_PEERCRED); tests replace it.
using CredentialReader = std::function<std::optional<PeerCredentials>(int fd)>;
std::optional<PeerCredentials> read_peer_credentials(int fd);

enum class PipeStatus {
    Ok,          // bytes moved (or, for accept, a client is connected)
    WouldBlock,  // nothing to read / no room to write / no client yet
    Closed,      // the peer closed the link
    Error,       // any other failure; the link is unusable
};

// One connected end of the pipe. Move-only; closes on destruction.
class PipeConnection {
public:
    PipeConnection() = default;
    explicit PipeConnection(int fd) : fd_(fd) {}
    ~PipeConnection();
    PipeConnection(PipeConnection&& other) noexcept;
    PipeConnection& operator=(PipeConnection&& other) noexcept;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Bytes waiting to be read. Closed when none wait and the peer has hung up.
    PipeStatus available(std::size_t& count) const;
    // Reads at most `size` bytes. Ok with `got` > 0; Closed when the peer is gone.
    PipeStatus read(void* buffer, std::size_t size, std::size_t& got);
    // Writes at most `size` bytes; `put` may be less than size.
    PipeStatus write(const void* data, std::size_t size, std::size_t& put);
    void close();

private:
    int fd_ = -1;
};

// The server end: the listening name of one game process.
class PipeListener {
public:
    PipeListener();
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Creates the name for `game_pid` in `folder` (default: pipe_folder()). Fails when the name
    // already exists: another process may be posing as the game, so its socket is never removed.
    bool create(std::uint32_t game_pid, const std::filesystem::path& folder = {});
    bool is_open() const { return fd_ >= 0; }
    // The listening socket (-1 when closed), to wait on: readable when a client waits.
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Takes one waiting client. A client of another user is closed at once and WouldBlock is
    // returned. On Ok the listener is closed and its name removed (one client at a time; create
    // again after the connection ends), unless `keep_listening` asks to go on taking clients.
    PipeStatus accept(PipeConnection& out, bool keep_listening = false);
    // The credentials of the client the last Ok of accept took.
    const PeerCredentials& accepted_peer() const { return accepted_peer_; }
    // Closes the socket and removes the name this listener created.
    void close();

    void set_credential_reader(CredentialReader reader) { read_credentials_ = std::move(reader); }
    std::uint64_t refused_peers() const { return refused_; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    CredentialReader read_credentials_;
    std::uint64_t refused_ = 0;
    PeerCredentials accepted_peer_;
};

// Whether process `pid` was started as the client runtime of `game_pid`: its command line holds
// "--game-pid" followed by that pid (the argument the runtime is started with).
bool process_started_for_game(pid_t pid, std::uint32_t game_pid);
// When process `pid` started, in clock ticks since boot; nullopt when it cannot be read.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

enum class PipeConnectResult { Connected, Absent, Refused, Error };

// Opens the pipe of `game_pid` (non-blocking). The server must run as this user and be the
// process `game_pid` itself; otherwise Refused and nothing is kept.
PipeConnectResult connect_pipe(std::uint32_t game_pid, PipeConnection& out, const std::filesystem::path& folder = {},
                               const CredentialReader& reader = {});

}  // namespace VekMP::Platform
