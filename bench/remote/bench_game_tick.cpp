// The game's tick with N remote players, on the path the shipped programs run: the simulated game's
// world ticks with the mod object hooked in (as vek-sim-game drives it), welcomed by a real
// vekmp-devserver; N players are announced and walk (a snapshot each every third 60 Hz tick, 20 Hz)
// through the session's receive path. The figure is the processor time of a whole game tick with N
// players less that of the same game with none ("players_us"), which holds the engine's own work
// for the proxies too, and the mod's share of it (BM_GameTickModShare, "mod_players_us"): the time
// inside the mod's calls, whatever part of the dispatcher they sit in. Goal: the mod's share for
// 64 players at most 0.25 ms a tick. The Welcome
// flood: 1,000 Welcomes handled in one tick at most 50 ms (a server sending 10,000 a second leaves
// the game half of its processor).
// `--busy N` runs them all again beside N busy threads.

#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/goals.hpp"
#include "mod/core/native_mod.hpp"
#include "modhost/engine.hpp"
#include "modhost/mod.hpp"
#include "protocol/packet.hpp"
#include "sim/sim_world.hpp"
#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekMP;

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

template <typename T>
void dispatch(VekNativeMod& mod, const T& packet, std::uint8_t channel) {
    mod.session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&packet), sizeof packet, channel, nullptr);
}

// One game for the whole program: a devserver, the world, the mod welcomed into it.
class Game {
public:
    Game() {
        ::setenv("XDG_DATA_HOME", home_.path.c_str(), 1);
        server_ = std::make_unique<VekE2E::DevServer>(home_.path, std::vector<std::string>{"--port", "0"});
        const int port = server_->port();
        if (port <= 0) throw std::runtime_error("devserver did not start: " + server_->output());
        std::string line = "game";
        for (const std::string& option : VekE2E::enet_options(port, "Bench")) line += " " + option;
        RC::SetCommandLine(widen(line));
        VekSim::WorldOptions options;
        options.gc_interval_seconds = 0;
        world_ = std::make_unique<VekSim::SimWorld>(options);
        mod_ = std::make_unique<VekNativeMod>();
        mod_->install_startup_hooks();
        world_->load_map();
        // Welcomed, with the actor tick hook driving the remote pass as in the game.
        for (int i = 0; i < 60 * 60 && !(mod_->session.player_id != 0 && mod_->actor_tick_hook_installed); ++i) tick();
        if (mod_->session.player_id == 0) throw std::runtime_error("not welcomed: " + server_->output());
        for (int i = 0; i < 120; ++i) tick();
    }

    void tick() {
        ++frame_;
        // The network's part: this tick's snapshots.
        snapshots_.clear();
        for (Walker& w : walkers_)
            if ((frame_ + w.id) % 3 == 0) snapshots_.push_back(walk(w));
        {
            // A receive pass of the session: the messages, then the newest snapshot of each player.
            RC::Unreal::Engine::ModCallScope in_mod;
            mod_->session.begin_receive_pass();
            for (const RemoteSnapshotPacket& s : snapshots_) dispatch(*mod_, s, kUnreliableChannel);
            mod_->session.apply_newest_snapshots();
        }
        world_->tick(1.0f / 60.0f);
        RC::Unreal::Engine::ModCallScope in_mod;
        mod_->run_update_tick();
    }

    // Announces or removes players until `count` walk; a removed player's id is not used again.
    void set_players(std::size_t count) {
        while (walkers_.size() > count) {
            PlayerLeftPacket left{};
            left.header = make_header(PlayerLeftPacket::kType);
            left.player_id = static_cast<std::int32_t>(walkers_.back().id);
            dispatch(*mod_, left, kReliableChannel);
            walkers_.pop_back();
        }
        while (walkers_.size() < count) {
            Walker w{next_id_++, 0};
            PlayerJoinedPacket joined{};
            joined.header = make_header(PlayerJoinedPacket::kType);
            joined.player_id = static_cast<std::int32_t>(w.id);
            dispatch(*mod_, joined, kReliableChannel);
            walkers_.push_back(w);
        }
    }

    VekNativeMod& mod() { return *mod_; }
    std::uint32_t local_id() const { return mod_->session.player_id; }

    // The remote players' records: how many, with a snapshot applied, with a proxy.
    std::array<std::size_t, 3> records() const {
        std::array<std::size_t, 3> n{};
        for (std::uint32_t id : mod_->session.list_remote_player_ids()) {
            const RemotePlayerState* r = mod_->session.registry.find_player_state(id);
            if (r == nullptr) continue;
            ++n[0];
            n[1] += r->snapshot_seen ? 1 : 0;
            n[2] += r->proxy_actor != nullptr ? 1 : 0;
        }
        return n;
    }

private:
    struct Walker {
        std::uint32_t id;
        std::uint32_t sequence;
    };

    // A run around a circle of its own near the local player.
    RemoteSnapshotPacket walk(Walker& w) {
        const double t = static_cast<double>(frame_) / 60.0;
        const double angle = t * 0.5 + w.id;
        RemoteSnapshotPacket s{};
        s.header = make_header(RemoteSnapshotPacket::kType);
        s.player_id = w.id;
        s.sequence = ++w.sequence;
        s.sender_time_ms = static_cast<std::uint64_t>(t * 1000.0);
        s.position[0] = static_cast<float>(1000 * std::cos(angle) + 20.0 * (w.id % 64));
        s.position[1] = static_cast<float>(1000 * std::sin(angle));
        s.position[2] = 90.0f;
        s.rotation[1] = static_cast<float>(angle * 57.29577951308232 + 90);
        s.velocity[0] = static_cast<float>(-500 * std::sin(angle));
        s.velocity[1] = static_cast<float>(500 * std::cos(angle));
        s.speed = 500.0f;
        s.animation_state = 1;
        s.gait = 2;
        s.movement_flags = kMoveLocomotionActive | kMoveMoving;
        return s;
    }

