// Cost of one player state authority tick on the simulated game while a server inventory reset is
// being swept: three item classes removed (or three counts restored) a tick, the weapon read-back
// pass with its observation report to a loopback ENet server, and every 8 ticks the progression
// binding, corrections and magician level check. A finished sweep is started again at once, so
// every measured tick works on the sweep of the 829 catalogued item classes. Goal: under 100 µs per
// tick.

#include <benchmark/benchmark.h>

#include "bench/local/loopback.hpp"
#include "mod/local/authority/authority_tick.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/server_session.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/session/neutral_services.hpp"

namespace {

using namespace VekMP;

struct SteppedServices : VekTest::NeutralSessionServices {
    double now = 100000;
    std::uint64_t tick_ms() override { return static_cast<std::uint64_t>(now); }
    double now_ms() override { return now; }
};

void queue_reset(ServerSession& session, InventoryState& inventory) {
    queue_inventory_operation(session, inventory, {0, {}, {}, 0, 0});
    for (const char* key : {"itfo_apple", "itfo_potion_beer", "1h_sword_01", "bow_long_01"})
        queue_inventory_operation(session, inventory, {1, key, {}, 2, 0});
}

void BM_AuthorityTickDuringInventorySweep(benchmark::State& state) {
    VekSim::WorldOptions options;
    options.gc_interval_seconds = 0;
    VekSim::SimWorld world(options);
    world.load_map();
    VekBench::Loopback loop;
    SteppedServices services;
    ServerSession session(services);
    session.transport = "enet";
    session.connected = true;
    session.player_id = 1;
    session.enet_host = loop.client;
    session.enet_peer = loop.peer;
    LocalCombatState combat;
    PlayerAuthority authority;
    AuthorityTickInput input;
    input.pawn = world.pawn();
    queue_reset(session, authority.inventory);
    std::uint64_t sweeps = 0, ticks = 0;
    for (auto _ : state) {
        services.now += 1000.0 / 60;
        input.tick = static_cast<std::int64_t>(++ticks);
        tick_player_state_authority(session, authority, combat, input);
        if (authority.inventory.sweep.phase == 0) {
            state.PauseTiming();
            ++sweeps;
            queue_reset(session, authority.inventory);
            state.ResumeTiming();
        }
        if (ticks % 32 == 0) {
            state.PauseTiming();
            loop.service(0);
            state.ResumeTiming();
        }
    }
    state.counters["sweeps"] = static_cast<double>(sweeps);
    state.counters["reports"] = static_cast<double>(authority.weapons.reportSequence);
    session.enet_peer = nullptr;
    session.enet_host = nullptr;
}
BENCHMARK(BM_AuthorityTickDuringInventorySweep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
