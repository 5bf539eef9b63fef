// vek-sim-game [--mod PATH] [--ticks N | --seconds S] [--tick-hz 60] [--engine-version 5.1]
//              [--script FILE] [--script-text TEXT] [--level FILE] [--fast] [--window] [--window-after S]
//              [--ignore-close] [--dump-world FILE] [--front-end LIST] [--post-start-ui] -- GAME-OPTIONS...
// The simulated host game: boots the engine and its content, loads the mod library, calls its
// engine-initialised operation, loads the map and ticks the world at a fixed rate, passing
// GAME-OPTIONS to the mod as the game's command line. Exit code 0 after a clean run; 3 when the
// run ends because the game window received a close request ("vek-sim-game: window close
// requested"): the mod asks for that only when the server ended the session or refused the join.
// With --ignore-close the run goes on (exit 0) and the number of close requests is printed at its end. With
// --dump-world the live actors are written to FILE as JSON after the last tick. With --front-end the
// game opens on its front end (disclaimer, menus) and loads the map when its Continue is pressed.
// With --post-start-ui the intro book and a continue prompt are left open once the game is in play.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/imports/imports.hpp"
#include "platform/window/window.hpp"
#include "sim/content/content.hpp"
#include "sim/content/front_end.hpp"
#include "sim/driver.hpp"
#include "sim/game_window.hpp"
#include "sim/level.hpp"
#include "sim/mod_loader.hpp"
#include "sim/sim_world.hpp"
#include "sim/world_dump.hpp"
#include "sim/world_view.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

struct Options {
    std::string mod_path;
    std::optional<unsigned long long> ticks;
    std::optional<double> seconds;
    double tick_hz = 60;
    int major = 5, minor = 1;
    std::string script_file;
    std::string script_text;
    std::string level_file;
    bool fast = false;
    bool ignore_close = false;
    std::string dump_world;
    std::optional<VekSim::FrontEndOptions> front_end;
    bool post_start_ui = false;
    bool real_window = false;
    double window_after = 0;
    std::vector<std::string> game_options;
    std::vector<std::string> missing_assets;
};

constexpr const char* kUsage =
    "usage: vek-sim-game [--mod PATH] [--ticks N | --seconds S] [--tick-hz 60] [--engine-version 5.1]\n"
    "                    [--script FILE] [--script-text TEXT] [--level FILE] [--fast] [--window] [--window-after S]\n"
    "                    [--ignore-close] [--dump-world FILE] [--front-end LIST] [--missing-asset PATH]...\n"
    "                    -- GAME-OPTIONS...\n"
    "The simulated game: loads the mod library (default: libVekMultiplayerNative.so beside this program),\n"
    "ticks its world at --tick-hz for --ticks or --seconds (default: until closed) and passes\n"
    "GAME-OPTIONS (-qavoServer=HOST, -qavoPort=N, -qavoRuntime=DIR...) to the mod as the game's command line.\n"
    "  --script FILE / --script-text TEXT  driver commands for the local player (walk, fight, dump FILE...)\n"
    "  --level FILE      a JSON level to load\n"
    "  --fast            tick without waiting for the wall clock\n"
    "  --window          show the game in an X11 window (DISPLAY), the world seen from above, instead of\n"
    "                    the headless record\n"
    "  --window-after S  the same window, shown only after S seconds\n"
    "  --ignore-close    keep running when the mod asks the window to close (without it such a close\n"
    "                    ends the run with exit code 3)\n"
    "  --dump-world FILE write the world as JSON at the end of the run\n"
    "  --front-end LIST  open on the front end; LIST is \"plain\" or a comma list of changelog, no-save,\n"
    "                    saved-games\n"
    "  --post-start-ui   leave the intro book and a continue prompt open once the game is in play\n"
    "  --missing-asset PATH  an object path this game does not have: every load of it fails and prints\n"
    "                    \"sim asset load refused: PATH\" (repeatable)\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "vek-sim-game: " << problem << "\n" << kUsage;
    std::exit(2);
}

std::filesystem::path own_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

