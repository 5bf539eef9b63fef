#pragma once
// Real programs for the session end-to-end tests: temp folders, spawned processes ended by their
// own process id, output files and the mod's UTF-16 main log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace VekE2E {

namespace fs = std::filesystem;

struct TempFolder {
    fs::path path;
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);
std::vector<std::string> text_lines(const std::string& text);

// The messages of a devserver "messages ID TYPE" reply, each as its bytes.
std::vector<std::vector<std::uint8_t>> messages_of(const std::string& summary);

// A field of a message by offset (zero when the message is too short).
template <typename T>
T field(const std::vector<std::uint8_t>& b, std::size_t offset) {
    T v{};
    if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// The mod's main log (UTF-16LE), ASCII part.
std::vector<std::string> main_log(const fs::path& home);
// The lines of one of the mod's event logs in the player's runtime folder.
std::vector<std::string> event_log(const fs::path& home, const std::string& name);

std::size_t count_of(const std::vector<std::string>& lines, const std::string& text);
std::size_t index_of(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0);
std::size_t count_of(const std::string& text, const std::string& what);

// Polls until the predicate holds, at most timeout_ms.
bool wait_for(const std::function<bool()>& predicate, int timeout_ms);

// Polls (every 50 ms) until `found` holds while the processes it waits on keep going: gives up
// when `progress` (e.g. the sizes of their logs) has not changed for `quiet_ms`, or after four
// times that in all. For a step with no frames to count whose processes work silently for longer
// on a loaded machine (a resource sync, a game loading its world).
bool wait_while_progressing(const std::function<bool()>& found, const std::function<std::size_t()>& progress, int quiet_ms);

// The processor time a process has used so far (user and system, in clock ticks); 0 once it is gone.
std::size_t cpu_ticks(int pid);
// How long a process's main thread has waited, runnable, for a processor so far (ns; 0 once it is
// gone): the time a loaded machine took from it.
std::uint64_t run_queue_wait_ns(int pid);

// A child process with its own environment additions; standard output and error go to a file.
class Process {
public:
    Process(std::vector<std::string> args, const std::map<std::string, std::string>& env, const fs::path& output,
            const fs::path& input = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    // True while the process has not exited.
    bool running();
    pid_t pid() const { return pid_; }
    std::string output() const;

    // Exit code after the process ends, -1 when it did not end in time (it is then killed) or
    // ended by a signal.
    int wait(int timeout_ms);

    // Sends the signal and waits for the end. A process that outlives any signal but SIGKILL by
    // 30 s is a test failure (a shutdown that hangs), and is then killed.
    void kill(int signal_number);

private:
    fs::path output_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

inline const std::string kServerId = "0123456789abcdef01234567";

// vekmp-devserver on free loopback ports with the given extra options.
class DevServer {
public:
    DevServer(const fs::path& folder, std::vector<std::string> extra, const std::string& name = "devserver");
    // The number after "<what> listening port=", 0 when it does not come in time.
    int port(const std::string& what = "game") const;
    std::string output() const;
    bool saw(const std::string& text, int timeout_ms) const;
    void stop();

private:
    fs::path output_;
    std::unique_ptr<Process> process_;
};

// VekMP_JOIN_SECRET for the user whose data folder is home, made by vekmp-protect.
std::string protect_password(const fs::path& home, const std::string& password);

// vek-sim-game with the mod library, its data folder at home.
std::unique_ptr<Process> start_player(const fs::path& home, const std::vector<std::string>& sim_options,
                                      const std::vector<std::string>& game_options, const std::string& join_secret = {});

std::vector<std::string> enet_options(int port, const std::string& name);

// No sanitizer report in a program's output.
bool sanitizer_clean(const std::string& output);

// One command line on the devserver's control port; its reply line ("error connect" when the port
// cannot be reached).
std::string control(int port, const std::string& line);

}  // namespace VekE2E
