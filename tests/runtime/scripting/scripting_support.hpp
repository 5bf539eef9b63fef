/*
 * Lets tests run client scripts without a game, an overlay or a server. ResourceSet writes script
 * files to a temporary folder and lists them in a catalog; the runtime is built from that catalog,
 * the folder and a RecordingHost. The host notes what the scripts ask for in public vectors and
 * answers from public fields, which a test sets before the call it wants to influence.
 * SingleScript joins the three for the common case of one script. Such a script can send values
 * back as a "report" server event, which the test then reads from the host.
 */
#pragma once
// Test support: a host that records every call, and a resource set written to a temporary
// folder with a matching catalog.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "runtime/scripting/client_script_runtime.hpp"

namespace VekMP::Client::Testing {

struct LogLine {
    std::string resource;
    std::string level;
    std::string text;
};

struct ServerEvent {
    std::string resource;
    std::string name;
    ScriptValueList arguments;
};

// Stands in for the real host. Most answers default to a refusal or an empty value, so a test that
// needs a call to succeed has to set the matching field first.
class RecordingHost : public ClientScriptHost {
public:
    std::vector<LogLine> logs;
    std::vector<ServerEvent> server_events;
    std::vector<std::string> calls;  // release-related calls, "operation resource [args]"
    bool accept_server_events = true;
    // Runs inside trigger_server_event when set (lets a test act while a script is running).
    std::function<void(const ServerEvent&)> on_server_event;

    bool trigger_server_event(const std::string& resource, const std::string& event_name,
                              const ScriptValueList& arguments) override {
        // The event is stored before the callback runs and also when it is refused, so the
        // callback finds it as the last entry. The callback receives a reference into the vector,
        // which holds until another event is added.
        server_events.push_back({resource, event_name, arguments});
        if (on_server_event) on_server_event(server_events.back());
        // Read after the callback, so the callback can still decide the answer to the event it is
        // looking at.
        return accept_server_events;
    }
    void log_message(const std::string& resource, const std::string& level, const std::string& text) override {
        logs.push_back({resource, level, text});
    }
    // GUI calls, each "operation|resource|argument|..." (flags as true/false); the flag operations
    // answer gui_ok, the getters gui_text, a load gui_document.
    std::vector<std::string> gui_calls;
    bool gui_ok = false;
    std::string gui_text;
    std::uint64_t gui_document = 0;
    // Runs inside every GUI call when set (a slow overlay).
    std::function<void()> on_gui_call;
    template <typename... Args>
    void record_gui(const char* operation, const std::string& resource, const Args&... args) {
        // Joins the operation, the resource and each argument with bars: showing document 7 of the
        // resource "test" is stored as "show|test|7". Tests compare these lines as text, so the
        // order of the arguments is part of what they expect.
        std::string line = std::string(operation) + "|" + resource;
        ((line += "|" + gui_arg(args)), ...);
        gui_calls.push_back(line);
        // Runs after the call is stored but before the caller reads its answer, so a callback may
        // still change gui_ok or gui_text.
        if (on_gui_call) on_gui_call();
    }
    static std::string gui_arg(const std::string& text) { return text; }
    static std::string gui_arg(std::uint64_t number) { return std::to_string(number); }
    // Without its own overload a flag would convert to a number and be written as 1 or 0.
    static std::string gui_arg(bool flag) { return flag ? "true" : "false"; }