Options parse(int argc, char** argv) {
    Options o;
    o.mod_path = (own_folder() / "libVekMultiplayerNative.so").string();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        try {
            if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                std::exit(0);
            } else if (a == "--") {
                for (++i; i < argc; ++i) o.game_options.emplace_back(argv[i]);
            } else if (a == "--mod") {
                o.mod_path = value();
            } else if (a == "--ticks") {
                std::string v = value();
                // stoull would take "-1" as the largest count
                if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) usage("invalid value for --ticks: " + v + " (a count)");
                o.ticks = std::stoull(v);
            } else if (a == "--seconds") {
                o.seconds = std::stod(value());
                if (!(*o.seconds >= 0 && *o.seconds <= 1e9)) usage("--seconds must be in [0, 1e9]");
            } else if (a == "--tick-hz") {
                o.tick_hz = std::stod(value());
                if (!(o.tick_hz > 0 && o.tick_hz <= 1000)) usage("--tick-hz must be in (0, 1000]");
            } else if (a == "--engine-version") {
                std::string v = value();
                auto dot = v.find('.');
                o.major = std::stoi(v.substr(0, dot));
                o.minor = dot == std::string::npos ? 0 : std::stoi(v.substr(dot + 1));
            } else if (a == "--script") {
                o.script_file = value();
            } else if (a == "--script-text") {
                o.script_text = value();
            } else if (a == "--dump-world") {
                o.dump_world = value();
            } else if (a == "--level") {
                o.level_file = value();
            } else if (a == "--front-end") {
                VekSim::FrontEndOptions front;
                std::string list = value() + ",";
                for (std::size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
                    const std::string item = list.substr(at, comma - at);
                    if (item == "changelog") front.changelog = true;
                    else if (item == "no-save") front.has_save = false;
                    else if (item == "saved-games") front.saved_games_page = true;
                    else if (item != "plain") usage("unknown --front-end item " + item);
                }
                o.front_end = front;
            } else if (a == "--post-start-ui") {
                o.post_start_ui = true;
            } else if (a == "--missing-asset") {
                o.missing_assets.push_back(value());
            } else if (a == "--fast") {
                o.fast = true;
            } else if (a == "--ignore-close") {
                o.ignore_close = true;
            } else if (a == "--window") {
                o.real_window = true;  // an X11 window instead of the headless record
            } else if (a == "--window-after") {
                o.real_window = true;  // the X11 window, shown only after this many seconds
                o.window_after = std::stod(value());
            } else {
                usage("unknown option " + a);
            }
        } catch (const std::logic_error&) {
            usage("invalid value for " + a + (i < argc ? std::string(": ") + argv[i] : std::string()));
        }
    }
    if (o.ticks && o.seconds) usage("--ticks and --seconds exclude each other");
    return o;
}

std::u16string widen(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));  // options are ASCII
    return out;
}

std::u16string game_command_line(const std::vector<std::string>& options) {
    std::u16string line = u"vek-sim-game";
    for (const auto& option : options) {
        line += u' ';
        bool quote = option.find_first_of(" \t") != std::string::npos;
        auto eq = option.find('=');
        if (quote && eq != std::string::npos) {
            line += widen(option.substr(0, eq + 1)) + u'"' + widen(option.substr(eq + 1)) + u'"';
        } else if (quote) {
            line += u'"' + widen(option) + u'"';
        } else {
            line += widen(option);
        }
    }
    return line;
}

// The game sets its arrow cursor every frame, as a game does on each cursor message; the call
// goes through the executable's SetCursor import. A change of the cursor that results is printed.
class GameCursor {
public:
    void set_every_frame() {
        using namespace VekMP::Platform;
        SetCursor(window_system().load_standard_cursor(kCursorArrow));
        const int shown = standard_cursor_id(headless_window_system().current_cursor());
        if (shown != last_) {
            std::cout << "sim cursor=" << shown << std::endl;
            last_ = shown;
        }
    }

    // What the executable's SetCursor import slot holds now.
    static void* import_target() {
        using namespace VekMP::Platform;
        auto exe = main_executable_module();
        void** slot = exe ? find_import_slot(*exe, "SetCursor") : nullptr;
        return slot != nullptr ? *slot : nullptr;
    }

private:
    int last_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        std::optional<VekSim::ScriptedLevel> level;
        if (!options.level_file.empty()) level = VekSim::ScriptedLevel::load_file(options.level_file);
        VekSim::register_world_driver_verbs(level ? &*level : nullptr, std::cout);
        VekSim::register_local_player_verbs();
        VekSim::register_mount_verbs();
        // The host uninstalls the mod while the game goes on (its hooks stay registered).
        VekSim::ModLibrary* loaded = nullptr;
        VekSim::register_driver_verb("uninstall-mod", 0, [&loaded](VekSim::SimWorld&, const std::vector<double>&) {
            if (loaded != nullptr) loaded->uninstall();
            std::cout << "sim mod uninstalled" << std::endl;
        });
        for (const std::string& path : options.missing_assets) VekSim::sim_missing_asset(std::u16string(path.begin(), path.end()));
        VekSim::Driver driver;
        if (!options.script_file.empty()) driver = VekSim::Driver::load_file(options.script_file);
        if (!options.script_text.empty()) driver = VekSim::Driver::parse(options.script_text);

