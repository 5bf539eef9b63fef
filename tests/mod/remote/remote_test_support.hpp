/*
 * Sets up a simulated world on a fake clock and drives one remote player, id 7, through it.
 * Snapshots enter by receive, which fills the record and its sample history; tick then moves the
 * clock and runs placement, overlay, animation pass and heartbeat on that same record. An action
 * set by start_action is left pending in the record for a following tick. Time passes only when a
 * test advances the clock.
 */
#pragma once
// A simulated world with its local pawn, a presentation context and one remote player's record,
// fed with snapshots the way the session's snapshot application stores them.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "mod/engine/engine_anim_calls.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/remote/remote_timing.hpp"
#include "platform/time/time.hpp"
#include "sim/sim_world.hpp"

namespace RemoteTest {

namespace fs = std::filesystem;
using VekMP::RemotePlayerState;
using VekMP::Vector3d;

// Owns a folder of its own and deletes it with its contents at the end, so a copy would delete the
// same folder. When the folder cannot be made, path stays empty.
struct TempFolder {
    fs::path path;
    TempFolder() {
        char pattern[] = "/tmp/vek-remote-XXXXXX";
        // The call writes the chosen name over the X characters, so the pattern has to be a
        // writable array.
        const char* made = ::mkdtemp(pattern);
        path = made != nullptr ? fs::path(made) : fs::path();
    }
    ~TempFolder() {
        // With an error code remove_all reports a failure instead of throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" is found
    // twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Snapshot {
    Vector3d position;
    Vector3d velocity;
    double yaw = 0.0;
    std::uint16_t flags = 0;
    std::uint8_t anim_state = 1;
    const char* gait = "Idle";
};

class RemoteFixture {
public:
    explicit RemoteFixture(const std::string& transport, int major = 5, int minor = 1) : scoped_(clock) {
        // The main log's fold is the process's: an earlier case's lines hold none of this one's back.
        VekMP::main_log_fold().flush_all([](const std::string&) {});
        VekSim::WorldOptions options;
        options.engine_major = major;
        options.engine_minor = minor;
        options.gc_interval_seconds = 0;
        world = std::make_unique<VekSim::SimWorld>(options);
        world->load_map();
        ctx.settings.transport = transport;
        ctx.settings.runtime_folder = runtime.path;
        // The context points into this fixture, so it must not be used after the fixture is gone.
        ctx.presentation = &presentation;
        ctx.overlay_class = static_cast<RC::Unreal::UClass*>(VekMP::load_object_by_soft_path(VekMP::kOverlayAnimClassPath));
        VekMP::init_player_state(record, 7);
    }

    // One accepted snapshot received now, with sample time now (the sender's clock in step).
    void receive(const Snapshot& s) {
        const double now = VekMP::remote_now_ms();
        // An interval needs an earlier snapshot and time passed since, so the first snapshot and a
        // second one in the same millisecond give none. This has to come before last_receive_ms is
        // overwritten below.
        if (record.last_receive_ms > 0.0 && now > record.last_receive_ms)
            VekMP::sample_remote_receive_interval(ctx, record, now - record.last_receive_ms);
        record.position_x = s.position.x;
        record.position_y = s.position.y;
        record.position_z = s.position.z;
        record.yaw = s.yaw;
        record.velocity_x = s.velocity.x;
        record.velocity_y = s.velocity.y;
        record.velocity_z = s.velocity.z;
        // Speed is horizontal only: a velocity of (3, 4, 12) gives 5.
        record.speed = std::hypot(s.velocity.x, s.velocity.y);
        record.anim_state = s.anim_state;
        record.movement_flags = s.flags;
        record.gait_name = s.gait;
        VekMP::RemoteSnapshotSample sample;
        sample.receive_ms = now;
        sample.sample_ms = now;
        sample.x = s.position.x;
        sample.y = s.position.y;
        sample.z = s.position.z;
        sample.yaw = s.yaw;
        sample.velocity_x = s.velocity.x;
        sample.velocity_y = s.velocity.y;
        sample.velocity_z = s.velocity.z;
        sample.speed = record.speed;
        sample.anim_state = s.anim_state;
        sample.movement_flags = s.flags;
        VekMP::append_snapshot_sample(record, sample);
        record.last_sequence += 1.0;
        record.snapshot_seen = true;
        record.snapshot_stale = false;
        record.last_receive_ms = now;
        // Comes last, so that the kinematics see the new sample and the updated record.
        VekMP::update_remote_motion_kinematics(ctx, record);
    }

    void advance(std::uint64_t ms) { clock.advance_ms(ms); }
    std::string trace() const { return read_text(runtime.path / "remote-visual-trace.log"); }

    VekMP::Platform::FakeClock clock;
    TempFolder runtime;
    std::unique_ptr<VekSim::SimWorld> world;
    VekMP::RemotePresentation presentation;
    VekMP::RemoteContext ctx;
    RemotePlayerState record;

private:
    // Declared last, so it is built after the clock it is given and destroyed before it.
    VekMP::Platform::ScopedClock scoped_;
};

// One tick: placement, the animation pass when armed, the heartbeat.
inline void tick(RemoteFixture& f, std::uint64_t ms = 16) {
    // The clock moves first, so every step below sees the same new time.
    f.advance(ms);
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    VekMP::update_remote_proxy(f.ctx, f.record, f.world->pawn());
    VekMP::update_remote_melee_overlay(f.ctx, f.record);
    // Read after placement, which may arm the pass, and kept for the heartbeat because the pass
    // gets the record and may change the flag.
    const bool armed = f.record.animationPassArmed;
    if (armed) {
        VekMP::run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
        ++f.record.animation_pass_count;
        f.record.last_animation_pass_ms = VekMP::remote_tick_ms();
    }
    VekMP::log_remote_locomotion_heartbeat(f.ctx, f.record, f.world->pawn(), armed);
}

// A new action as the session's action handler records it.
inline void start_action(RemoteFixture& f, std::uint8_t type, std::uint8_t phase, std::uint8_t weapon, std::uint32_t action_id,
                         std::uint32_t montage_id = 0, std::uint32_t duration_ms = 0) {
    VekMP::RemotePlayerState& r = f.record;
    r.actionType = type;
    r.phase = phase;
    r.actionWeapon = weapon;
    r.actionId = action_id;
    r.montageId = montage_id;
    r.durationMs = duration_ms;
    r.actionFlags = 0;
    // Start and receipt share one time, so the action has an age of 0 until the clock moves.
    r.actionStartMs = r.actionReceivedMs = VekMP::remote_tick_ms();
    r.visualPending = true;
    r.visualActive = false;
    r.visualLayeredWithLocomotion = false;
    // Tick runs the animation pass only when this flag is set, and the pass is what can take up
    // the pending visual.
    r.animationPassArmed = true;
}


}  // namespace RemoteTest

