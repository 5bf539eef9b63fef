// vekmp-devserver: the test peer. Starts the components its command line asks for and prints one
// line per event on standard output until SIGINT or SIGTERM.
//
//   vekmp-devserver [--port 7777] [--udp-port N] [--http-port N --resources DIR]
//                   [--server-id HEX24] [--password-file FILE] [--control PORT]
//                   [--http-delay-ms N] [--http-fail-503 N] [--http-corrupt MODE]
//                   [--hostile-catalog MODE] [--udp-ignore-hellos N] [--voice-port N] [--walkers N]
// A port of 0 binds any free port; the "... listening port=N" line names it.
//
// The game server (ENet on 127.0.0.1:--port, plain UDP on --udp-port, control on --control) runs
// unless the command line names --http-port without --port, so resource-server-only runs do not
// take port 7777. Without --server-id it uses 000000000000000000000000; with --password-file the
// first line of the file is the join password. Control commands, one reply line each ("ok ..." or
// "error ..."): ping, list, kick ID CODE [TEXT], send ID HEX [COUNT], send-unreliable ID HEX
// [COUNT], message ID TYPE [BODYHEX] [COUNT] (header made by the server, body bytes from offset 7
// as given, reliable), snapshots ID (the recorded snapshot stream: count, reliable count, smallest
// interval, gaits and flags in order of appearance), snapshot-phases ID (its distinct
// state/gait/flags triples in order of appearance), messages ID TYPE (the player's recorded
// messages of type 8, 9, 11, 13, 52, 19, 20, 28, 40 or 42: count, smallest interval, each as hex), inject ID HEX (handled as if the welcomed player had sent it), disconnect ID
// DATA, before-challenge HEX (sent to the next player that says hello,
// right before its challenge), udp-list, udp-send ID JSON.
// Welcomed players' messages: snapshots, actions (as type 10), equipment, loadouts and armor go to
// the other players with the sender's id; a ranged release goes to them as a ranged state, the aim
// stream as their ranged sync, and a cast intent to everyone as an accepted cast state (a release
// also launches one spell projectile for everyone, "spell-projectile player=ID projectile=N
// cast=C"); a world impact request is answered with the impact for everyone; consumable intents
// and hit requests are answered with results, and each Welcome is followed by a progression
// snapshot.

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tools/devserver/game_server.hpp"
#include "tools/devserver/resource_server.hpp"
#include "tools/devserver/voice_server.hpp"

namespace {

struct CommandLine {
    int port = 7777;
    bool port_given = false;
    std::optional<int> udp_port;
    std::optional<int> http_port;
    std::string resources;
    std::string server_id;
    std::string password_file;
    std::optional<int> control_port;
    int http_delay_ms = 0;
    int http_fail_503 = 0;
    std::string http_corrupt;
    std::string hostile_catalog;
    int udp_ignore_hellos = 0;
    int walkers = 0;
    std::optional<int> voice_port;
};

int to_int(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 0)
        throw std::runtime_error("invalid value for " + option + ": " + text + " (a non-negative number)");
    return value;
}

constexpr const char* kUsage =
    "usage: vekmp-devserver [--port 7777] [--udp-port N] [--http-port N --resources DIR]\n"
    "                       [--server-id HEX24] [--password-file FILE] [--control PORT] [--voice-port N]\n"
    "                       [--http-delay-ms N] [--http-fail-503 N] [--http-corrupt MODE]\n"
    "                       [--hostile-catalog MODE] [--udp-ignore-hellos N] [--walkers N]\n"
    "The test peer: game server (ENet), plain-UDP server, resource server (HTTP) and voice endpoint.\n"
    "Prints one line per event on standard output until SIGINT or SIGTERM; a port of 0 binds any\n"
    "free port. Options and the control commands are described in tools/devserver/README.md.\n";

struct HelpAsked {};