    std::uint64_t gui_load_document(const std::string& r, const std::filesystem::path& directory,
                                    const std::string& path) override {
        // Just the last part of the directory is stored, because the folder above it has a random
        // name that no test could expect.
        record_gui("load", r, directory.filename().string(), path);
        return gui_document;
    }
    // The comma operator records the call first and then yields the answer; the other flag
    // operations and the getters work the same way.
    bool gui_show_document(const std::string& r, std::uint64_t d) override { return record_gui("show", r, d), gui_ok; }
    bool gui_hide_document(const std::string& r, std::uint64_t d) override { return record_gui("hide", r, d), gui_ok; }
    bool gui_close_document(const std::string& r, std::uint64_t d) override { return record_gui("close", r, d), gui_ok; }
    bool gui_set_value(const std::string& r, std::uint64_t d, const std::string& e, const std::string& v) override {
        return record_gui("set_value", r, d, e, v), gui_ok;
    }
    std::string gui_get_value(const std::string& r, std::uint64_t d, const std::string& e) override {
        return record_gui("get_value", r, d, e), gui_text;
    }
    bool gui_set_inner_rml(const std::string& r, std::uint64_t d, const std::string& e, const std::string& rml) override {
        return record_gui("set_inner_rml", r, d, e, rml), gui_ok;
    }
    bool gui_append_text(const std::string& r, std::uint64_t d, const std::string& e, const std::string& text,
                         const std::string& classes, const std::string& colour) override {
        return record_gui("append_text", r, d, e, text, classes, colour), gui_ok;
    }
    bool gui_focus(const std::string& r, std::uint64_t d, const std::string& e) override {
        return record_gui("focus", r, d, e), gui_ok;
    }
    bool gui_set_class(const std::string& r, std::uint64_t d, const std::string& e, const std::string& name,
                       bool on) override {
        return record_gui("set_class", r, d, e, name, on), gui_ok;
    }
    bool gui_set_attribute(const std::string& r, std::uint64_t d, const std::string& e, const std::string& name,
                           const std::string& value) override {
        return record_gui("set_attribute", r, d, e, name, value), gui_ok;
    }
    std::string gui_get_attribute(const std::string& r, std::uint64_t d, const std::string& e,
                                  const std::string& name) override {
        return record_gui("get_attribute", r, d, e, name), gui_text;
    }
    bool gui_remove_attribute(const std::string& r, std::uint64_t d, const std::string& e,
                              const std::string& name) override {
        return record_gui("remove_attribute", r, d, e, name), gui_ok;
    }
    bool gui_set_disabled(const std::string& r, std::uint64_t d, const std::string& e, bool disabled) override {
        return record_gui("set_disabled", r, d, e, disabled), gui_ok;
    }
    bool gui_register_chat(const std::string& r, std::uint64_t d, const std::string& panel,
                           const std::string& input) override {
        return record_gui("register_chat", r, d, panel, input), gui_ok;
    }
    bool gui_set_chat_active(const std::string& r, bool open) override {
        return record_gui("set_chat_active", r, open), gui_ok;
    }
    bool gui_set_input_active(const std::string& r, std::uint64_t d, bool active, const std::string& focus) override {
        return record_gui("set_input_active", r, d, active, focus), gui_ok;
    }
    // Sounds are refused with fixed answers and not recorded; the release call is the exception,
    // as tests check what is cleaned up for a resource.
    std::uint32_t sound_play(const SoundPlayRequest&) override { return 0; }
    bool sound_stop(const std::string&, std::uint32_t) override { return false; }
    bool sound_set_volume(const std::string&, std::uint32_t, double) override { return false; }
    std::optional<double> sound_get_volume(const std::string&, std::uint32_t) override { return std::nullopt; }
    bool sound_set_paused(const std::string&, std::uint32_t, bool) override { return false; }
    std::optional<bool> sound_is_paused(const std::string&, std::uint32_t) override { return std::nullopt; }
    bool sound_is_playing(const std::string&, std::uint32_t) override { return false; }
    bool sound_set_looped(const std::string&, std::uint32_t, bool) override { return false; }
    bool sound_set_3d_position(const std::string&, std::uint32_t, float, float, float) override { return false; }
    bool sound_set_3d_distance(const std::string&, std::uint32_t, double, double) override { return false; }
    void sound_release_owned_by(const std::string& resource) override {
        calls.push_back("sound_release_owned_by " + resource);
    }
    // Camera: commands are recorded (and answered with ids 1, 2, ... when accepted), poses too.
    bool accept_camera_commands = true;
    std::vector<Camera::Command> camera_commands;
    std::optional<CameraStreamState> camera_state;
    std::vector<Camera::Pose> camera_poses;
    std::optional<std::uint64_t> camera_submit_command(const std::string&, const Camera::Command& command) override {
        // A refused command leaves no trace in camera_commands, unlike a refused server event or
        // pose.
        if (!accept_camera_commands) return std::nullopt;
        camera_commands.push_back(command);
        // The id is the count after adding, so the first command gets 1. Clearing the vector in a
        // test starts the ids again at 1.
        return camera_commands.size();
    }
    std::optional<CameraStreamState> camera_get_state(const std::string&) override { return camera_state; }
    void camera_release_owned_by(const std::string& resource) override {
        calls.push_back("camera_release_owned_by " + resource);
    }
    bool camera_update_pose(const std::string&, const Camera::Pose& pose) override {
        // Poses are stored even when refused, and share their answer with the camera commands.
        camera_poses.push_back(pose);
        return accept_camera_commands;
    }
    // World-object commands handed over ("resource text"), answered with world_request_id.
    std::vector<std::string> world_requests;
    std::optional<std::uint64_t> world_request_id;
    std::optional<std::uint64_t> world_objects_request(const std::string& resource, const std::string& json) override {
        // The request is stored even if no id is set, in which case the script side sees a request
        // that was not accepted.
        world_requests.push_back(resource + " " + json);
        return world_request_id;
    }
    void world_objects_clear_owned_by(const std::string& resource) override {
        calls.push_back("world_objects_clear_owned_by " + resource);
    }
    bool mouse_set_capture(const std::string& resource, bool capture, bool exclusive) override {
        // The two flags follow the resource in the order capture, exclusive, for example
        // "mouse_set_capture test true false".
        calls.push_back("mouse_set_capture " + resource + (capture ? " true" : " false") +
                        (exclusive ? " true" : " false"));
        return true;
    }
    std::string mouse_state = "inactive";
    std::string mouse_capture_state(const std::string&) override { return mouse_state; }
    void keys_set_capturing(const std::string& resource, bool capturing) override {
        calls.push_back("keys_set_capturing " + resource + (capturing ? " true" : " false"));
    }
    void keys_bind_virtual_key(const std::string& resource, std::uint16_t key, bool bound) override {
        // The key is written as a decimal number: binding key 65 for "test" gives
        // "keys_bind_virtual_key test 65 true".
        calls.push_back("keys_bind_virtual_key " + resource + " " + std::to_string(key) + (bound ? " true" : " false"));
    }
    bool keys_available = false;  // whether key presses may reach the scripts
    bool keys_input_available(const std::string&) override { return keys_available; }

