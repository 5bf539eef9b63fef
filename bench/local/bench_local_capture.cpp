// Cost of one local capture tick on the simulated game: the combat capture (hand state, equipment
// state, combat stats with the equipment and attribute readback at their own rates) and the
// movement snapshot (pawn, movement component and locomotion module reads, the message), both
// sent to a loopback ENet server. The local character runs with a drawn sword at 60 ticks a
// second. Goal: under 50 µs per tick.

#include <benchmark/benchmark.h>

#include <memory>

#include "mod/local/action_capture.hpp"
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
    RC::Unreal::AActor* pawn = world.pawn();
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        services.now += 1000.0 / 60;
        capture_local_combat(session, combat, capture, movement.lastSentYaw, pawn);
        send_movement_snapshot(session, movement, pawn);
        if (++ticks % 32 == 0) {
            state.PauseTiming();
            world.tick(1.0f / 60);
            loop.service(0);
            state.ResumeTiming();
        }
    }
    state.counters["snapshots"] = movement.sent;
    state.counters["stats"] = combat.statsSent;
    state.counters["equipment"] = combat.equipmentSentCount;
    session.enet_peer = nullptr;
    session.enet_host = nullptr;
}
BENCHMARK(BM_LocalCaptureTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
