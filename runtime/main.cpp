// vek_client_runtime --game-pid PID --resource-revision REV [--resource-url URL] [--cache-dir DIR]
//                    [--log FILE] [--gameplay-status FILE] [--borderless] | --help
// The client runtime beside the game: downloads the resources, links the client scripts with the
// mod through the pipe and runs them until the game process ends.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "runtime/bridge/native_frames.hpp"
#include "runtime/bridge/native_pipe_client.hpp"
#include "runtime/core/gameplay_status.hpp"
#include "runtime/core/resource_downloader.hpp"
#include "runtime/core/runtime_log.hpp"
#include "runtime/core/runtime_options.hpp"
#include "runtime/host/overlay_port.hpp"
#include "runtime/host/rml_overlay_port.hpp"
#include "runtime/host/runtime_host.hpp"
#include "runtime/scripting/client_script_runtime.hpp"
#include "platform/sanitizer/sanitizer.hpp"

namespace {

using namespace VekMP::Client;

// Upper limit of frames handled in one pass, so a burst cannot hold up scripts, input and drawing.
// With 150 frames waiting, three passes take 64, 64 and 22.
constexpr int kFramesPerPass = 64;

// Drives everything on the calling thread. It owns none of the objects it refers to, so they all
// have to outlive run(), which blocks until the game process is gone.
class RunLoop {
public:
    RunLoop(const RuntimeOptions& options, RuntimeLog& log, NativePipeClient& pipe, OverlayPort& overlay,
            RuntimeHost& host, ClientScriptRuntime& scripts)
        : options_(options), log_(log), pipe_(pipe), overlay_(overlay), host_(host), scripts_(scripts) {}

