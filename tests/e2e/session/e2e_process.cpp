// Real programs for the end-to-end tests: temp folders, spawned processes, output files and logs.

#include "tests/e2e/session/e2e_process.hpp"

#include <sstream>

namespace VekE2E {

// mkdtemp writes the unique name over the six X characters, so the pattern has to be a writable
// array and not a pointer to a literal. A failure leaves the path empty, which the destructor
// checks before it deletes.
TempFolder::TempFolder() {
    char pattern[] = "/tmp/vek-session-e2e-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path = made != nullptr ? fs::path(made) : fs::path();
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (std::getenv("VEK_E2E_KEEP") != nullptr) return;  // kept for a look at the logs
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    if (!path.empty()) fs::remove_all(path, ignored);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that doesn't exist yet reads as an empty string, so the polling helpers can call this
    // before a child has written anything.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Blank lines are kept, and so is a last line without a newline: "a\r\n\nb" gives "a", "" and "b".
// Empty text gives no lines.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Turns the comma-separated list after the first "hex=" into byte vectors: "hex=0a0b,ff" gives
// {0x0a, 0x0b} and {0xff}. The list has to run to the end of the summary, since everything after
// the marker is parsed. Without a marker the result is empty.
std::vector<std::vector<std::uint8_t>> messages_of(const std::string& summary) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto at = summary.find("hex=");
    if (at == std::string::npos) return out;
    std::stringstream list(summary.substr(at + 4));
    std::string hex;
    while (std::getline(list, hex, ',')) {
        std::vector<std::uint8_t> bytes;
        // The bound i + 1 takes whole digit pairs only, so a single digit left at the end is
        // dropped.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(bytes);
    }
    return out;
}

std::vector<std::string> main_log(const fs::path& home) {
    const std::string bytes = read_text(home / "VekMultiplayer" / "runtime" / "native-debug.log");
    std::string narrow;
    // The log is read as two-byte units, low byte first: 41 00 becomes 'A', and a unit with a
    // nonzero high byte becomes '?'. A unit only half written when the file is read is left out.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) narrow.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
    return text_lines(narrow);
}

std::vector<std::string> event_log(const fs::path& home, const std::string& name) {
    return text_lines(read_text(home / "VekMultiplayer" / "runtime" / name));
}

// Counts matching lines, not occurrences: a line that holds the text twice adds one. The overload
// for a single string counts occurrences.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Returns lines.size() when nothing matches, so callers compare with the size before they use the
// index. A start past the end gives the same result.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" is found
    // twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool wait_for(const std::function<bool()>& predicate, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // The predicate is tested before the clock, so it runs at least once even with a timeout
        // of 0.
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Waits as long as the measure keeps changing, within two limits: quiet_ms since the last change
// and four times that in total. With 5000 it gives up after 5 s without a change, or after 20 s
// even if changes go on.
bool wait_while_progressing(const std::function<bool()>& found, const std::function<std::size_t()>& progress, int quiet_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    Clock::time_point grew = begin;
    std::size_t last = 0;
    while (true) {
        if (found()) return true;
        const Clock::time_point now = Clock::now();
        const std::size_t measure = progress();
        // A change in either direction counts as progress, and a nonzero first measure does too
        // because last starts at 0.
        if (measure != last) {
            last = measure;
            grew = now;
        }
        if (now - grew > std::chrono::milliseconds(quiet_ms) || now - begin > 4 * std::chrono::milliseconds(quiet_ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::size_t cpu_ticks(int pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // After the command's closing parenthesis: state, then fields 4 to 13, then utime and stime.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::size_t user = 0, system = 0;
    // Reading happens in the loop condition: eleven fields, 3 to 13, are skipped so that the next
    // two reads give user and system time in clock ticks.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    fields >> user >> system;
    return user + system;
}

std::uint64_t run_queue_wait_ns(int pid) {
    std::istringstream fields(read_text("/proc/" + std::to_string(pid) + "/schedstat"));
    std::uint64_t running = 0, waiting = 0;
    // The first number is time spent on a CPU, the second time spent runnable but waiting for one.
    // If the file can't be read, the result stays 0.
    fields >> running >> waiting;
    return waiting;
}

Process::Process(std::vector<std::string> args, const std::map<std::string, std::string>& env, const fs::path& output,
                 const fs::path& input)
    : output_(output) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        // Inherited entries that env replaces are dropped so that no key appears twice. The join
        // secret is never inherited: a child gets it only when the caller passes it in env.
        if (env.count(key) != 0 || key == "VekMP_JOIN_SECRET") continue;
        environment.push_back(entry);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    // Without a session bus, the audio library's D-Bus client would start one through the X
    // display ("autolaunch") and could block a device open, and so the game's shutdown,
    // indefinitely: the children get an address that fails at once instead.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && env.count("DBUS_SESSION_BUS_ADDRESS") == 0)
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vek-e2e-no-session-bus");
    // These pointers refer into the strings of environment and args, so both vectors must be
    // complete by now: a later push_back could move the strings. posix_spawn needs a null pointer
    // at the end of each list.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // This must follow the open of descriptor 1. Both streams then share one file offset, so error
    // output lands among the normal output without overwriting it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // posix_spawn doesn't search PATH, so args[0] has to be a usable path. After a failure pid_ is
    // -1, and running, wait and kill return at once.
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() { kill(SIGKILL); }

bool Process::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    // The child has been reaped here and the system may reuse its number, so pid_ is reset to keep
    // later calls from signalling or waiting for another process.
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

std::string Process::output() const { return read_text(output_); }

// Returns the exit code, or -1 if the child was ended by a signal or had to be killed at the
// timeout. A child already reaped gives its stored code at once.
int Process::wait(int timeout_ms) {
    if (pid_ <= 0) return exit_code_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= end) {
            kill(SIGKILL);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// Every thread's stack of a process that hangs, read with gdb when it is installed.
std::string thread_stacks(pid_t pid) {
    // The timeout bounds gdb itself, so collecting stacks can't hang the test; grep keeps only
    // thread headings and stack frames.
    const std::string command = "timeout 60 gdb -p " + std::to_string(pid) +
                                " -batch -nx -ex 'thread apply all bt 30' 2>/dev/null | grep -E '^(Thread|#)'";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr && text.size() < 200000) text += buffer;
        ::pclose(pipe);
    }
    return text.empty() ? std::string("(no stacks: gdb unavailable)") : "stacks:\n" + text;
}

}  // namespace

// Sends the signal and returns only once the child is gone. Signals other than SIGKILL get 30 s to
// work; after that the test is marked as failed and the child is killed.
void Process::kill(int signal_number) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal_number);
    int status = 0;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // SIGKILL can't be caught or ignored, so it skips the polling and goes straight to the
    // blocking waitpid below.
    while (signal_number != SIGKILL) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done != 0) {
            ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            // The stacks have to be taken before SIGKILL, while the threads still exist.
            ADD_FAILURE() << "process " << pid_ << " (" << output_.string() << ") did not end within 30 s of signal "
                          << signal_number << "\n" << thread_stacks(pid_);
            ::kill(pid_, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Skipped when the loop has already collected the status, because a child can be reaped only
    // once.
    if (!ended) ::waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
}

DevServer::DevServer(const fs::path& folder, std::vector<std::string> extra, const std::string& name)
    : output_(folder / (name + ".txt")) {
    // The output file is named after the server and truncated at start, so servers sharing a
    // folder need different names.
    std::vector<std::string> args = {VEK_BIN_DIR "/vekmp-devserver", "--server-id", kServerId};
    for (auto& e : extra) args.push_back(std::move(e));
    process_ = std::make_unique<Process>(args, std::map<std::string, std::string>{}, output_);
}

int DevServer::port(const std::string& what) const {
    const std::string key = what + " listening port=";
    int found = 0;
    // Polls for up to 10 s. With what set to "control", the text "control listening port=4711"
    // gives 4711. The word "error" in the output ends the wait early, and found is still 0 if no
    // port was printed.
    wait_for(
        [&] {
            const std::string text = output();
            const auto at = text.find(key);
            if (at != std::string::npos) found = std::atoi(text.c_str() + at + key.size());
            return found > 0 || text.find("error") != std::string::npos;
        },
        10000);
    return found;
}

std::string DevServer::output() const { return read_text(output_); }

bool DevServer::saw(const std::string& text, int timeout_ms) const {
    return wait_for([&] { return output().find(text) != std::string::npos; }, timeout_ms);
}

// SIGTERM gives the server the chance to shut down by itself, and Process::kill waits for that.
void DevServer::stop() { process_->kill(SIGTERM); }

std::string protect_password(const fs::path& home, const std::string& password) {
    fs::create_directories(home);
    const fs::path input = home / "password-input.txt";
    write_text(input, password + "\n");
    // The password goes in through standard input, which keeps it off the command line.
    // XDG_DATA_HOME is set to the same home that start_player uses, so both programs work with the
    // same data folder.
    Process protect({VEK_BIN_DIR "/vekmp-protect", "--server-id", kServerId}, {{"XDG_DATA_HOME", home.string()}},
                    home / "protect-output.txt", input);
    const int code = protect.wait(20000);
    // Removed before the exit code is checked, so the plain password doesn't stay on disk when the
    // program fails.
    fs::remove(input);
    if (code != 0) return {};
    std::string text = protect.output();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::unique_ptr<Process> start_player(const fs::path& home, const std::vector<std::string>& sim_options,
                                      const std::vector<std::string>& game_options, const std::string& join_secret) {
    fs::create_directories(home);
    std::vector<std::string> args = {VEK_BIN_DIR "/vek-sim-game", "--mod", VEK_BIN_DIR "/libVekMultiplayerNative.so"};
    for (const auto& o : sim_options) args.push_back(o);
    // The separator divides the simulator's own options from those meant for the game.
    args.push_back("--");
    for (const auto& o : game_options) args.push_back(o);
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home.string()}};
    // With an empty secret the variable is absent from the child, since Process also drops an
    // inherited one.
    if (!join_secret.empty()) env["VekMP_JOIN_SECRET"] = join_secret;
    return std::make_unique<Process>(args, env, home / "sim-output.txt");
}

std::vector<std::string> enet_options(int port, const std::string& name) {
    // The server id matches the one DevServer passes to its program.
    return {"-qavoTransport=enet", "-qavoServer=127.0.0.1", "-qavoPort=" + std::to_string(port),
            "-qavoServerId=" + kServerId, "-qavoPlayerName=" + name};
}

bool sanitizer_clean(const std::string& output) {
    return output.find("AddressSanitizer") == std::string::npos && output.find("runtime error") == std::string::npos;
}

// Sends one command on a new connection and returns the first line of the reply without its
// newline. "error connect" means that no connection was made; an empty reply can mean that sending
// failed or nothing came back in time.
std::string control(int port, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply = "error connect";
    // A devserver that stops answering fails the call instead of hanging the test.
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const std::string text = line + "\n";
        reply.clear();
        // MSG_NOSIGNAL turns a closed connection into a failed send; otherwise SIGPIPE would end
        // the whole test program.
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
            char c = 0;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace VekE2E
