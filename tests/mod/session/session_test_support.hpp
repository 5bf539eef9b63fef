/*
 * Runs real ServerSession objects against a child server process and watches both ends. A Player
 * ties a temporary folder, a recording service object and a session together, and pump_until
 * drives such sessions on the calling thread. DevServer starts the process, waits for its ready
 * line, reads the port numbers from its output file and later sends commands over a loopback TCP
 * connection. The server has to come first, because a Player needs its port. Tests then compare
 * the recorded calls with the lines the server printed.
 */
#pragma once
// Test support for the server session: a recording SessionServices, temporary folders, identities
// on the in-memory key provider, and a devserver process with its control connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mod/session/device_identity.hpp"
#include "mod/session/server_session.hpp"
#include "platform/keystore/keystore.hpp"
#include "platform/registry/registry.hpp"
#include "tests/mod/session/neutral_services.hpp"

// POSIX leaves this declaration to the program. DevServer copies the list to give the child the
// same environment.
extern char** environ;

namespace vektest {

namespace fs = std::filesystem;

// Owns a folder with a unique name for as long as the object lives. Whatever uses files in it must
// be gone or finished before the object is destroyed.
class TempDir {
public:
    TempDir() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char templ[] = "/tmp/vek-session-test-XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    ~TempDir() {
        // With an error code a failed removal is ignored. The throwing overload could raise an
        // exception out of a destructor and end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Records what the session asks of the mod object.
class RecordingServices : public VekTest::NeutralSessionServices {
public:
    // Freezes tick_ms while set. It is independent of fixed_now, so a test that needs both clocks
    // under control has to set both.
    std::optional<std::uint64_t> fixed_tick;
    std::optional<double> fixed_now;
    double now_step = 0.0;  // added to fixed_now on every now_ms call
    std::deque<double> now_steps;  // when not empty, the steps of the next calls, in order
    std::vector<std::string> logs;
    struct Applied {
        std::uint32_t record_id;
        std::uint32_t sequence;
    };
    std::vector<Applied> applied;
    std::vector<bool> identity_changes_noted;  // appearance flag of each accepted local identity message
    struct StatusWrite {
        std::string path;
        std::uint8_t code;
        std::string message;
        std::string server_id;
    };
    std::vector<StatusWrite> status_writes;
    int close_requests = 0;
    // The answer of request_game_window_close. The request is counted whichever value this has.
    bool window_found = true;
    int session_resets = 0;
    int welcomes = 0;
    int consumable_resets = 0;
    int outbox_writes = 0;
    std::vector<std::uint32_t> removed_visuals;
    std::vector<std::uint32_t> identity_marks;
    std::vector<std::string> notices;

    std::uint64_t tick_ms() override { return fixed_tick ? *fixed_tick : NeutralSessionServices::tick_ms(); }
    double now_ms() override {
        if (!fixed_now) return NeutralSessionServices::now_ms();
        // The value is taken before the step is added, so the first call returns fixed_now as it
        // was set. With fixed_now 0 and now_step 10 the calls give 0, 10, 20. With now_steps {1,
        // 5} they give 0, 1, 6, and from then on now_step applies again.
        const double v = *fixed_now;
        if (now_steps.empty()) {
            *fixed_now += now_step;
        } else {
            *fixed_now += now_steps.front();
            now_steps.pop_front();
        }
        return v;
    }
    void log(std::string_view line) override { logs.emplace_back(line); }
    void note_local_identity_change_received(bool appearance) override { identity_changes_noted.push_back(appearance); }
    bool write_disconnect_status(const std::string& path, std::uint8_t code, std::string_view message,
                                 std::string_view server_id) override {
        // Repeated writes are all kept, which lets a test demand exactly one. The views are copied
        // into strings, since their text need not outlive the call.
        status_writes.push_back({path, code, std::string(message), std::string(server_id)});
        return true;
    }
    bool request_game_window_close() override {
        ++close_requests;
        return window_found;
    }
    void notify_player(std::string_view line) override { notices.emplace_back(line); }
    void remove_remote_player_visuals(std::uint32_t id) override { removed_visuals.push_back(id); }
    void mark_authoritative_identity_received(VekMP::RemotePlayerState& r) override {
        // Keeps the id and not a reference, so the entry stays valid after the session drops the
        // record.
        identity_marks.push_back(r.player_id);
    }
    // Every applied snapshot ends here, with the record still selected.
    void update_remote_motion_kinematics(VekMP::RemotePlayerState& r) override {
        // The sequence is cut to 32 bits to match the width of the sequence field in Applied.
        applied.push_back({r.player_id, static_cast<std::uint32_t>(r.last_sequence)});
    }
    void on_session_reset() override { ++session_resets; }
    void on_welcome(std::uint32_t, std::uint32_t) override { ++welcomes; }
    void reset_consumable_authority_state() override { ++consumable_resets; }
    int effect_slot_clears = 0;
    void clear_spawned_effect_slots() override { ++effect_slot_clears; }
    int connection_resets = 0;
    void on_connection_reset() override { ++connection_resets; }
    std::vector<std::pair<std::uint32_t, bool>> presentation_resets;  // player id, stationary
    void reset_remote_presentation(VekMP::RemotePlayerState& r, bool stationary) override {
        presentation_resets.emplace_back(r.player_id, stationary);
    }
    // Both parts are absent by default. Set a flag to true to let the session believe the part is
    // there, then read the counters below.
    bool voice_engine_present = false, world_policy_present = false;
    int voice_stops = 0, mechanism_ends = 0;
    bool has_voice_engine() override { return voice_engine_present; }
    void stop_voice_session() override { ++voice_stops; }
    bool has_world_policy() override { return world_policy_present; }
    void end_mechanism_session() override { ++mechanism_ends; }
    int request_table_clears = 0;
    void clear_identity_request_table() override { ++request_table_clears; }
    bool write_local_snapshot_outbox() override {
        ++outbox_writes;
        return true;
    }

