// The game's tick with N remote players, as the shipped programs pay for it: the simulated game's
// world ticks with the mod object hooked in (as vek-sim-game drives it) at 60 Hz, welcomed by a real
// vekmp-devserver whose walkers (`walkers N`) send N walking players, a snapshot each every 50 ms as
// separate ENet messages, so the mod's own pump receives, decodes and dispatches them as in the
// game; the pipe bridge's thread runs beside it. Figures, for N players less none:
// - "mod_players_us" (BM_GameTickModShare): the processor time inside the mod's calls (whatever part
//   of the dispatcher they sit in, the ENet receive included) plus the pipe bridge thread's;
// - "players_us" (BM_GameTickWithPlayers): the whole tick's processor time plus the pipe thread's,
//   the engine's own work for the proxies included;
// - "game_players_us" (BM_RealGameTick): the same measured on the real programs: vek-sim-game with
//   the mod library against a devserver, the game process's processor time (every thread) a tick
//   with 64 walkers less that with none. "bench_over_game" is the whole-tick figure over it, and
//   "bench_game_gap" its distance from 1 (at most 0.25: the two agree within 25 %).
// Goal: at most 0.25 ms a tick for 64 players. The Welcome flood: 1,000 Welcomes handled in one tick
// at most 50 ms (a server sending 10,000 a second leaves the game half of its processor).
// `--busy N` runs them all again beside N busy threads (the real game's run too: the threads are
// this program's, beside the game's process).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/goals.hpp"
#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "modhost/engine.hpp"
#include "modhost/mod.hpp"
#include "protocol/packet.hpp"
#include "sim/sim_world.hpp"
#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekMP;
using Clock = std::chrono::steady_clock;

constexpr double kTickHz = 60.0;

double clock_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double thread_cpu_us() { return clock_us(CLOCK_THREAD_CPUTIME_ID); }

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

template <typename T>
void dispatch(VekNativeMod& mod, const T& packet, std::uint8_t channel) {
    mod.session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&packet), sizeof packet, channel, nullptr);
}

// One game for the whole program: a devserver with walkers, the world, the mod welcomed into it.
class Game {
public:
    Game() {
        ::setenv("XDG_DATA_HOME", home_.path.c_str(), 1);
        server_ = std::make_unique<VekE2E::DevServer>(home_.path, std::vector<std::string>{"--port", "0", "--control", "0"});
        const int port = server_->port();
        control_port_ = server_->port("control");
        if (port <= 0 || control_port_ <= 0) throw std::runtime_error("devserver did not start: " + server_->output());
        std::string line = "game";
        for (const std::string& option : VekE2E::enet_options(port, "Bench")) line += " " + option;
        RC::SetCommandLine(widen(line));
        VekSim::WorldOptions options;
        options.gc_interval_seconds = 0;
        world_ = std::make_unique<VekSim::SimWorld>(options);
        mod_ = std::make_unique<VekNativeMod>();
        mod_->install_startup_hooks();
        world_->load_map();
        // The pipe bridge's thread, whose processor time is the mod's too.
        if (mod_->pipe_bridge && mod_->pipe_bridge->thread.joinable() &&
            pthread_getcpuclockid(mod_->pipe_bridge->thread.native_handle(), &pipe_clock_) == 0)
            pipe_clock_known_ = true;
        // Welcomed, with the actor tick hook driving the remote pass as in the game.
        for (int i = 0; i < 60 * 60 && !(mod_->session.player_id != 0 && mod_->actor_tick_hook_installed); ++i) tick();
        if (mod_->session.player_id == 0) throw std::runtime_error("not welcomed: " + server_->output());
        for (int i = 0; i < 120; ++i) tick();
    }

    // One game tick at the game's pace: it starts at the next 60 Hz slot.
    void tick() {
        next_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kTickHz));
        const auto now = Clock::now();
        if (next_ < now) next_ = now;  // a late tick starts at once, the next ones keep the pace from it
        std::this_thread::sleep_until(next_);
        world_->tick(1.0f / static_cast<float>(kTickHz));
        RC::Unreal::Engine::ModCallScope in_mod;
        mod_->run_update_tick();
    }

    // The pipe bridge thread's processor time so far.
    double pipe_cpu_us() const { return pipe_clock_known_ ? clock_us(pipe_clock_) : 0.0; }

    // The devserver's walkers, then ticks until the registry holds them all.
    void set_players(std::size_t count) {
        const std::string reply = VekE2E::control(control_port_, "walkers " + std::to_string(count));
        if (reply.rfind("ok", 0) != 0) throw std::runtime_error("walkers: " + reply);
        for (int i = 0; i < 60 * 30 && records()[0] != count; ++i) tick();
        if (records()[0] != count) throw std::runtime_error("the registry did not reach the walkers");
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
    VekE2E::TempFolder home_;
    std::unique_ptr<VekE2E::DevServer> server_;
    int control_port_ = 0;
    std::unique_ptr<VekSim::SimWorld> world_;
    std::unique_ptr<VekNativeMod> mod_;
    clockid_t pipe_clock_{};
    bool pipe_clock_known_ = false;
    Clock::time_point next_ = Clock::now();
};

