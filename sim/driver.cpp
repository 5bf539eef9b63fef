/*
 * Turns a script into a list of commands sorted by tick and plays it back against the world as
 * frames go by. Parsing checks each command's arguments up front, so a bad script fails before the
 * run and not in the middle of it. Playback moves a cursor, Next, through the list and adds Held,
 * the frames lost to "await", to each tick. Verbs registered by other code live in a process-wide
 * table and must be there before a script that uses them is parsed.
 */
#include "sim/driver.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/window/window.hpp"
#include "sim/world_dump.hpp"

namespace VekSim {

namespace {
struct ExtraVerb {
    std::size_t arity;
    DriverVerb handler;
};
// The table is a local static, built on first use, so a verb can be registered during static
// initialisation of another source file, whatever the order.
std::map<std::string, ExtraVerb>& extra_verbs() {
    static std::map<std::string, ExtraVerb> verbs;
    return verbs;
}

// Registered verbs are looked up before the built-in ones. "dump" and "await" take a file name and
// not numbers, so parse handles them without coming here.
std::size_t arity(const std::string& verb) {
    if (auto it = extra_verbs().find(verb); it != extra_verbs().end()) return it->second.arity;
    if (verb == "move" || verb == "teleport") return 3;
    if (verb == "yaw" || verb == "overlay-cursor") return 1;
    if (verb == "key") return 2;
    if (verb == "focus") return 0;
    if (verb == "stop" || verb == "quit" || verb == "overlay-off") return 0;
    throw std::invalid_argument("unknown driver command: " + verb);
}
// The overlay window of the client runtime, as the headless window system shows it: in front,
// owned by another process, naming this game's process and the cursor it wants.
void show_overlay_cursor(int cursor_id) {
    using namespace VekMP::Platform;
    static WindowHandle overlay = 0;
    HeadlessWindowSystem& windows = headless_window_system();
    // The owner id only has to differ from this process's own; focus_game_window searches by
    // process id and so passes over the overlay.
    if (overlay == 0) overlay = windows.create_window(u"VekMP-RmlUi-DX12-Overlay", 1, current_process_id() + 1);
    windows.set_property(overlay, u"VekMP.GuiCursor.GameProcess.v1", current_process_id());
    windows.set_property(overlay, u"VekMP.GuiCursor.Shape.v1", static_cast<std::uintptr_t>(cursor_id));
    windows.set_foreground(overlay);
}

// The game's own window takes the focus (as when the user clicks it).
void focus_game_window() {
    using namespace VekMP::Platform;
    HeadlessWindowSystem& windows = headless_window_system();
    windows.set_foreground(main_window_of_process(windows.top_level_windows(), current_process_id()));
}

void hide_overlay_cursor() {
    VekMP::Platform::headless_window_system().set_foreground(0);
}
}  // namespace

// Registering a verb a second time replaces its argument count and handler.
void register_driver_verb(const std::string& verb, std::size_t arity, DriverVerb handler) {
    extra_verbs()[verb] = ExtraVerb{arity, std::move(handler)};
}

Driver Driver::parse(const std::string& script) {
    Driver driver;
    std::string normalised = script;
    // Semicolons become line breaks before comments are cut off, so a '#' comment ends at the next
    // ';' and the text after it is read as a command.
    std::replace(normalised.begin(), normalised.end(), ';', '\n');
    std::istringstream lines(normalised);
    std::string line;
    while (std::getline(lines, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        DriverCommand command;
        if (!(words >> command.tick)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            throw std::invalid_argument("driver line without a tick: " + line);
        }
        if (!(words >> command.verb)) throw std::invalid_argument("driver line without a command: " + line);
        if (command.verb == "dump" || command.verb == "await") {
            if (!(words >> command.text)) throw std::invalid_argument(command.verb + " needs a file: " + line);
            std::string rest;
            if (words >> rest) throw std::invalid_argument("bad driver arguments: " + line);
            driver.Commands.push_back(std::move(command));
            continue;
        }
        std::size_t wanted = arity(command.verb);
        double value;
        while (words >> value) command.arguments.push_back(value);
        // The loop above stops at the first word that is not a number. "move 1 2 x" stops short of
        // the end and "move 1 2" has two values where three are wanted; both are rejected, so
        // apply can index the arguments without checking.
        if (!words.eof() || command.arguments.size() != wanted) throw std::invalid_argument("bad driver arguments: " + line);
        driver.Commands.push_back(std::move(command));
    }
    // Lines may be written in any tick order. The stable sort keeps script order within a tick, so
    // "10 teleport 0 0 0; 10 dump f" writes the dump after the move.
    std::stable_sort(driver.Commands.begin(), driver.Commands.end(), [](const DriverCommand& a, const DriverCommand& b) { return a.tick < b.tick; });
    return driver;
}

Driver Driver::load_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read driver script " + path);
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

bool Driver::apply(SimWorld& world, uint64 frame) {
    bool keep_running = true;
    // A tick counts as due once the frame has reached or passed it. With "await" at tick 10 and
    // its file first seen at frame 14, Held grows to 4 over frames 10 to 13, and a command at tick
    // 20 then runs at frame 24.
    while (Next < Commands.size() && Commands[Next].tick + Held <= frame) {
        if (Commands[Next].verb == "await") {
            std::error_code error;
            if (!std::filesystem::exists(Commands[Next].text, error)) {
                ++Held;  // everything after waits one more frame
                break;
            }
            ++Next;
            continue;
        }
        const DriverCommand& c = Commands[Next++];
        AActor* pawn = world.pawn();
        // The loop goes on after "quit", so other commands due at the same frame still run.
        if (c.verb == "quit") {
            keep_running = false;
            continue;
        }
        if (c.verb == "overlay-cursor") {
            show_overlay_cursor(static_cast<int>(c.arguments[0]));
            continue;
        }
        if (c.verb == "dump") {
            write_world_dump(world, c.text);
            continue;
        }
        if (c.verb == "overlay-off") {
            hide_overlay_cursor();
            continue;
        }
        if (c.verb == "focus") {
            focus_game_window();
            continue;
        }
        if (c.verb == "key") {
            VekMP::Platform::headless_window_system().set_key_down(static_cast<int>(c.arguments[0]), c.arguments[1] != 0);
            continue;
        }
        // Looked up before the pawn check below, so a registered verb such as "pawn-restore" works
        // while there is no pawn.
        if (auto extra = extra_verbs().find(c.verb); extra != extra_verbs().end()) {
            extra->second.handler(world, c.arguments);
            continue;
        }
        // The movement verbs are dropped, not postponed, when there is no pawn.
        if (pawn == nullptr) continue;
        UObject* root = root_component(pawn);
        UObject* movement = pawn->GetPropertyByNameInChain(u"CharacterMovement") != nullptr ? E::fields(pawn).get<UObject*>(u"CharacterMovement") : nullptr;
        const auto& a = c.arguments;
        if (c.verb == "move" && movement != nullptr) {
            E::fields(movement).set_vector(u"Velocity", {a[0], a[1], a[2]});
        } else if (c.verb == "stop" && movement != nullptr) {
            E::fields(movement).set_vector(u"Velocity", {});
        } else if (c.verb == "teleport" && root != nullptr) {
            E::fields(root).set_vector(u"RelativeLocation", {a[0], a[1], a[2]});
        } else if (c.verb == "yaw") {
            if (root != nullptr) E::fields(root).set_vector(u"RelativeRotation", {0, a[0], 0});
            if (UObject* controller = world.player_controller()) E::fields(controller).set_vector(u"ControlRotation", {0, a[0], 0});
        }
    }
    return keep_running;
}

}  // namespace VekSim