    std::vector<std::uint32_t> proxy_updates;  // the player of each update, the record selected
    int movement_snapshots = 0;
    void update_remote_proxy(VekMP::RemotePlayerState& r) override { proxy_updates.push_back(r.player_id); }
    void send_movement_snapshot() override { ++movement_snapshots; }
    std::vector<std::string> debug_lines;  // "stage: text"
    void write_mp_debug(std::string_view stage, std::string_view text) override {
        debug_lines.push_back(std::string(stage) + ": " + std::string(text));
    }

    // Compares whole lines. A message with an id or other text appended does not match.
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l == text) return true;
        return false;
    }
    // Builds "stage: text" exactly as write_mp_debug does, so a change of that format has to be
    // made in both places.
    bool debug_written(std::string_view stage, std::string_view text) const {
        for (const auto& l : debug_lines)
            if (l == std::string(stage) + ": " + std::string(text)) return true;
        return false;
    }
};

// An identity on an in-memory key provider (hardware or software kind) and a registry file.
inline std::unique_ptr<VekMP::DeviceIdentity> make_identity(const fs::path& folder, bool hardware = false) {
    VekMP::DeviceIdentityEnvironment env;
    // Both provider factories capture this store, so the hardware and the software provider are
    // built over the same one.
    auto store = VekMP::Platform::MemoryKeyStorageProvider::make_store();
    if (hardware) {
        env.open_tpm_provider = [store] {
            return std::make_unique<VekMP::Platform::MemoryKeyStorageProvider>(store, true);
        };
    } else {
        // Without hardware the factory exists but yields a null provider, which leaves the
        // software provider set below.
        env.open_tpm_provider = [] { return std::unique_ptr<VekMP::Platform::KeyStorageProvider>(); };
    }
    env.open_software_provider = [store] {
        return std::make_unique<VekMP::Platform::MemoryKeyStorageProvider>(store, false);
    };
    // The registry lives in a file inside the given folder, so the folder has to outlast the
    // identity.
    env.registry = std::make_shared<VekMP::Platform::RegistryStore>(folder / "registry.txt");
    // The environment is moved away here. Further settings must go above this line.
    auto identity = std::make_unique<VekMP::DeviceIdentity>(std::move(env));
    VekMP::open_device_identity(*identity);
    return identity;
}

// One id for all sides: the session, the server's command line, the protection of the join secret
// and its reading. If one of them used another value, they would no longer refer to the same
// server.
inline constexpr const char* kServerId = "0123456789abcdef01234567";

// A session configured for the ENet transport towards 127.0.0.1:port.
struct Player {
    TempDir dir;
    RecordingServices services;
    // Declared after services, which it is bound to, and after dir, which holds the registry file
    // of its identity. Members are destroyed in reverse, so both outlast the session.
    VekMP::ServerSession session{services};