    // Server events named name, in order.
    std::vector<ServerEvent> events_named(const std::string& name) const {
        // Returns copies, so the result stays valid while further events arrive.
        std::vector<ServerEvent> out;
        for (const auto& event : server_events) {
            if (event.name == name) out.push_back(event);
        }
        return out;
    }
    // All log lines, for failure messages.
    std::string dump() const {
        std::string out;
        for (const auto& line : logs) out += "[" + line.resource + "] " + line.level + ": " + line.text + "\n";
        return out;
    }
    bool logged(const std::string& level, const std::string& text) const {
        // Level and text must match exactly, but the resource is not compared.
        for (const auto& line : logs) {
            if (line.level == level && line.text == text) return true;
        }
        return false;
    }
    bool logged_containing(const std::string& fragment) const {
        // Looks for a part of the text in the lines of all resources and levels, for messages
        // whose full wording a test does not want to fix.
        for (const auto& line : logs) {
            if (line.text.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
};

// A temporary resource set: files under root/resources/<resource>/<path> and their catalog.
class ResourceSet {
public:
    // Creates a folder of its own for each set, so tests running side by side do not share files.
    ResourceSet() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-scripting-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so the string must be writable
        // and root_ is taken from it afterwards. Without a folder nothing here can work, so a
        // failure ends the program.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        catalog_.root = root_;
    }
    ~ResourceSet() {
        std::error_code ignored;
        // The overload with an error code does not report a failed removal by an exception, which
        // must not leave a destructor.
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would share the folder, and the first of the two to be destroyed would delete it for
    // the other.
    ResourceSet(const ResourceSet&) = delete;
    ResourceSet& operator=(const ResourceSet&) = delete;

    // Writes the file and adds its catalog entry; returns the entry for tampering.
    ResourceFileEntry& add(const std::string& resource, const std::string& path, const std::string& content,
                            std::uint32_t order = 0, const std::string& kind = "client-script") {
        const auto file = root_ / "resources" / resource / path;
        // The path may contain subfolders, such as "lib/util.lua", so everything up to the file's
        // folder is created.
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a runtime reads it.
        std::ofstream(file, std::ios::binary) << content;
        ResourceFileEntry entry;
        entry.resource = resource;
        entry.path = path;
        entry.kind = kind;
        entry.download = "join";
        // Size and hash come from the content just written, so the entry fits its file until a
        // test changes one of them.
        entry.size = content.size();
        entry.order = order;
        entry.sha256 = sha256_hex_of_string(content);
        catalog_.files.push_back(entry);
        // Change the entry through this reference before adding the next one, since adding may
        // move the entries.
        return catalog_.files.back();
    }
    // Only the catalog entry, no file.
    ResourceFileEntry& add_entry(ResourceFileEntry entry) {
        catalog_.files.push_back(std::move(entry));
        return catalog_.files.back();
    }
    ResourceFileEntry& add_entry(const std::string& resource, const std::string& path, std::uint64_t size,
                                 const std::string& sha256) {
        // Describes a file that is not written here; size and hash are taken as given, so they may
        // be anything a test needs.
        ResourceFileEntry entry;
        entry.resource = resource;
        entry.path = path;
        entry.kind = "client-script";
        entry.download = "join";
        entry.size = size;
        entry.sha256 = sha256;
        return add_entry(std::move(entry));
    }
    void overwrite(const std::string& resource, const std::string& path, const std::string& content) {
        // Replaces the content but leaves the catalog entry alone, so size and hash still describe
        // the old content. The folder must already exist, as none is created here.
        std::ofstream(root_ / "resources" / resource / path, std::ios::binary | std::ios::trunc) << content;
    }

    const std::filesystem::path& root() const { return root_; }
    const DownloadedResources& catalog() const { return catalog_; }

private:
    std::filesystem::path root_;
    DownloadedResources catalog_;
};

// Limits that are small enough for a runaway script to end soon in a test: 64 MiB of memory, two
// million instructions and five seconds per call. The instruction limit is 2000 times the hook
// interval.
inline ScriptLimits test_limits() {
    ScriptLimits limits;
    limits.memory_limit_bytes = 64ull * 1024 * 1024;
    limits.instruction_limit = 2000000;
    limits.call_timeout_ms = 5000;
    limits.hook_interval = 1000;
    return limits;
}

// A runtime over one resource "test" whose only script is code; started by the constructor.
struct SingleScript {
    RecordingHost host;
    ResourceSet set;
    // Declared after host and set, which it is built on, so it is also destroyed before them.
    std::unique_ptr<ClientScriptRuntime> runtime;
    bool started = false;

    explicit SingleScript(const std::string& code, ScriptLimits limits = test_limits(),
                          const std::string& resource = "test") {
        // The file must be written and in the catalog before the runtime is created from that
        // catalog.
        set.add(resource, "main.lua", code);
        runtime = std::make_unique<ClientScriptRuntime>(set.catalog(), set.root(), limits, host);
        // The result is kept rather than checked, so a test can also use a script that is meant to
        // fail at the start.
        started = runtime->start();
    }
    // Ends the runtime while the host and the folder still exist, so release calls made during its
    // shutdown still have a host to go to.
    ~SingleScript() { runtime.reset(); }

    // Collects what the script sent through the report function of report_prelude, which has to be
    // put in front of the script's code.
    std::vector<ServerEvent> reports() const { return host.events_named("report"); }
};

// Lua prelude for scripts: report(...) sends its arguments to the recording host.
inline const std::string report_prelude =
    "local function report(...) return triggerServerEvent('report', root, ...) end\n";

}  // namespace VekMP::Client::Testing
