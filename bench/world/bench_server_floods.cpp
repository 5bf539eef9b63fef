// A settled world of server monsters and world items: one game tick of the monster proxy pass and
// the world item pass once every proxy and visual is spawned and nothing changes, at the caps a
// flooding server reaches (256 monsters, 1,024 items) against an empty world and each alone.
// Goal (processor time, the "goal_us" counter beside the CPU column): a settled tick under 50 µs,
// the world policy's settled goal, at the caps as with none, so the cost stays flat in the number
// of monsters and items.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/identity/monster_messages.hpp"
#include "mod/identity/monster_proxies.hpp"
#include "mod/local/world_item_pickups.hpp"
#include "mod/session/server_session.hpp"
#include "platform/time/time.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/session/neutral_services.hpp"

namespace {

using namespace VekMP;

constexpr std::uint32_t kApple = 0x55934d78u;

struct SteppedServices : VekTest::NeutralSessionServices {
    double now = 100000;
    std::uint64_t tick_ms() override { return static_cast<std::uint64_t>(now); }
    double now_ms() override { return now; }
};

template <typename T>
void put_at(std::uint8_t* bytes, std::size_t offset, T v) {
    std::memcpy(bytes + offset, &v, sizeof v);
}

struct FloodedWorld {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    std::unique_ptr<VekSim::SimWorld> world;
    SteppedServices services;
    ServerSession session{services};
    WorldItemPickupState items;
    ServerMonsters monsters;
    MonsterProxyCache cache;
    std::int64_t ticks = 0;

    FloodedWorld(int monster_count, int item_count) {
        VekSim::WorldOptions options;
        options.gc_interval_seconds = 0;
        world = std::make_unique<VekSim::SimWorld>(options);
        world->load_map();
        monsters.now_ms = [this] { return services.now; };
        monsters.main_log = [](std::u16string_view) {};
        // Monsters standing in a grid 150 units apart, 400 to 3,000 units from the player.
        for (int n = 0; n < monster_count; ++n) {
            std::vector<std::uint8_t> m(kMonsterStateSize, 0);
            put_at(m.data(), 7, static_cast<std::uint64_t>(n + 1));
            put_at(m.data(), 15, std::uint32_t{1});
            put_at(m.data(), 27, std::uint16_t{1});
            put_at(m.data(), 31, std::uint16_t{3});
            put_at(m.data(), 45, 400.0f + 150.0f * static_cast<float>(n % 16));
            put_at(m.data(), 49, -1200.0f + 150.0f * static_cast<float>(n / 16));
            put_at(m.data(), 53, 90.0f);
            put_at(m.data(), 73, 100.0f);
            put_at(m.data(), 77, 100.0f);
            monsters.apply_monster_state(m, 1);
        }
        // Items 60 units apart, 2,000 units and more away: beyond the pickup reach.
        for (int n = 0; n < item_count; ++n) {
            const auto key = static_cast<std::uint64_t>(n + 1);
            WorldItemEntry& e = session.world_items.items[key];
            std::uint8_t* s = e.state.data();
            put_at(s, 7, key);
            put_at(s, 15, std::uint32_t{1});
            put_at(s, 27, kApple);
            put_at(s, 31, std::uint32_t{1});
            put_at(s, 43, -2000.0f - 60.0f * static_cast<float>(n % 32));
            put_at(s, 47, -960.0f + 60.0f * static_cast<float>(n / 32));
            put_at(s, 51, 90.0f);
            put_at(s, 59, std::uint16_t{5});
            e.spawnPending = true;
        }
        // Spawned at one monster and 16 items a tick, then a few seconds of nothing new.
        for (int i = 0; i < monster_count + item_count / 16 + 600; ++i) tick();
    }

    void tick() {
        services.now += 1000.0 / 60;
        clock.advance_ms(16);
        update_world_item_pickups(session, items, world->pawn(), nullptr, services.now);
        MonsterProxyContext c;
        c.local_pawn = world->pawn();
        c.now = services.now;
        c.tick_count = ++ticks;
        c.protect = [](RC::Unreal::UObject*) {};
        c.log = [](std::u16string_view) {};
        update_server_monster_proxies(monsters, cache, c);
    }

    std::size_t monsters_shown() const {
        std::size_t n = 0;
        for (const auto& [key, r] : monsters.states) n += r.actor_handle != 0 ? 1 : 0;
        return n;
    }
    std::size_t monsters_settled() const {
        std::size_t n = 0;
        for (const auto& [key, r] : monsters.states) n += r.settled ? 1 : 0;
        return n;
    }
    std::size_t items_shown() const {
        std::size_t n = 0;
        for (const auto& [key, e] : session.world_items.items) n += e.visual_actor != 0 ? 1 : 0;
        return n;
    }
};

// The measured tick apart from the set-up ones, so an instruction profiler can collect it alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_tick*').
[[gnu::noinline]] void measured_tick(FloodedWorld& w) { w.tick(); }

void BM_SettledWorldTick(benchmark::State& state) {
    FloodedWorld w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) measured_tick(w);
    state.counters["monsters"] = static_cast<double>(w.monsters_shown());
    state.counters["items"] = static_cast<double>(w.items_shown());
    state.counters["settled"] = static_cast<double>(w.monsters_settled());
    state.counters["goal_us"] = 50;
}
BENCHMARK(BM_SettledWorldTick)
    ->ArgNames({"monsters", "items"})
    ->Args({0, 0})
    ->Args({256, 0})
    ->Args({0, 1024})
    ->Args({256, 1024})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