Game& game() {
    static Game instance;
    return instance;
}

void set_record_counters(benchmark::State& state, const Game& g, std::size_t count) {
    state.counters["players"] = static_cast<double>(count);
    const auto records = g.records();
    state.counters["records"] = static_cast<double>(records[0]);
    state.counters["seen"] = static_cast<double>(records[1]);
    state.counters["proxies"] = static_cast<double>(records[2]);
}

// The tick with no players of the current phase (quiet or loaded), measured by the Arg(0) run.
double g_baseline_us = 0.0;
// This phase's whole-tick figure for 64 players, for the comparison with the real game.
double g_players_us = 0.0;

// The measured tick apart from the others, so an instruction profiler can collect it alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_game_tick*').
[[gnu::noinline]] void measured_game_tick(Game& g) { g.tick(); }

// Ticks settling the players: proxies spawned at their pace (one a tick), bound and settled.
constexpr int kSettleTicks = 600;

void BM_GameTickWithPlayers(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Game& g = game();
    g.set_players(count);
    for (int i = 0; i < kSettleTicks; ++i) g.tick();
    double cpu_us = 0.0;
    const double pipe_start = g.pipe_cpu_us();
    for (auto _ : state) {
        const double start = thread_cpu_us();
        measured_game_tick(g);
        cpu_us += thread_cpu_us() - start;
    }
    const double ticks = static_cast<double>(state.iterations());
    const double pipe_us = (g.pipe_cpu_us() - pipe_start) / ticks;
    const double per_tick = cpu_us / ticks + pipe_us;
    if (count == 0) g_baseline_us = per_tick;
    set_record_counters(state, g, count);
    state.counters["tick_us"] = per_tick;
    state.counters["pipe_us"] = pipe_us;
    state.counters["players_us"] = count == 0 ? 0.0 : per_tick - g_baseline_us;
    state.counters["per_player_us"] = count == 0 ? 0.0 : (per_tick - g_baseline_us) / static_cast<double>(count);
    if (count == 64) g_players_us = per_tick - g_baseline_us;
}
BENCHMARK(BM_GameTickWithPlayers)->Arg(0)->Arg(64)->Iterations(900)->Unit(benchmark::kMicrosecond);

// The mod's share of the same tick: the processor time inside the host's calls into the mod (its
// engine tick, actor tick, ProcessEvent and other callbacks, the update call), the engine functions
// the mod calls included, with the pipe bridge thread's; the engine's own work for the proxies
// (their actor and component ticks, animation, customizable updates) left out. The figure is that
// time with N players less that with none ("mod_players_us").
double g_mod_baseline_us = 0.0;

void BM_GameTickModShare(benchmark::State& state) {
    namespace E = RC::Unreal::Engine;
    const auto count = static_cast<std::size_t>(state.range(0));
    Game& g = game();
    g.set_players(count);
    for (int i = 0; i < kSettleTicks; ++i) g.tick();
    E::set_mod_call_timing(true);
    E::reset_mod_call_time();
    double cpu_us = 0.0;
    const double pipe_start = g.pipe_cpu_us();
    for (auto _ : state) {
        const double start = thread_cpu_us();
        measured_game_tick(g);
        cpu_us += thread_cpu_us() - start;
    }
    E::set_mod_call_timing(false);
    const E::ModCallTime spent = E::mod_call_time();
    const auto ticks = static_cast<double>(state.iterations());
    const double pipe_us = (g.pipe_cpu_us() - pipe_start) / ticks;
    const double mod_us = spent.total_us() / ticks + pipe_us;
    if (count == 0) g_mod_baseline_us = mod_us;
    set_record_counters(state, g, count);
    state.counters["tick_us"] = cpu_us / ticks;
    state.counters["pipe_us"] = pipe_us;
    state.counters["mod_us"] = mod_us;
    state.counters["mod_players_us"] = count == 0 ? 0.0 : mod_us - g_mod_baseline_us;
    state.counters["cpu_spans"] = static_cast<double>(spent.thread_cpu_calls) / ticks;
    state.counters["event_spans"] = static_cast<double>(spent.event_calls) / ticks;
    state.counters["event_us"] = spent.event_net_us() / ticks;
}
BENCHMARK(BM_GameTickModShare)->Arg(0)->Arg(64)->Iterations(900)->Unit(benchmark::kMicrosecond);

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
        {
            RC::Unreal::Engine::ModCallScope in_mod;
            for (int n = 0; n < 1000; ++n) dispatch(g.mod(), welcome, kReliableChannel);
        }
        g.tick();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WelcomeFlood)->Iterations(20)->Unit(benchmark::kMillisecond);

