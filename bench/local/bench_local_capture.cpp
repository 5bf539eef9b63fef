// Cost of one local capture tick on the simulated game: the full action capture (fast release
// edge, carried item, hand state with the torch guard, identity recovery and ranged hand, combat
// stats with the equipment and attribute readback at their own rates, equipment state, the action
// lifecycle with the combat stance and its attack combos and hit intents, the archery and spell
// passes) and the movement snapshot (pawn, movement component and locomotion module reads, the
// message), both sent to a loopback ENet server. The local character runs with a drawn sword at
// 60 ticks a second, swinging a combo now and then. Goal: under 50 µs per tick (printed at the
// end against the measured figure).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "mod/local/action_capture.hpp"
#include "mod/local/archery.hpp"
#include "mod/local/local_projectiles.hpp"
#include "mod/local/magic.hpp"
#include "mod/local/movement_snapshot.hpp"
#include "mod/session/server_session.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"
#include "bench/local/loopback.hpp"
#include "tests/mod/session/neutral_services.hpp"

namespace {

using namespace VekMP;

struct SteppedServices : VekTest::NeutralSessionServices {
    double now = 100000;
    std::uint64_t tick_ms() override { return static_cast<std::uint64_t>(now); }
    double now_ms() override { return now; }
    // The first player keeps its place on joining.
    bool local_pawn_live() override { return true; }
    bool read_local_pawn_location(double&, double&, double&) override { return true; }
    bool read_local_pawn_forward_yaw(double&) override { return true; }
};

void BM_LocalCaptureTick(benchmark::State& state) {
    VekSim::register_local_player_verbs();
    VekSim::WorldOptions options;
    options.gc_interval_seconds = 0;
    VekSim::SimWorld world(options);
    world.load_map();
    VekSim::Driver driver = VekSim::Driver::parse("1 equip 1;2 draw;3 run 100000 0");
    // Swings every 90 sim frames, asked for twice in a row: a two-hit combo.
    VekSim::Driver swings = VekSim::Driver::parse("1 attack;20 attack");
    for (std::uint64_t frame = 1; frame <= 30; ++frame) {
        driver.apply(world, frame);
        world.tick(1.0f / 60);
    }
    VekBench::Loopback loop;
    SteppedServices services;
    ServerSession session(services);
    session.transport = "enet";
    session.connected = true;
    session.player_id = 1;
    session.enet_host = loop.client;
    session.enet_peer = loop.peer;
    LocalCombatState combat;
    ActionCaptureState capture;
    MovementSnapshotState movement;
    LocalArcheryState ranged;
    LocalMagicState magic;
    LocalSpellCastState spell;
    LocalProjectiles projectiles;
    RangedMagicRecords hands{ranged, magic, spell, projectiles};
    const MechanismCodeSource mechanism = [] { return std::uint8_t{0}; };
    RC::Unreal::AActor* pawn = world.pawn();
    std::uint64_t ticks = 0, frame = 0, swing_frame = 0;
    for (auto _ : state) {
        services.now += 1000.0 / 60;
        capture_local_combat(session, combat, capture, movement.lastSentYaw, pawn, {}, &hands, mechanism);
        send_movement_snapshot(session, movement, pawn);
        if (++ticks % 4 == 0) {
            state.PauseTiming();
            ++frame;
            if (++swing_frame > 90) {
                swing_frame = 1;
                swings = VekSim::Driver::parse("1 attack;20 attack");
            }
            swings.apply(world, swing_frame);
            world.tick(1.0f / 60);
            if (frame % 8 == 0) loop.service(0);
            state.ResumeTiming();
        }
    }
    state.counters["snapshots"] = movement.sent;
    state.counters["stats"] = combat.statsSent;
    state.counters["equipment"] = combat.equipmentSentCount;
    state.counters["actions"] = session.combat.sent;
    state.counters["combos"] = capture.comboRestartCount;
    session.enet_peer = nullptr;
    session.enet_host = nullptr;
}
BENCHMARK(BM_LocalCaptureTick)->Unit(benchmark::kMicrosecond);

// Console output plus the processor time per iteration of each run, for the goal at the end.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.iterations == 0) continue;
            const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            cpu_us_[run.run_name.function_name] = seconds * 1e6;
        }
    }
    double cpu_us(const std::string& name) const {
        const auto it = cpu_us_.find(name);
        return it == cpu_us_.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> cpu_us_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double tick = reporter.cpu_us("BM_LocalCaptureTick");
    if (tick >= 0)
        std::printf("local capture tick (full action capture and movement snapshot): %.2f us processor time (goal < 50 us): %s\n", tick,
                    tick < 50.0 ? "met" : "NOT MET");
    benchmark::Shutdown();
    return 0;
}