        RC::SetCommandLine(game_command_line(options.game_options));
        VekSim::WorldOptions world_options;
        world_options.engine_major = options.major;
        world_options.engine_minor = options.minor;
        if (options.front_end) {
            world_options.map_package = u"/Game/Maps/FrontEnd";
            VekSim::start_front_end_before_map();
        }
        VekSim::SimWorld world(world_options);
        if (level) world.on_world_opened = [&level](VekSim::SimWorld& opened) {
            if (!VekSim::front_end_active()) level->place(opened);
        };

        // The game's main window, owned by this process; a close request posted to it ends the run.
        VekSim::GameWindow game_window(options.real_window, options.window_after,
                                       VekSim::local_player_label(options.game_options));  // starts with the user's focus

        GameCursor cursor;
        cursor.set_every_frame();  // binds the import before the mod looks at it
        void* const cursor_import = GameCursor::import_target();

        const bool join_secret_given = std::getenv("VekMP_JOIN_SECRET") != nullptr;
        VekSim::ModLibrary library(options.mod_path);
        loaded = &library;
        RC::CppUserModBase* mod = library.start();
        if (mod == nullptr) throw std::runtime_error("start_mod returned no mod object");
        mod->install_startup_hooks();
        world.load_map();
        if (options.front_end) VekSim::start_front_end(world, *options.front_end);
        if (options.post_start_ui) VekSim::leave_post_start_ui_open(world);
        bool join_secret_reported = !join_secret_given;

        const double dt = 1.0 / options.tick_hz;
        std::optional<unsigned long long> limit = options.ticks;
        if (options.seconds) limit = static_cast<unsigned long long>(*options.seconds * options.tick_hz + 0.5);
        auto next = std::chrono::steady_clock::now();
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(dt));
        unsigned long long ticks = 0;
        bool closed = false;  // ended by a close request of the game window
        while (!g_stop && (!limit || ticks < *limit)) {
            bool keep = driver.apply(world, world.frame() + 1);
            world.tick(static_cast<float>(dt));
            if (RC::CppUserModBase* running = library.mod()) running->run_update_tick();  // none once uninstalled
            cursor.set_every_frame();
            ++ticks;
            if (!join_secret_reported) {
                // The mod takes the join secret out of the environment when it readies its runtime.
                join_secret_reported = true;
                std::cout << "sim join secret in environment after start="
                          << (std::getenv("VekMP_JOIN_SECRET") != nullptr ? "yes" : "no") << std::endl;
            }
            game_window.pump();
            if (ticks % 3 == 0) game_window.draw(world);
            if (!options.ignore_close && game_window.close_requests() > 0) {
                std::cout << "vek-sim-game: window close requested" << std::endl;
                closed = true;
                break;
            }
            if (!keep) break;
            if (!options.fast) {
                // After a stall (a loaded machine) the game makes up at most two frames instead of
                // racing through every frame it missed, as a real game runs one long frame: game
                // time never runs faster than real time for long, so what the mod does every few
                // milliseconds of real time still sees every game second (a one-second door use).
                next += step;
                const auto now = std::chrono::steady_clock::now();
                if (now - next > 2 * step) next = now - 2 * step;
                std::this_thread::sleep_until(next);
            }
        }
        if (!options.dump_world.empty() && !VekSim::write_world_dump(world, options.dump_world))
            std::cerr << "vek-sim-game: cannot write " << options.dump_world << std::endl;
        if (GameCursor::import_target() != cursor_import) std::cout << "sim cursor import replaced" << std::endl;
        if (level) level->report(std::cout);
        library.uninstall();
        std::cout << "sim cursor import "
                  << (GameCursor::import_target() == cursor_import ? "restored" : "still replaced") << std::endl;
        world.end_play_all(RC::Unreal::EEndPlayReason::Quit);
        if (options.ignore_close)
            std::cout << "vek-sim-game: window close requests=" << game_window.close_requests() << std::endl;
        std::cout << "vek-sim-game: " << ticks << " ticks" << std::endl;
        return closed ? 3 : 0;
    } catch (const RC::Unreal::FStructuredException& fault) {
        std::cerr << "vek-sim-game: engine fault: " << fault.Reason << std::endl;
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "vek-sim-game: " << error.what() << std::endl;
        return 1;
    }
}
