// The world policy on a level of 10,000 actors: one tick while removals run within the budget,
// one tick once the world is settled, and the whole initial sweep. Goals (processor time, the
// "goal_us" counter beside the CPU column): under 250 µs a tick while removals run, under 50 µs
// once settled. `--busy N` runs them again beside N busy threads; the last lines print both.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/common/goals.hpp"
#include "mod/world/world_policy.hpp"
#include "sim/level.hpp"
#include "sim/sim_world.hpp"

namespace {

using namespace RC::Unreal;

// 10,000 actors: items and NPCs to remove, fires to keep in step, ordinary actors to leave alone.
std::string big_level() {
    std::string text = R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "world-settings", "name": "Settings"})";
    for (int i = 0; i < 10000; ++i) {
        const char* kind = i % 10 < 3 ? "item" : i % 10 < 5 ? "npc" : i % 10 == 5 ? "fire" : "plain";
        const std::string name = std::string(i % 10 == 5 ? "BP_Campfire_" : "Actor_") + std::to_string(i);
        text += std::string(R"(, {"kind": ")") + kind + R"(", "name": ")" + name + R"("})";
    }
    return text + "]}";
}

struct Setup {
    std::filesystem::path folder;
    std::unique_ptr<VekSim::SimWorld> world;
    std::unique_ptr<VekSim::ScriptedLevel> level;
    std::unique_ptr<VekMP::MultiplayerWorldPolicy> policy;
    double now = 1000;

    Setup() {
        char pattern[] = "/tmp/vek-bench-world-XXXXXX";
        folder = ::mkdtemp(pattern);
        world = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        level = std::make_unique<VekSim::ScriptedLevel>(VekSim::ScriptedLevel::parse(big_level()));
        world->on_world_opened = [this](VekSim::SimWorld& w) { level->place(w); };
        policy = std::make_unique<VekMP::MultiplayerWorldPolicy>();
        Hook::RegisterBeginPlayPostCallback([this](AActor* a) { policy->on_actor_begin_play(a); });
        Hook::RegisterEndPlayPreCallback([this](AActor* a, EEndPlayReason) { policy->on_actor_end_play(a); });
        Hook::HookEndPlay();
        policy->clock = [this] { return now; };
        policy->observation_sender = [](const VekMP::WorldObjectObservation&) { return true; };
        policy->configure(VekMP::WorldPolicySettings{}, folder);
        world->load_map();
    }
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    void tick() {
        now += 16.7;
        policy->tick(world->pawn(), {}, {}, true);
    }
};

// The measured ticks apart from the set-up ones, so an instruction profiler can collect them alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_tick*').
[[gnu::noinline]] void measured_tick(Setup& setup) { setup.tick(); }

void BM_PolicyTickWhileRemoving(benchmark::State& state) {
    Setup setup;
    setup.tick();  // the initial sweep
    for (auto _ : state) measured_tick(setup);
    state.counters["pending"] = static_cast<double>(setup.policy->actor_queue.size());
    state.counters["goal_us"] = 250;
}
BENCHMARK(BM_PolicyTickWhileRemoving)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_PolicyTickSettled(benchmark::State& state) {
    Setup setup;
    // Settled: the initial sweep done (it is paced by processor time, so a loaded machine takes more
    // ticks) and nothing left to remove.
    const auto settled = [&] { return setup.policy->initial_sweep_complete && setup.policy->actor_queue.empty(); };
    for (int i = 0; i < 20000 && (i < 10 || !settled()); ++i) setup.tick();
    for (auto _ : state) measured_tick(setup);
    state.counters["tracked"] = static_cast<double>(setup.policy->tracked_world_objects.size());
    state.counters["goal_us"] = 50;
}
BENCHMARK(BM_PolicyTickSettled)->Unit(benchmark::kMicrosecond);

void BM_PolicyInitialSweep(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<Setup>();
        state.ResumeTiming();
        setup->tick();
        state.PauseTiming();
        setup.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PolicyInitialSweep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return VekBench::run_with_goals(argc, argv,
                                    {{"world policy tick while removing, CPU", "BM_PolicyTickWhileRemoving", "", "cpu_time", "us", 250},
                                     {"world policy tick settled, CPU", "BM_PolicyTickSettled", "", "cpu_time", "us", 50}});
}