CommandLine parse(int argc, char** argv) {
    CommandLine cl;
    using Setter = std::function<void(const std::string& option, const std::string& value)>;
    const std::map<std::string, Setter> options = {
        {"--port", [&](auto& o, auto& v) { cl.port = to_int(o, v), cl.port_given = true; }},
        {"--udp-port", [&](auto& o, auto& v) { cl.udp_port = to_int(o, v); }},
        {"--http-port", [&](auto& o, auto& v) { cl.http_port = to_int(o, v); }},
        {"--resources", [&](auto&, auto& v) { cl.resources = v; }},
        {"--server-id", [&](auto&, auto& v) { cl.server_id = v; }},
        {"--password-file", [&](auto&, auto& v) { cl.password_file = v; }},
        {"--control", [&](auto& o, auto& v) { cl.control_port = to_int(o, v); }},
        {"--http-delay-ms", [&](auto& o, auto& v) { cl.http_delay_ms = to_int(o, v); }},
        {"--http-fail-503", [&](auto& o, auto& v) { cl.http_fail_503 = to_int(o, v); }},
        {"--http-corrupt", [&](auto&, auto& v) { cl.http_corrupt = v; }},
        {"--hostile-catalog", [&](auto&, auto& v) { cl.hostile_catalog = v; }},
        {"--udp-ignore-hellos", [&](auto& o, auto& v) { cl.udp_ignore_hellos = to_int(o, v); }},
        {"--voice-port", [&](auto& o, auto& v) { cl.voice_port = to_int(o, v); }},
        {"--walkers", [&](auto& o, auto& v) { cl.walkers = to_int(o, v); }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") throw HelpAsked{};
        const auto setter = options.find(option);
        if (setter == options.end())
            throw std::runtime_error((option.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + option);
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + option);
        setter->second(option, argv[++i]);
    }
    if (cl.http_port && cl.resources.empty()) throw std::runtime_error("--http-port needs --resources DIR");
    return cl;
}

std::mutex g_print_mutex;

void print_event(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A component that cannot start: on standard error, as "error TEXT" (what tests wait for).
void report_start_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::fprintf(stderr, "vekmp-devserver: error %s\n", text.c_str());
    std::fflush(stderr);
}

// With --voice-port: the voice endpoint, and a voice ticket after every Welcome.
std::unique_ptr<VekMP::DevServer::VoiceServer> start_voice_server(const CommandLine& cl) {
    if (!cl.voice_port) return nullptr;
    if (*cl.voice_port > 65535) throw std::runtime_error("port out of range");
    VekMP::DevServer::VoiceServerOptions options;
    options.port = static_cast<std::uint16_t>(*cl.voice_port);
    auto voice = std::make_unique<VekMP::DevServer::VoiceServer>(options, print_event);
    voice->start();
    return voice;
}

std::unique_ptr<VekMP::DevServer::GameServer> start_game_server(const CommandLine& cl,
                                                                 VekMP::DevServer::VoiceServer* voice) {
    VekMP::DevServer::GameServerOptions options;
    if (voice != nullptr) options.voice_ticket = [voice](std::uint32_t id) { return voice->issue_ticket(id); };
    if (cl.port > 65535 || (cl.udp_port && *cl.udp_port > 65535) || (cl.control_port && *cl.control_port > 65535))
        throw std::runtime_error("port out of range");
    options.port = static_cast<std::uint16_t>(cl.port);
    if (cl.udp_port) options.udp_port = static_cast<std::uint16_t>(*cl.udp_port);
    if (cl.control_port) options.control_port = static_cast<std::uint16_t>(*cl.control_port);
    options.udp_ignore_hellos = static_cast<unsigned>(cl.udp_ignore_hellos);
    options.walkers = static_cast<std::size_t>(cl.walkers);
    options.server_id = cl.server_id.empty() ? "000000000000000000000000" : cl.server_id;
    if (!cl.password_file.empty()) {
        std::ifstream in(cl.password_file, std::ios::binary);
        std::string password;
        if (!in || !std::getline(in, password)) throw std::runtime_error("cannot read --password-file");
        if (!password.empty() && password.back() == '\r') password.pop_back();
        options.password = password;
    }
    auto game = std::make_unique<VekMP::DevServer::GameServer>(options, print_event);
    game->start();
    return game;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl;
    try {
        cl = parse(argc, argv);
    } catch (const HelpAsked&) {
        std::cout << kUsage;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vekmp-devserver: " << e.what() << " (see --help)\n";
        return 2;
    }

    // Threads started below inherit the blocked signals; main waits for them with sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<VekMP::DevServer::ResourceServer> resources;
    try {
        if (cl.http_port) {
            VekMP::DevServer::ResourceServerOptions options;
            options.resources_dir = cl.resources;
            options.port = *cl.http_port;
            options.delay_ms = cl.http_delay_ms;
            options.fail_503_count = cl.http_fail_503;
            options.corrupt = cl.http_corrupt;
            options.hostile_catalog = cl.hostile_catalog;
            resources = std::make_unique<VekMP::DevServer::ResourceServer>(options, print_event);
            resources->start();
        }
    } catch (const std::exception& e) {
        report_start_error(e.what());
        return 1;
    }
    // The game server runs unless the command line asks only for the resource server.
    std::unique_ptr<VekMP::DevServer::VoiceServer> voice;
    std::unique_ptr<VekMP::DevServer::GameServer> game;
    try {
        if (cl.port_given || !cl.http_port) {
            voice = start_voice_server(cl);
            game = start_game_server(cl, voice.get());
        }
    } catch (const std::exception& e) {
        report_start_error(e.what());
        if (resources) resources->stop();
        return 1;
    }
    print_event("ready");

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    print_event("stopping");
    if (game) game->stop();
    if (voice) voice->stop();
    if (resources) resources->stop();
    return 0;
}