// ---- the real programs -------------------------------------------------------------------------

// A process's processor time so far, every thread's (ns), and its main thread's.
struct ProcessCpu {
    double all_us = 0, main_us = 0;
};

ProcessCpu process_cpu(int pid) {
    ProcessCpu cpu;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return cpu;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        double ns = 0;
        if (!(in >> ns)) continue;
        cpu.all_us += ns / 1e3;
        if (std::to_string(pid) == entry->d_name) cpu.main_us += ns / 1e3;
    }
    ::closedir(dir);
    return cpu;
}

// vek-sim-game with the mod library against a devserver: its processor time a tick over a window,
// with the devserver's walkers at `count`.
class RealGame {
public:
    RealGame() {
        server_ = std::make_unique<VekE2E::DevServer>(home_.path, std::vector<std::string>{"--port", "0", "--control", "0"});
        control_port_ = server_->port("control");
        const int port = server_->port();
        if (port <= 0 || control_port_ <= 0) throw std::runtime_error("devserver did not start");
        game_ = VekE2E::start_player(home_.path / "player", {"--seconds", "3600"}, VekE2E::enet_options(port, "Bench"));
        if (!server_->saw("welcome player=", 120000)) throw std::runtime_error("the game was not welcomed");
    }
    ~RealGame() {
        if (game_) game_->kill(SIGTERM);
    }

    // Per tick over `seconds` after `settle` seconds: every thread's and the main thread's (µs).
    ProcessCpu per_tick(std::size_t count, double settle, double seconds) {
        const std::string reply = VekE2E::control(control_port_, "walkers " + std::to_string(count));
        if (reply.rfind("ok", 0) != 0) throw std::runtime_error("walkers: " + reply);
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        const ProcessCpu before = process_cpu(game_->pid());
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const ProcessCpu after = process_cpu(game_->pid());
        const double ticks = std::chrono::duration<double>(Clock::now() - start).count() * kTickHz;
        if (!game_->running()) throw std::runtime_error("the game ended: " + game_->output());
        return {(after.all_us - before.all_us) / ticks, (after.main_us - before.main_us) / ticks};
    }

private:
    VekE2E::TempFolder home_;
    std::unique_ptr<VekE2E::DevServer> server_;
    int control_port_ = 0;
    std::unique_ptr<VekE2E::Process> game_;
};

void BM_RealGameTick(benchmark::State& state) {
    const double seconds = std::getenv("VEK_BENCH_GAME_SECONDS") != nullptr ? std::atof(std::getenv("VEK_BENCH_GAME_SECONDS")) : 20.0;
    ProcessCpu none, with;
    for (auto _ : state) {
        RealGame real;
        none = real.per_tick(0, 5.0, seconds);
        with = real.per_tick(64, 10.0, seconds);
    }
    state.counters["game_none_us"] = none.all_us;
    state.counters["game_tick_us"] = with.all_us;
    state.counters["game_players_us"] = with.all_us - none.all_us;
    state.counters["main_players_us"] = with.main_us - none.main_us;
    state.counters["other_threads_us"] = (with.all_us - with.main_us) - (none.all_us - none.main_us);
    // The in-process bench's whole-tick figure of this phase over the game's.
    if (g_players_us > 0 && with.all_us > none.all_us) {
        const double ratio = g_players_us / (with.all_us - none.all_us);
        state.counters["bench_over_game"] = ratio;
        state.counters["bench_game_gap"] = std::abs(ratio - 1.0);  // 0.25: within 25 % either way
    }
}
BENCHMARK(BM_RealGameTick)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return VekBench::run_with_goals(
        argc, argv,
        {{"the mod's share, 64 walking players less none, CPU", "BM_GameTickModShare", "64", "mod_players_us", "us", 250},
         {"whole game tick, 64 walking players less none, CPU", "BM_GameTickWithPlayers", "64", "players_us", "us", 250},
         {"vek-sim-game process, 64 walkers less none, CPU", "BM_RealGameTick", "", "game_players_us", "us", 250},
         // The bench within 25 % of the real game's figure, either way ("bench_over_game" is the ratio).
         {"|whole tick in the bench / in vek-sim-game - 1|", "BM_RealGameTick", "", "bench_game_gap", "x", 0.25},
         // A flood of 10,000 Welcomes a second leaves the game at least half of its processor.
         {"Welcome flood, 1,000 Welcomes and a tick, CPU", "BM_WelcomeFlood", "", "cpu_time", "ms", 50}});
}
