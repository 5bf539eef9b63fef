// A simulated world with a scripted level and a world policy ticked by hand on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mod/world/world_policy.hpp"
#include "sim/level.hpp"
#include "sim/sim_world.hpp"

namespace VekTest {

namespace fs = std::filesystem;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;
using VekMP::WorldPolicySettings;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The level of most tests: one of each kind the policy acts on, plus what it must leave alone.
inline constexpr const char* kFullLevel = R"({"actors": [
  {"kind": "save", "name": "SaveData"},
  {"kind": "game-mode", "name": "GameMode"},
  {"kind": "quest", "name": "Quest_Intro", "state": 2},
  {"kind": "quest-subsystem", "name": "Quests", "quests": 2},
  {"kind": "spawning-manager", "name": "Spawner", "requests": 3},
  {"kind": "world-settings", "name": "Settings", "budget": 40, "spawnpoints": 3, "ambient": 2},
  {"kind": "world-point", "name": "Point", "creatures": 2},
  {"kind": "npc-state", "name": "NpcState", "spawnState": 9},
  {"kind": "npc", "name": "Bandit"},
  {"kind": "ambient-npc", "name": "Farmer"},
  {"kind": "item", "name": "Sword"},
  {"kind": "item", "name": "Shield"},
  {"kind": "chest", "name": "A"},
  {"kind": "fire", "name": "BP_Campfire_1", "lit": true},
  {"kind": "door", "name": "Door"},
  {"kind": "ambient-spawner", "name": "Herbs"},
  {"kind": "plain", "name": "Rock"}
]})";

class WorldPolicyFixture : public ::testing::Test {
protected:
    void start(const std::string& level_text, WorldPolicySettings settings = {}) {
        char pattern[] = "/tmp/vek-world-policy-XXXXXX";
        Folder = ::mkdtemp(pattern);
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        Level = std::make_unique<VekSim::ScriptedLevel>(VekSim::ScriptedLevel::parse(level_text));
        World->on_world_opened = [this](VekSim::SimWorld& w) { Level->place(w); };
        before_policy_hooks();
        Hook::RegisterBeginPlayPostCallback([this](AActor* actor) { Policy.on_actor_begin_play(actor); });
        Hook::RegisterEndPlayPreCallback([this](AActor* actor, EEndPlayReason) { Policy.on_actor_end_play(actor); });
        Hook::HookEndPlay();
        Policy.clock = [this] { return Now; };
        Policy.configure(settings, Folder);
        World->load_map();
    }

    void TearDown() override {
        std::error_code ignored;
        if (!Folder.empty()) fs::remove_all(Folder, ignored);
    }
    // Engine callbacks that must run before the policy's own (the engine is fresh here).
    virtual void before_policy_hooks() {}

    // One frame of the world, then one policy tick; the fake clock moves by `step_ms`.
    void tick(double step_ms = 20, std::vector<UObject*> presentation = {}) {
        Now += step_ms;
        World->tick(step_ms / 1000.0f);
        Policy.tick(World->pawn(), {}, presentation, World->pawn() != nullptr);
    }
    // Ticks until the initial sweep of the current world is complete (it is spread over ticks).
    void arm() {
        for (int i = 0; i < 500 && !Policy.initial_sweep_complete; ++i) tick();
        ASSERT_TRUE(Policy.initial_sweep_complete);
    }
    void ticks(int n, double step_ms = 20) {
        for (int i = 0; i < n; ++i) tick(step_ms);
    }

    // The level report as name -> line.
    std::map<std::string, std::string> report() {
        std::ostringstream out;
        Level->report(out);
        std::map<std::string, std::string> by_name;
        for (const auto& line : lines_of(out.str())) {
            std::istringstream words(line);
            std::string sim, level, kind, name;
            words >> sim >> level >> kind >> name;
            by_name[name] = line;
        }
        return by_name;
    }
    bool has(const std::string& name, const std::string& fact) { return report()[name].find(fact) != std::string::npos; }

    std::vector<std::string> audit() { return lines_of(read_file(Folder / "world-policy-audit.log")); }
    std::string report_file() { return read_file(Folder / "world-policy-report.json"); }

    AActor* find_actor(std::u16string_view name) {
        for (AActor* a : World->actors()) {
            if (a != nullptr && a->GetName() == name) return a;
        }
        return nullptr;
    }

    double Now = 1000;
    fs::path Folder;
    std::unique_ptr<VekSim::SimWorld> World;
    std::unique_ptr<VekSim::ScriptedLevel> Level;
    VekMP::MultiplayerWorldPolicy Policy;
};

}  // namespace VekTest
