// The shared set-up of the end-to-end tests: a devserver, players joining it, dump scripts.

#include "tests/e2e/session/two_players.hpp"

namespace VekE2E {

// Launches a devserver and the players that join it, and writes the scripts that time what those
// players dump. Constructing TwoPlayers already starts the server and reads back its ports, so
// ready() is the first thing to check. start() then adds a player, and welcomed() and knows() wait
// until the server and the other game have noticed it. Homes, dump folders and the password file
// share one root folder, and stop_clean() ends the players.
double monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::uint32_t path_id(const std::string& path) {
    std::uint32_t h = 2166136261u;
    for (char c : path) {
        // The cast to unsigned char keeps tolower defined for bytes above 127. Each byte stands
        // for one UTF-16 unit, so "A" is hashed as 0x61, then 0x00.
        const unsigned char lower = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        for (unsigned char byte : {lower, static_cast<unsigned char>(0)}) {
            h ^= byte;
            h *= 16777619u;
        }
    }
    return h == 0 ? 1 : h;
}

std::string dump_script(const fs::path& folder, int first, int last, int step) {
    std::string script;
    // The last frame is dumped only if the steps land on it: 10 to 25 by 10 gives 10 and 20. The
    // step must be positive for the loop to end.
    for (int frame = first; frame <= last; frame += step)
        script += std::to_string(frame) + " dump " + (folder / (std::to_string(frame) + ".json")).string() + ";";
    return script;
}

std::string hold_before(int frame, const fs::path& ready, const fs::path& go) {
    // For frame 300 the dump comes at 298 and the await at 299, so the ready file is requested
    // before the game is held.
    return std::to_string(frame - 2) + " dump " + ready.string() + ";" + std::to_string(frame - 1) + " await " + go.string() + ";";
}

TwoPlayers::TwoPlayers(std::vector<std::string> server_options, const std::string& join_password)
    : server(root.path, server_arguments(std::move(server_options), root.path, join_password)),
      port(server.port()),
      control_port(server.port("control")),
      join_password_(join_password) {}

::testing::AssertionResult TwoPlayers::ready() const {
    if (port > 0 && control_port > 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "devserver ports game=" << port << " control=" << control_port << "\n"
                                         << server.output();
}

fs::path TwoPlayers::dumps(const std::string& name) const {
    const fs::path folder = root.path / ("dumps-" + name);
    fs::create_directories(folder);
    return folder;
}

std::unique_ptr<Process> TwoPlayers::start(const std::string& name, const std::vector<std::string>& sim_options,
                                           const std::vector<std::string>& game_options) const {
    std::vector<std::string> options = enet_options(port, name);
    options.insert(options.end(), game_options.begin(), game_options.end());
    const std::string secret = join_password_.empty() ? std::string() : protect_password(home(name), join_password_);
    return start_player(home(name), sim_options, options, secret);
}

::testing::AssertionResult TwoPlayers::welcomed(int id, const std::string& name, int timeout_ms) const {
    if (server.saw("welcome player=" + std::to_string(id) + " name=" + name, timeout_ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " not welcomed as player " << id << "\n"
                                         << server.output() << "\n" << read_text(home(name) / "sim-output.txt");
}

::testing::AssertionResult TwoPlayers::knows(const std::string& name, int id, int timeout_ms) const {
    const std::string line = "remote player name player=" + std::to_string(id);
    if (wait_for([&] { return count_of(main_log(home(name)), line) > 0; }, timeout_ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << "'s game never named player " << id << "\n" << server.output();
}

std::vector<std::string> TwoPlayers::server_arguments(std::vector<std::string> options, const fs::path& root,
                                                      const std::string& join_password) {
    // Inserted in front, so the caller's options follow these.
    options.insert(options.begin(), {"--port", "0", "--control", "0"});
    if (!join_password.empty()) {
        // Written while the arguments are being built, so the file is there before the server
        // starts.
        write_text(root / "password.txt", join_password + "\n");
        options.push_back("--password-file");
        options.push_back((root / "password.txt").string());
    }
    return options;
}

::testing::AssertionResult stop_clean(std::initializer_list<Process*> players) {
    // Signal all players before reading any output, so that they shut down side by side.
    for (Process* p : players) p->kill(SIGTERM);
    for (Process* p : players) {
        const std::string out = p->output();
        if (!sanitizer_clean(out)) return ::testing::AssertionFailure() << "sanitizer report:\n" << out;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace VekE2E