    Player(const std::string& name, std::uint16_t port) {
        session.transport = "enet";
        session.server_host = "127.0.0.1";
        session.server_port = port;
        session.player_name = name;
        session.server_id = kServerId;
        session.device_identity = make_identity(dir.path());
        // Derived from the identity, so it can be set only after the line above.
        session.device_key_id = VekMP::device_identity_key_id(*session.device_identity);
    }
};

// Pumps each player once per round and only then asks pred, which therefore sees the state after a
// complete round. The time limit is checked between rounds, and a limit of 0 returns false without
// pumping at all. A pred that is always false simply keeps the sessions running for the given
// time.
template <typename Pred>
bool pump_until(const std::vector<Player*>& players, Pred pred, int timeout_ms = 8000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        for (Player* p : players) p->session.pump_enet_session();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Writes bytes in memory order, high digit first: 0x2f becomes "2f", and the 32-bit value 7 on a
// little-endian machine becomes "07000000". A size of 0 gives an empty string.
inline std::string hex_of(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* b = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// A vekmp-devserver process with its standard output in a file.
class DevServer {
public:
    // Does not throw when the server fails to start. The wait for the ready line then runs its
    // full 10 seconds and ready() answers false, so callers must check it.
    explicit DevServer(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        out_file_ = dir_.path() / "devserver.out";
        std::vector<std::string> argv_text = {std::string(VEK_BIN_DIR) + "/vekmp-devserver"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in argv_text, which must not grow or change after
        // this. The same holds for env_text and envp. Both lists end with a null pointer, as
        // posix_spawn requires.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the open above: descriptor 2 becomes a copy of the redirected descriptor 1.
        // In the other order error output would go to the test's own standard output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawn returns an error number directly instead of -1, so anything but 0 is a
        // failure.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ready_ = wait_for_line("ready", 10000).has_value();
        // Ports are read after the wait for the ready line. One whose line is not in the output by
        // then stays 0.
        game_port = number_after("game listening port=");
        udp_port = number_after("udp listening port=");
        control_port = number_after("control listening port=");
    }
    ~DevServer() {
        // The process is stopped and reaped first. The folder with its output file is a member, so
        // it is removed only after this body ends.
        stop(SIGTERM);
        if (control_fd_ >= 0) ::close(control_fd_);
    }
    // A copy would own the same process and socket, and both would be ended twice.
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    bool ready() const { return ready_; }
    int game_port = 0;
    int udp_port = 0;
    int control_port = 0;

    void stop(int sig) {
        // Guards against more than a repeated stop: kill with -1 would signal every process the
        // user may signal. The signal has to end the server, because waitpid blocks until it
        // exits. Setting pid_ to -1 afterwards makes the destructor's call do nothing after an
        // explicit stop.
        if (pid_ > 0) {
            ::kill(pid_, sig);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    // Reads the whole file anew on each call, as the child keeps appending to it.
    std::string output() const {
        std::ifstream in(out_file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::optional<std::string> wait_for_line(const std::string& text, int timeout_ms) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // The output is scanned at least once, even with a limit of 0, and always from its start.
        // A line printed before the call therefore counts, and the first line containing the text
        // is returned.
        do {
            std::istringstream in(output());
            std::string line;
            while (std::getline(in, line))
                if (line.find(text) != std::string::npos) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }
    // The number right after the first occurrence of `prefix` in the output; 0 when absent.
    int number_after(const std::string& prefix) const {
        const std::string text = output();
        const auto at = text.find(prefix);
        if (at == std::string::npos) return 0;
        int value = 0;
        // For "game listening port=4123" the value grows 4, 41, 412, 4123 and stops at the first
        // character that is no digit. The cast matters because isdigit is undefined for negative
        // char values.
        for (std::size_t i = at + prefix.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    }

    // One control command and its reply line.
    std::string control(const std::string& line) {
        // The first command opens the connection and later ones reuse it.
        if (control_fd_ < 0) {
            control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<std::uint16_t>(control_port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "error connect";
        }
        const std::string text = line + "\n";
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send. Otherwise
        // SIGPIPE would kill the test program.
        if (::send(control_fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return "error send";
        // Reading byte by byte stops exactly at the newline, so nothing of a later reply has to be
        // buffered. If the connection closes early, the part received so far is returned.
        std::string reply;
        char c = 0;
        while (::recv(control_fd_, &c, 1, 0) == 1 && c != '\n') reply += c;
        return reply;
    }

private:
    TempDir dir_;
    fs::path out_file_;
    pid_t pid_ = -1;
    bool ready_ = false;
    int control_fd_ = -1;
};

}  // namespace vektest
