// Cost of the remote presentation in one game tick on the simulated game: placement, animation
// pass (the action path with its asset preload, locomotion on the ground overlay) and heartbeat
// for 1, 8 and 64 remote players, each fed a synthetic snapshot stream at 20 Hz (a snapshot every
// third 60 Hz tick), as the session's snapshot application stores them, and attacking with a
// sword every 3 s (each attack bound and played on the proxy for 2.5 s). Goal: under 0.25 ms of
// processor time per tick with 64 players (about 4 µs per player); the "goal_us" counter shows it
// beside the figure (CPU column). BM_RemotePlayersAllAttacking: every player runs with its sword
// readied and attacks without pause (a catalogued swing, 2.8 s, on the melee overlay's upper body),
// with the overlay's asset upkeep of each tick.
// The churn storm: a hostile server replaces 8 of the 64 players every tick with new ids, each
// arriving with a snapshot (so each wants a proxy at once). Goal: at most one proxy spawned per tick,
// and the worst tick under half a 60 Hz frame (8 ms) of the game thread's processor time (wall
// time is printed too; on a loaded machine it adds preemption), and no tick over 50 ms (a frame
// at 20 frames a second, below which the game visibly stalls): "ticks_over_50ms" against
// "goal_ticks_over_50ms". Without the spawn pacing the worst tick spawned 8 proxies and took about
// 100 ms.
// `--busy N` runs them all again beside N busy threads; the last lines print the figures quiet and
// loaded against the goals.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <time.h>

#include "bench/common/goals.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_timing.hpp"
#include "platform/time/time.hpp"
#include "sim/sim_world.hpp"