    VekE2E::TempFolder home_;
    std::unique_ptr<VekE2E::DevServer> server_;
    std::unique_ptr<VekSim::SimWorld> world_;
    std::unique_ptr<VekNativeMod> mod_;
    std::vector<Walker> walkers_;
    std::vector<RemoteSnapshotPacket> snapshots_;
    std::uint32_t next_id_ = 100;
    std::uint64_t frame_ = 0;
};

Game& game() {
    static Game instance;
    return instance;
}

// The tick with no players of the current phase (quiet or loaded), measured by the Arg(0) run.
double g_baseline_us = 0.0;

// The measured tick apart from the others, so an instruction profiler can collect it alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_game_tick*').
[[gnu::noinline]] void measured_game_tick(Game& g) { g.tick(); }

void BM_GameTickWithPlayers(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Game& g = game();
    g.set_players(count);
    for (int i = 0; i < 900; ++i) g.tick();  // proxies spawned at their pace, bound and settled
    double cpu_us = 0.0;
    for (auto _ : state) {
        const double start = thread_cpu_us();
        measured_game_tick(g);
        cpu_us += thread_cpu_us() - start;
    }
    const double per_tick = cpu_us / static_cast<double>(state.iterations());
    if (count == 0) g_baseline_us = per_tick;
    state.counters["players"] = static_cast<double>(count);
    const auto records = g.records();
    state.counters["records"] = static_cast<double>(records[0]);
    state.counters["seen"] = static_cast<double>(records[1]);
    state.counters["proxies"] = static_cast<double>(records[2]);
    state.counters["tick_us"] = per_tick;
    state.counters["players_us"] = count == 0 ? 0.0 : per_tick - g_baseline_us;
    state.counters["per_player_us"] = count == 0 ? 0.0 : (per_tick - g_baseline_us) / static_cast<double>(count);
    state.counters["goal_us"] = 250.0 * static_cast<double>(count) / 64.0;
}
BENCHMARK(BM_GameTickWithPlayers)->Arg(0)->Arg(8)->Arg(32)->Arg(64)->Iterations(1200)->Unit(benchmark::kMicrosecond);

// The mod's share of the same tick: the processor time inside the host's calls into the mod (its
// engine tick, actor tick, ProcessEvent and other callbacks, the update call) and the session's
// receive pass, the engine functions the mod calls included; the engine's own work for the proxies
// (their actor and component ticks, animation, customizable updates) left out. The figure is that
// time with N players less that with none ("mod_players_us").
double g_mod_baseline_us = 0.0;

void BM_GameTickModShare(benchmark::State& state) {
    namespace E = RC::Unreal::Engine;
    const auto count = static_cast<std::size_t>(state.range(0));
    Game& g = game();
    g.set_players(count);
    for (int i = 0; i < 900; ++i) g.tick();
    E::set_mod_call_timing(true);
    E::reset_mod_call_time();
    double cpu_us = 0.0;
    for (auto _ : state) {
        const double start = thread_cpu_us();
        measured_game_tick(g);
        cpu_us += thread_cpu_us() - start;
    }
    E::set_mod_call_timing(false);
    const E::ModCallTime spent = E::mod_call_time();
    const auto ticks = static_cast<double>(state.iterations());
    const double mod_us = spent.total_us() / ticks;
    if (count == 0) g_mod_baseline_us = mod_us;
    state.counters["players"] = static_cast<double>(count);
    state.counters["tick_us"] = cpu_us / ticks;
    state.counters["mod_us"] = mod_us;
    state.counters["mod_players_us"] = count == 0 ? 0.0 : mod_us - g_mod_baseline_us;
    state.counters["cpu_spans"] = static_cast<double>(spent.thread_cpu_calls) / ticks;
    state.counters["event_spans"] = static_cast<double>(spent.event_calls) / ticks;
    state.counters["event_us"] = spent.event_net_us() / ticks;
}
BENCHMARK(BM_GameTickModShare)->Arg(0)->Arg(64)->Iterations(1200)->Unit(benchmark::kMicrosecond);

// A Welcome flood from a faulty or hostile server: 1,000 Welcomes of the local id handled in one
// tick, then the tick (the figure is per Welcome, the tick's share included).
void BM_WelcomeFlood(benchmark::State& state) {
    Game& g = game();
    g.set_players(0);
    WelcomePacket welcome{};
    welcome.header = make_header(WelcomePacket::kType);
    welcome.player_id = g.local_id();
    welcome.session_epoch = 1;
    for (auto _ : state) {
        for (int n = 0; n < 1000; ++n) dispatch(g.mod(), welcome, kReliableChannel);
        g.tick();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WelcomeFlood)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return VekBench::run_with_goals(
        argc, argv,
        {{"the mod's share, 64 walking players less none, CPU", "BM_GameTickModShare", "64", "mod_players_us", "us", 250},
         {"whole game tick, 64 walking players less none, CPU", "BM_GameTickWithPlayers", "64", "players_us", "us", 250},
         // A flood of 10,000 Welcomes a second leaves the game at least half of its processor.
         {"Welcome flood, 1,000 Welcomes and a tick, CPU", "BM_WelcomeFlood", "", "cpu_time", "ms", 50}});
}