    void run() {
        // The current pipe values are the baseline, so watch_link and count_frames react only to
        // what changes from here on.
        last_link_up_ = pipe_.is_connected();
        last_generation_ = pipe_.endpoint_generation();
        last_sent_ = pipe_.frames_sent();
        last_received_ = pipe_.frames_received();
        // Both timers are due at once, so the first pass may already read the status file and the
        // first counter change is logged without delay.
        next_status_poll_ = next_counter_line_ = runtime_clock_ms();
        while (overlay_.is_game_running()) {
            pass(runtime_clock_ms());
            // Keeps the loop from using a whole core; the pause also limits it to roughly 1000
            // passes a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Scripts stop while the overlay still runs, since they reach it through the host. With
        // the two calls swapped, a stopping script could use an overlay that is already shut down.
        if (scripts_started_) scripts_.stop();
        overlay_.shutdown();
        log_.write("info", "Game exited; client runtime stopped");
    }

private:
    void start_scripts(const char* line) {
        if (!scripts_.start())
            throw std::runtime_error("Client resources failed to start");
        // Set only after a successful start. On failure the exception leaves run() and ends the
        // runtime through the handler in main.
        scripts_started_ = true;
        log_.write("info", line);
    }

    // The chat hotkey flag doubles as the "world is ready" mark. It is set by the status file, by
    // a native frame, or already in run() when no status file is given, and scripts start only
    // once it is set.
    void pass(std::uint64_t now) {
        if (!overlay_.is_chat_hotkey_enabled() && now >= next_status_poll_) {
            // The file is read at most every 100 ms instead of on each pass: a read at 5000 makes
            // the next one due at 5100. Once the hotkey is enabled the file is no longer read.
            next_status_poll_ = now + 100;
            const GameplayStatus status = read_gameplay_status(options_.gameplay_status);
            if (status.status_valid && status.main_map_loaded_seen) {
                overlay_.set_chat_hotkey_enabled(true);
                log_.write("info", "Gameplay world ready; chat hotkey enabled");
            }
        }
        // Kept outside the block above because the hotkey can be enabled before the loop begins;
        // scripts then start in the first pass.
        if (!scripts_started_ && overlay_.is_chat_hotkey_enabled())
            start_scripts("Gameplay world ready; client resources started");

        // The order matters: poll refreshes the link state, and watch_link must reset the
        // delivered sequence before frames of a new endpoint are handled, or their low numbers
        // would be measured against the old server's.
        pipe_.poll(now);
        watch_link();
        count_frames(now);

        std::vector<std::uint8_t> frame;
        for (int n = 0; n < kFramesPerPass && pipe_.pop_inbound(frame); ++n) {
            // The handler has to stay on the left of &&. With the hotkey test first, frames would
            // be popped and dropped unhandled as soon as the hotkey was enabled.
            if (handle_native_frame(frame.data(), frame.size(), host_, log_, host_.frame_state(), now) &&
                !overlay_.is_chat_hotkey_enabled()) {
                overlay_.set_chat_hotkey_enabled(true);
                log_.write("info", "Gameplay world ready via native IPC; chat hotkey enabled");
                if (!scripts_started_) start_scripts("Native IPC ready; client resources started");
            }
        }
        if (scripts_started_) scripts_.tick(now);
        host_.tick_input(now);
        host_.reap_finished_sounds();
        host_.update_listener_tracking(false);
        // Drawn last, so the frame includes what scripts and input changed in this pass.
        overlay_.frame();
    }

    // Compares the link with the previous pass and tells the host about changes. Generation 3 to 4
    // with the link up gives false, then true, then the resends; a plain drop gives a single false
    // and a listener reset.
    void watch_link() {
        const bool up = pipe_.is_connected();
        const std::uint64_t generation = pipe_.endpoint_generation();
        // Catches a drop and reconnect that both happen between two passes, when is_connected()
        // reads true each time.
        const bool new_generation = generation != last_generation_;
        if (new_generation) {
            host_.on_ipc_connection_changed(false);
            host_.reset_listener_pose();
            // A new link may lead to a restarted server: its events are numbered anew.
            host_.frame_state().last_delivered_sequence = 0;
        } else if (up == last_link_up_) {
            return;
        }
        if (up) host_.on_ipc_connection_changed(true);
        // For a new generation the disconnect was already reported above, so this guard keeps it
        // from being sent twice.
        if (!up && !new_generation) host_.on_ipc_connection_changed(false);
        log_.write(up ? "info" : "warn",
                   std::string("Client IPC ") +
                       (up ? (new_generation ? "endpoint reset and reconnected" : "connected") : "disconnected"));
        last_link_up_ = up;
        last_generation_ = generation;
        if (up) {
            host_.send_input_capture(true);
            // The counter must be wider than 8 bits: a uint8_t would wrap from 255 to 0 and the
            // loop would never end. Only active keys are sent, as the new endpoint starts without
            // any.
            for (std::uint16_t key = 1; key < 256; ++key)
                if (host_.key_bind_counts()[key] != 0) host_.send_bound_key_capture(key, true);
            host_.update_listener_tracking(true);
        } else {
            host_.reset_listener_pose();
        }
    }

    // Logs totals at most every 5 seconds and only after a change. If a line is written at 10000
    // and frames arrive at 10200, the flag stays set and the next line comes at 15000 with the
    // totals of that moment.
    void count_frames(std::uint64_t now) {
        if (pipe_.frames_sent() != last_sent_) {
            last_sent_ = pipe_.frames_sent();
            counters_changed_ = true;
        }
        if (pipe_.frames_received() != last_received_) {
            last_received_ = pipe_.frames_received();
            counters_changed_ = true;
        }
        if (counters_changed_ && now >= next_counter_line_) {
            log_.write("info", "Client IPC frames sent=" + std::to_string(last_sent_) +
                                   " received=" + std::to_string(last_received_));
            counters_changed_ = false;
            next_counter_line_ = now + 5000;
        }
    }

    const RuntimeOptions& options_;
    RuntimeLog& log_;
    NativePipeClient& pipe_;
    OverlayPort& overlay_;
    RuntimeHost& host_;
    ClientScriptRuntime& scripts_;
    bool scripts_started_ = false;
    bool last_link_up_ = false;
    std::uint64_t last_generation_ = 0;
    std::uint64_t last_sent_ = 0;
    std::uint64_t last_received_ = 0;
    bool counters_changed_ = false;
    std::uint64_t next_status_poll_ = 0;
    std::uint64_t next_counter_line_ = 0;
};

// The terminal's standard error, kept for the final message once library output goes to the log.
int g_terminal_err = STDERR_FILENO;

// What audio and window libraries print on standard error (device probing, driver warnings)
// belongs in the log; the runtime's own final message still reaches the terminal.
void send_library_output_to(RuntimeLog& log) {
    // A negative result means there is no separate terminal descriptor, so g_terminal_err keeps
    // its default.
    const int terminal = log.send_standard_error_here();
    if (terminal < 0) return;
    g_terminal_err = terminal;
#if VEK_ASAN
    // The sanitizer interface takes the descriptor as a pointer-sized value; going through
    // intptr_t widens the int before the cast. Its reports then go to the terminal, not the log.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(terminal)));
#endif
}

int run(int argc, char** argv) {
    // Checked before the options are parsed, so asking for help opens no log and starts nothing.
    if (check_runtime_command_line(argc, argv) == RuntimeCommand::Help) {
        std::cout << kRuntimeUsage;
        return 0;
    }
    const RuntimeOptions options = parse_runtime_options(argc, argv);
    RuntimeLog log(options.log);
    send_library_output_to(log);
    log.write("info", "Starting client runtime for game pid=" + std::to_string(options.game_pid));
    NativePipeClient pipe(options.game_pid);
    // The overlay window covers the game's window on the display, whenever that window shows; without
    // a display the runtime runs without it.
    std::unique_ptr<OverlayPort> overlay_port;
    if (display_available()) {
        overlay_port = std::make_unique<RmlOverlayPort>(options.game_pid, options.borderless);
        log.write("info", "Overlay window on the X display");
    } else {
        overlay_port = std::make_unique<HeadlessOverlay>(options.game_pid);
        log.write("info", "No display; running without the overlay window");
    }
    OverlayPort& overlay = *overlay_port;
    // Without a status file there is nothing to wait for, so the hotkey is on from the start.
    overlay.set_chat_hotkey_enabled(options.gameplay_status.empty());
    if (!overlay.initialize()) throw std::runtime_error("RmlUi overlay initialization failed");
    ResourceDownloader downloader(options.resource_url, options.cache_dir, options.resource_revision);
    DownloadedResources resources = synchronize_resources(downloader, overlay, log);
    RuntimeHost host(pipe, overlay, log, options.game_pid);
    // Has to come before the next line, which moves `resources` away.
    std::filesystem::path root = overlay.load_resources(resources);
    // Declared after `host`, so it is destroyed first and its reference to the host stays valid to
    // the end.
    ClientScriptRuntime scripts(std::move(resources), std::move(root), ScriptLimits{}, host);
    host.attach_scripts(&scripts);
    overlay.set_gui_event_callback([&host](const std::string& kind, const std::string& resource,
                                           const std::string& document, const std::string& element,
                                           const std::string& payload) {
        host.on_gui_event(kind, resource, document, element, payload);
    });
    overlay.set_chat_state_callback([&host](bool open) { host.on_chat_state_changed(open); });
    overlay.set_input_capture_callback([&host](bool active) { host.on_overlay_input_changed(active); });
    RunLoop(options, log, pipe, overlay, host, scripts).run();
    // Clears the host's pointer before `scripts` goes out of scope at the end of this function.
    host.attach_scripts(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::ostringstream text;
        const int code = VekMP::Client::report_runtime_failure(text, failure);
        const std::string line = text.str();
        // Writes to the saved descriptor because standard error may by now lead to the log. A
        // failed write does not change the exit code.
        if (::write(g_terminal_err, line.data(), line.size()) < 0) return code;
        return code;
    }
}