namespace {

using namespace VekMP;

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Players {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    std::filesystem::path runtime;
    std::unique_ptr<VekSim::SimWorld> world;
    RemotePresentation presentation;
    RemoteContext ctx;
    std::vector<RemotePlayerState> records;
    std::uint64_t frame = 0;
    bool all_attacking = false;

    Players(int count, bool attacking) : records(static_cast<std::size_t>(count)), all_attacking(attacking) {
        runtime = std::filesystem::temp_directory_path() / ("vek-bench-remote-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtime);
        VekSim::WorldOptions options;
        options.gc_interval_seconds = 0;
        world = std::make_unique<VekSim::SimWorld>(options);
        world->load_map();
        ctx.settings.transport = "enet";
        ctx.settings.runtime_folder = runtime;
        ctx.presentation = &presentation;
        ctx.overlay_class = static_cast<RC::Unreal::UClass*>(load_object_by_soft_path(kOverlayAnimClassPath));
        for (std::size_t i = 0; i < records.size(); ++i) {
            init_player_state(records[i], static_cast<std::uint32_t>(i + 1));
            if (!all_attacking) continue;
            records[i].equipmentWeapon = 1;
            records[i].equipmentInHand = records[i].equipmentInCombat = true;
        }
    }
    ~Players() {
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }

    void receive(RemotePlayerState& r, double now) {
        const double t = now / 1000.0;
        const double angle = t * 0.5 + r.player_id;
        const double x = 1000 * std::cos(angle) + 50.0 * r.player_id, y = 1000 * std::sin(angle);
        if (r.last_receive_ms > 0) sample_remote_receive_interval(ctx, r, now - r.last_receive_ms);
        r.position_x = x;
        r.position_y = y;
        r.position_z = 90;
        r.velocity_x = -500 * std::sin(angle);
        r.velocity_y = 500 * std::cos(angle);
        r.speed = 500;
        r.yaw = angle * 57.29577951308232 + 90;
        r.movement_flags = 2;
        r.gait_name = "Run";
        RemoteSnapshotSample s;
        s.receive_ms = s.sample_ms = now;
        s.x = x;
        s.y = y;
        s.z = 90;
        s.yaw = r.yaw;
        s.velocity_x = r.velocity_x;
        s.velocity_y = r.velocity_y;
        s.speed = 500;
        s.anim_state = 1;
        s.movement_flags = 2;
        append_snapshot_sample(r, s);
        r.snapshot_seen = true;
        r.last_receive_ms = now;
        update_remote_motion_kinematics(ctx, r);
    }

    // A sword attack as the session's action handler records it.
    static void attack(RemotePlayerState& r, std::uint32_t id, std::uint32_t montage_id = 0) {
        r.actionType = kActionAttack;
        r.phase = 3;
        r.actionWeapon = 1;
        r.actionId = id;
        r.montageId = montage_id;
        r.durationMs = 0;
        r.actionFlags = 0;
        r.actionStartMs = r.actionReceivedMs = remote_tick_ms();
        r.visualPending = true;
        r.visualActive = false;
        r.animationPassArmed = true;
    }

    void tick() {
        ++frame;
        ++ctx.mod_tick;
        ++ctx.engine_tick;
        clock.advance_ms(16);
        const double now = remote_now_ms();
        for (RemotePlayerState& r : records) {
            if ((frame + r.player_id) % 3 == 0) receive(r, now);
            if (all_attacking) {
                // A new swing as soon as the last one (2.8 s) ends.
                if ((frame + 7 * r.player_id) % 170 == 0) attack(r, static_cast<std::uint32_t>(frame), kAttackMontages[0].id);
            } else if ((frame + 7 * r.player_id) % 180 == 0) {
                attack(r, static_cast<std::uint32_t>(frame));
            }
            update_remote_proxy(ctx, r, world->pawn());
            if (all_attacking) update_remote_melee_overlay(ctx, r);
            const bool armed = r.animationPassArmed;
            if (armed) {
                run_remote_animation_pass(ctx, r, world->pawn());
                ++r.animation_pass_count;
                r.last_animation_pass_ms = remote_tick_ms();
            }
            log_remote_locomotion_heartbeat(ctx, r, world->pawn(), armed);
        }
    }
};

// The measured tick apart from the warm-up ones, so an instruction profiler can collect it alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_tick*').
[[gnu::noinline]] void measured_tick(Players& players) { players.tick(); }

void run_ticks(benchmark::State& state, bool all_attacking) {
    Players players(static_cast<int>(state.range(0)), all_attacking);
    for (int i = 0; i < 600; ++i) players.tick();  // proxies spawned and bound, combat assets loaded
    for (auto _ : state) measured_tick(players);
    std::size_t shown = 0, acting = 0;
    for (const RemotePlayerState& r : players.records) {
        shown += r.visual_ready ? 1 : 0;
        acting += r.visualActive ? 1 : 0;
    }
    state.counters["acting"] = static_cast<double>(acting);
    state.counters["actions"] = static_cast<double>(players.presentation.action_stages.visual_starts);
    state.counters["players"] = static_cast<double>(state.range(0));
    state.counters["shown"] = static_cast<double>(shown);
    state.counters["layered"] = static_cast<double>(players.presentation.melee_assets.layered_actions);
    state.counters["goal_us"] = 250.0 * static_cast<double>(state.range(0)) / 64.0;
}

void BM_RemotePresentationTick(benchmark::State& state) { run_ticks(state, false); }
BENCHMARK(BM_RemotePresentationTick)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_RemotePlayersAllAttacking(benchmark::State& state) { run_ticks(state, true); }
BENCHMARK(BM_RemotePlayersAllAttacking)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_RemoteChurnStorm(benchmark::State& state) {
    constexpr std::size_t kChurnPerTick = 8;
    Players players(64, false);
    for (int i = 0; i < 600; ++i) players.tick();
    std::uint32_t next_id = 1000;
    std::size_t next_slot = 0;
    std::vector<double> cpu_ms;
    double worst_wall_ms = 0.0;
    std::size_t over_50ms = 0;
    std::size_t max_spawns = 0;
    auto proxies = [&] {
        std::size_t n = 0;
        for (const RemotePlayerState& r : players.records) n += r.proxy_actor != nullptr ? 1 : 0;
        return n;
    };
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_ms();
        for (std::size_t n = 0; n < kChurnPerTick; ++n) {
            RemotePlayerState& r = players.records[next_slot];
            next_slot = (next_slot + 1) % players.records.size();
            remove_remote_player_visuals(players.ctx, r);
            r = RemotePlayerState{};
            init_player_state(r, next_id++);
            players.receive(r, remote_now_ms());
        }
        const std::size_t before = proxies();
        players.tick();
        max_spawns = std::max(max_spawns, proxies() - before);
        cpu_ms.push_back(thread_cpu_ms() - cpu_start);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worst_wall_ms = std::max(worst_wall_ms, ms);
        if (cpu_ms.back() > 50.0) ++over_50ms;
    }
    std::sort(cpu_ms.begin(), cpu_ms.end());
    state.counters["goal_max_spawns"] = 1;
    state.counters["max_spawns"] = static_cast<double>(max_spawns);
    state.counters["goal_worst_cpu_ms"] = 8.0;
    state.counters["worst_cpu_ms"] = cpu_ms.empty() ? 0.0 : cpu_ms.back();
    state.counters["p99_cpu_ms"] = cpu_ms.empty() ? 0.0 : cpu_ms[cpu_ms.size() * 99 / 100];
    state.counters["worst_wall_ms"] = worst_wall_ms;  // includes preemption on a loaded machine
    state.counters["goal_ticks_over_50ms"] = 0;
    state.counters["ticks_over_50ms"] = static_cast<double>(over_50ms);
}
BENCHMARK(BM_RemoteChurnStorm)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    return VekBench::run_with_goals(
        argc, argv,
        {{"remote tick, 64 players, CPU", "BM_RemotePresentationTick", "64", "cpu_time", "us", 250},
         {"remote tick, 64 players all attacking, CPU", "BM_RemotePlayersAllAttacking", "64", "cpu_time", "us", 250},
         {"churn storm, proxies spawned in one tick", "BM_RemoteChurnStorm", "", "max_spawns", "", 1},
         {"churn storm, worst tick CPU", "BM_RemoteChurnStorm", "", "worst_cpu_ms", "ms", 8}});
}
