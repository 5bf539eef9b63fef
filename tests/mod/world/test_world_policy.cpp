// The world policy on a scripted level of the simulated game: what it removes, disables and keeps,
// the save guard gate, dry run, arming and world change, the mod's own actors, BeginPlay order,
// retries, usable world objects and their server state, the audit log and the report.
#include <cstring>
#include <stdexcept>

#include "mod/base/state_resets.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/world/world_fixture.hpp"

namespace VekTest {
namespace {

using VekMP::MultiplayerWorldPolicy;

std::array<std::uint8_t, 33> policy_packet(std::uint64_t key, std::uint8_t kind, std::uint8_t flags) {
    std::array<std::uint8_t, 33> p{};
    std::memcpy(p.data(), "QAVO", 4);
    p[4] = 38;
    p[6] = 35;
    std::memcpy(p.data() + 23, &key, 8);
    p[31] = kind;
    p[32] = flags;
    return p;
}

bool contains_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

using WorldPolicy = WorldPolicyFixture;

TEST_F(WorldPolicy, BudgetsAreClampedAndShownInTheConfiguredLineAndReport) {
    struct Case {
        std::uint32_t actor, property;
        const char* line;
    };
    for (const Case& c : {Case{0, 0, "actorBudget=1 propertyBudget=1"}, Case{200, 5000, "actorBudget=64 propertyBudget=4096"},
                          Case{12, 256, "actorBudget=12 propertyBudget=256"}}) {
        MultiplayerWorldPolicy policy;
        char pattern[] = "/tmp/vek-world-budget-XXXXXX";
        const fs::path folder = ::mkdtemp(pattern);
        WorldPolicySettings settings;
        settings.actor_budget = c.actor;
        settings.property_budget = c.property;
        policy.configure(settings, folder);
        const auto lines = lines_of(read_file(folder / "world-policy-audit.log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("configured enabled=true dryRun=false ") + c.line + " destroyNpcStates=true");
        EXPECT_NE(read_file(folder / "world-policy-report.json").find("\"actorBudgetPerTick\": " + std::to_string(policy.settings.actor_budget)),
                  std::string::npos);
        fs::remove_all(folder);
    }
}

TEST_F(WorldPolicy, SweepsTheLevelWithinTheBudget) {
    WorldPolicySettings settings;
    settings.actor_budget = 2;
    start(kFullLevel, settings);
    arm();
    const auto lines = audit();
    ASSERT_TRUE(contains_line(lines, "armed for live multiplayer world"));
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("initial sweep complete", 0) == 0; }), 1);
    const auto complete = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("initial sweep complete", 0) == 0; });
    EXPECT_NE(complete->find("saveGuard=applied"), std::string::npos) << *complete;
    // Pending actors are made inert at once; at most two are removed per tick.
    auto alive = [&] {
        int n = 0;
        for (const char* name : {"Bandit", "Farmer", "Sword", "Shield", "A", "Herbs"}) {
            if (has(name, "alive=1")) {
                EXPECT_TRUE(has(name, "hidden=1 collision=0 tick=0")) << name;
                ++n;
            }
        }
        return n;
    };
    EXPECT_EQ(alive(), 4);
    tick();
    EXPECT_EQ(alive(), 2);
    ticks(3);
    for (const char* name : {"Bandit", "Farmer", "Sword", "Shield", "A", "Herbs"}) EXPECT_TRUE(has(name, "alive=0")) << name;

    EXPECT_TRUE(has("Quest_Intro", "state=0"));
    EXPECT_TRUE(has("Quests", "ticking=0"));
    EXPECT_TRUE(has("Settings", "budget=0 spawnpoints=0 ambient=0"));
    EXPECT_TRUE(has("Spawner", "requests=3 armed=0"));
    EXPECT_TRUE(has("Point", "creatures=0"));
    EXPECT_TRUE(has("SaveData", "save=0 autosave=0"));
    EXPECT_TRUE(has("GameMode", "autosave=0"));
    EXPECT_TRUE(has("NpcState", "removed=1"));
    // Left alone: the mechanism, the usable fire, an ordinary actor, the pawn.
    EXPECT_TRUE(has("Door", "alive=1 hidden=0 collision=1 tick=1"));
    EXPECT_TRUE(has("BP_Campfire_1", "alive=1 hidden=0 collision=1 tick=1 lit=1 usable=1"));
    EXPECT_TRUE(has("Rock", "alive=1 hidden=0 collision=1 tick=1"));
    EXPECT_NE(World->pawn(), nullptr);
    EXPECT_EQ(Policy.counts[VekMP::kAiSpawnBudgetsCleared], 1u);
    EXPECT_EQ(Policy.counts[VekMP::kAiSpawnpointEntriesCleared], 5u);
    EXPECT_EQ(Policy.counts[VekMP::kQuestsDisabled], 3u);  // the level's quest and the two ticking ones
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectsRegistered], 1u);
    EXPECT_EQ(Policy.ai_budget_before, 40u);

    // The NPC state is destroyed once its delay has passed.
    tick(20000);
    tick();
    EXPECT_EQ(Policy.counts[VekMP::kNpcStatesRemoved], 1u);

    // Three reconciliation sweeps, none after (each sweep's scan is spread over ticks, longer with
    // more classes loaded).
    for (int i = 0; i < 120; ++i) tick(1000);
    EXPECT_EQ(Policy.reconciliation_sweep_index, 3u);
    EXPECT_EQ(Policy.next_reconciliation_sweep_ms, 0);
    EXPECT_EQ(Policy.counts[VekMP::kReconciliationScans], 3u);
    EXPECT_EQ(Policy.counts[VekMP::kQuestsDisabled], 3u) << "a done quest is not queued again by a later sweep";
}

// What the game turns back on after the sweep is turned off again by the refresh: the save flags
// every 1000 ms once the guard holds, the AI budget and refilled spawn point lists every 750 ms;
// not sooner.
TEST_F(WorldPolicy, TheRefreshTurnsTheSaveFlagsAndAiSpawningOffAgain) {
    start(kFullLevel);
    arm();
    tick();
    ASSERT_TRUE(Policy.save_guard_applied);
    ASSERT_EQ(Policy.save_holders.size(), 1u);
    ASSERT_EQ(Policy.world_settings.size(), 1u);
    UObject* save = Policy.save_holders[0].object;
    UObject* mode = find_actor(u"GameMode");
    UObject* settings = Policy.world_settings[0].object;
    UObject* spawning = E::fields(settings).get<UObject*>(u"SpawningManagerConfig");
    UObject* points = E::fields(settings).get<UObject*>(u"SpawnpointManagerConfig");
    ASSERT_NE(mode, nullptr);
    ASSERT_NE(spawning, nullptr);
    ASSERT_NE(points, nullptr);
    E::fields(save).set_bool(u"bAllowSaveLoad", true);
    E::fields(save).set_bool(u"m_IsAutosaveAllowedInCurrentMap", true);
    E::fields(mode).set_bool(u"m_CanAutosave", true);
    E::fields(spawning).set<uint64>(u"m_AIBudget", 55);
    E::fields(points).ref<FScriptArray>(u"m_AISpawnpointConfigs").Add(4, sizeof(FName));
    const double guard_due = Policy.last_save_guard_at + 1000, ai_due = Policy.last_ai_refresh_at + 750;
    const std::uint64_t entries = Policy.counts[VekMP::kAiSpawnpointEntriesCleared];
    for (int i = 0; i < 60; ++i) {
        tick();
        const bool guarded = Now >= guard_due, suppressed = Now >= ai_due;
        ASSERT_EQ(has("SaveData", "save=0 autosave=0"), guarded) << Now - guard_due << " " << report()["SaveData"];
        ASSERT_EQ(has("GameMode", "autosave=0"), guarded) << Now - guard_due;
        ASSERT_EQ(has("Settings", "budget=0 spawnpoints=0"), suppressed) << Now - ai_due << " " << report()["Settings"];
    }
    EXPECT_EQ(Policy.counts[VekMP::kAiSpawnpointEntriesCleared], entries + 4);
    EXPECT_EQ(Policy.ai_budget_before, 40u) << "the first budget read is kept";
    EXPECT_TRUE(contains_line(audit(), "ai spawn sources suppressed budgets=2 spawnpointArrays=3 spawnpointEntries=9"));
}

// The AI spawn records (first read wins), the touched configurations, the suppression count and
// the save-guard sample as the report shows them.
TEST_F(WorldPolicy, AiSpawnRecordsAndTheSaveGuardSampleAreReported) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "game-mode", "name": "GameMode"},
                         {"kind": "world-settings", "name": "Settings"}]})");
    arm();
    tick(1000);
    ASSERT_EQ(Policy.world_settings.size(), 1u);
    UObject* spawning = E::fields(Policy.world_settings[0].object).get<UObject*>(u"SpawningManagerConfig");
    ASSERT_NE(spawning, nullptr);
    const std::uint64_t suppressed = Policy.counts[VekMP::kAiSpawnSourcesSuppressed];
    EXPECT_GE(suppressed, 1u);
    E::fields(spawning).set<float>(u"m_SpawnAreaRadius", 1.0f);
    E::fields(spawning).set<uint64>(u"m_AIBudget", 9);
    tick(1000);
    EXPECT_EQ(Policy.counts[VekMP::kAiSpawnSourcesSuppressed], suppressed + 1);
    EXPECT_EQ(Policy.counts[VekMP::kSaveGuardsApplied], 2u) << "one holder and one game mode, each counted once over many refreshes";
    E::fields(Policy.save_holders.at(0).object).set_bool(u"bAllowSaveLoad", true);
    tick();
    EXPECT_TRUE(has("SaveData", "save=1")) << "the applied guard is not due again within a second";
    Policy.write_world_policy_report(true);
    const auto report = nlohmann::json::parse(report_file());
    const auto& ai = report["aiSpawnSuppression"];
    EXPECT_EQ(ai["configsTouched"], 2);
    EXPECT_EQ(ai["spawnAreaRadius"], 5000) << "the first radius read is kept";
    EXPECT_EQ(ai["aiBudgetBefore"], 40);
    EXPECT_EQ(report["counts"]["aiSpawnSourcesSuppressed"], suppressed + 1);
    const auto sampled = [&](const char* category, const char* result, const char* object) {
        for (const auto& sample : report["samples"]) {
            if (sample["category"] == category && sample["result"] == result &&
                sample["object"].get<std::string>().find(object) != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(sampled("save-guard", "ok", "SaveData"));
    EXPECT_TRUE(sampled("autosave-guard", "ok", "GameMode"));
    EXPECT_TRUE(sampled("ai-budget", "cleared", "SpawningManagerConfig"));
    EXPECT_TRUE(sampled("ai-spawnpoints", "m_AISpawnpointConfigs", "SpawnpointManagerConfig"));
    EXPECT_TRUE(sampled("ai-spawnpoints", "m_AIAmbientSpawnpointConfigs", "SpawnpointManagerConfig"));

    // A suppression marks the report by itself (here the sample list is full).
    Policy.samples.assign(96, u"{}");
    Policy.write_world_policy_report(true);
    fs::remove(Folder / "world-policy-report.json");
    Now += 2000;
    E::fields(spawning).set<uint64>(u"m_AIBudget", 3);
    EXPECT_TRUE(Policy.suppress_ai_spawn_sources(Policy.world_settings[0].object));
    Policy.write_world_policy_report(false);
    EXPECT_TRUE(fs::exists(Folder / "world-policy-report.json"));
}

// Actors queued while the guard was blocked are quarantined when it holds at last.
TEST_F(WorldPolicy, ActorsQueuedWhileBlockedAreQuarantinedWhenTheGuardHolds) {
    start(R"({"actors": [{"kind": "item", "name": "Sword"}]})");
    arm();
    ASSERT_FALSE(Policy.save_guard_applied);
    ASSERT_EQ(Policy.actor_queue.size(), 1u);
    UObject* save = NewObject(World->world(), VekSim::find_class(u"/Script/Vek.PersistentDataSubsystem"), FName(u"LateSave"));
    save->GetObjectItem()->SetRootSet();
    Policy.remember_world_object_ref(Policy.save_holders, save);
    tick(100);
    ASSERT_TRUE(Policy.save_guard_applied);
    EXPECT_EQ(Policy.counts[VekMP::kPendingActorsQuarantined], 1u);
    save->GetObjectItem()->UnsetRootSet();
}

// Quest ticking and spawn requests refilled by the game are emptied again at the next refresh;
// without the guard the refresh empties no world point.
TEST_F(WorldPolicy, TheRefreshEmptiesRefilledSourcesOnlyUnderTheGuard) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "quest-subsystem", "name": "QS"},
                         {"kind": "spawning-manager", "name": "SM"}]})");
    arm();
    tick(1000);
    ASSERT_TRUE(has("QS", "ticking=0"));
    ASSERT_TRUE(has("SM", "armed=0"));
    UObject* qs = Policy.quest_subsystems.at(0).object;
    UObject* sm = find_actor(u"SM");
    ASSERT_NE(sm, nullptr);
    auto& ticking = E::fields(qs).ref<FScriptArray>(u"TickingQuestsWhenInStateRunning");
    ticking.Add(1, sizeof(UObject*));
    static_cast<UObject**>(ticking.GetData())[0] = NewObject(qs, VekSim::find_class(u"/Script/Vek.Quest"));
    auto& requests = E::fields(sm).ref<FScriptArray>(u"m_SpawningRequests");
    UObject* request = NewObject(sm, VekSim::find_class(u"/Script/Vek.SpawningRequest"));
    E::fields(request).set<UObject*>(u"m_SpawningDefinition", request);
    requests.Add(1, sizeof(UObject*));
    static_cast<UObject**>(requests.GetData())[requests.Num() - 1] = request;
    ASSERT_TRUE(has("SM", "armed=1"));
    ticks(10, 200);
    EXPECT_TRUE(has("QS", "ticking=0"));
    EXPECT_TRUE(has("SM", "armed=0"));
}

TEST_F(WorldPolicy, WithoutTheGuardTheRefreshLeavesWorldPoints) {
    start(R"({"actors": [{"kind": "world-point", "name": "WP"}]})");
    arm();
    ticks(20, 200);
    EXPECT_FALSE(Policy.save_guard_applied);
    EXPECT_TRUE(has("WP", "creatures=2"));
}

// A world point the game refills is emptied again by the next spawn source refresh, 750 ms after
// the last one, not sooner.
TEST_F(WorldPolicy, ARefilledWorldPointWaitsForTheNextRefresh) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "world-point", "name": "WP"}]})");
    arm();
    ticks(5);
    ASSERT_TRUE(has("WP", "creatures=0"));
    const double last = Policy.last_spawn_refresh_at;
    for (int i = 0; i < 100 && Policy.last_spawn_refresh_at == last; ++i) tick();
    ASSERT_EQ(Policy.last_spawn_refresh_at, Now) << "a refresh has just run";
    E::fields(find_actor(u"WP")).ref<FScriptArray>(u"m_CreaturesToSpawn").Add(2, sizeof(FName));
    ticks(36);  // 720 ms
    EXPECT_TRUE(has("WP", "creatures=2"));
    ticks(2);
    EXPECT_TRUE(has("WP", "creatures=0"));
}

// Spawn sources and quests switched off are left alone by the sweep and by every refresh.
TEST_F(WorldPolicy, SourcesSwitchedOffAreLeftAlone) {
    WorldPolicySettings settings;
    settings.disable_spawn_sources = false;
    settings.disable_quests = false;
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "world-point", "name": "WP"},
                         {"kind": "spawning-manager", "name": "SM", "requests": 2}, {"kind": "quest-subsystem", "name": "QS", "quests": 2}]})",
          settings);
    arm();
    ticks(10, 200);
    ASSERT_TRUE(Policy.save_guard_applied);
    ASSERT_EQ(Policy.quest_subsystems.size(), 1u);
    EXPECT_TRUE(has("WP", "creatures=2"));
    EXPECT_TRUE(has("SM", "requests=2 armed=2"));
    EXPECT_TRUE(has("QS", "ticking=2"));
}

// Every save guard pass marks the report, even when every holder was guarded before.
TEST_F(WorldPolicy, ASaveGuardPassMarksTheReport) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    Policy.write_world_policy_report(true);
    fs::remove(Folder / "world-policy-report.json");
    Now += 2000;
    EXPECT_TRUE(Policy.apply_save_guard());
    Policy.write_world_policy_report(false);
    EXPECT_TRUE(fs::exists(Folder / "world-policy-report.json"));
}

// A game mode alone does not hold the save guard; while the guard is blocked it is tried every
// 100 ms (the game mode's autosave turned off again within that time) and nothing is executed.
TEST_F(WorldPolicy, AGameModeAloneLeavesTheGuardBlockedAndItIsRetriedOften) {
    start(R"({"actors": [{"kind": "game-mode", "name": "GameMode"}, {"kind": "item", "name": "Sword"}]})");
    arm();
    ASSERT_FALSE(Policy.save_guard_applied);
    EXPECT_TRUE(has("GameMode", "autosave=0"));
    EXPECT_EQ(Policy.counts[VekMP::kSaveGuardsApplied], 1u);
    UObject* mode = find_actor(u"GameMode");
    ASSERT_NE(mode, nullptr);
    E::fields(mode).set_bool(u"m_CanAutosave", true);
    const double since = Now;
    for (int i = 0; i < 10 && has("GameMode", "autosave=1"); ++i) tick();
    EXPECT_TRUE(has("GameMode", "autosave=0"));
    EXPECT_LE(Now - since, 120);
    EXPECT_FALSE(Policy.save_guard_applied);
    EXPECT_TRUE(has("Sword", "alive=1 hidden=0"));
}

// A save holder that no longer resolves is dropped from its list and counted; without another the
// guard falls back and the policy's actions stop.
TEST_F(WorldPolicy, AGoneSaveHolderIsPrunedAndTheGuardFallsBack) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "game-mode", "name": "GameMode"},
                         {"kind": "world-settings", "name": "Settings"}]})");
    arm();
    ASSERT_TRUE(Policy.save_guard_applied);
    ASSERT_EQ(Policy.save_holders.size(), 1u);
    ASSERT_EQ(Policy.game_modes.size(), 1u);
    ASSERT_EQ(Policy.world_settings.size(), 1u);
    // Gone without an end of play: only the refresh finds out.
    for (UObject* gone : {Policy.save_holders[0].object, Policy.game_modes[0].object, Policy.world_settings[0].object}) gone->MarkAsGarbage();
    E::collect_garbage();
    tick(1000);
    EXPECT_TRUE(Policy.save_holders.empty());
    EXPECT_TRUE(Policy.game_modes.empty());
    EXPECT_TRUE(Policy.world_settings.empty());
    EXPECT_EQ(Policy.counts[VekMP::kSourceReferencesPruned], 3u);
    EXPECT_FALSE(Policy.save_guard_applied);
    AActor* npc = World->spawn_actor(VekSim::find_class(u"/Script/Vek.AIAgentCharacter"), {}, {}, u"LaterNpc");
    ticks(5);
    ASSERT_NE(find_actor(u"LaterNpc"), nullptr);
    EXPECT_FALSE(E::fields(npc).get_bool(u"bHidden")) << "not quarantined without the guard";
    EXPECT_EQ(Policy.queued_set.count(npc), 1u);
}

TEST_F(WorldPolicy, WithoutASaveHolderNothingRuns) {
    start(R"({"actors": [{"kind": "quest", "name": "Q", "state": 2}, {"kind": "item", "name": "Sword"},
                         {"kind": "world-settings", "name": "Settings", "budget": 40}]})");
    ticks(30);
    const auto lines = audit();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("initial sweep complete", 0) == 0 && l.find("saveGuard=BLOCKED") != std::string::npos;
    }));
    EXPECT_TRUE(has("Q", "state=2"));
    EXPECT_TRUE(has("Sword", "alive=1 hidden=0 collision=1 tick=1"));
    EXPECT_FALSE(Policy.save_guard_applied);
    EXPECT_EQ(Policy.priority_queue.size(), 1u);  // classified and queued, not executed
    EXPECT_EQ(Policy.actor_queue.size(), 1u);
    // AI spawn suppression is not gated by the save guard.
    EXPECT_TRUE(has("Settings", "budget=0"));
}

TEST_F(WorldPolicy, DryRunChangesNothingButSamples) {
    WorldPolicySettings settings;
    settings.dry_run = true;
    start(kFullLevel, settings);
    arm();
    ticks(10);
    tick(21000);  // past the NPC-state destroy delay
    ticks(3);
    for (const auto& [name, line] : report()) {
        if (name == "Quest_Intro") {
            EXPECT_NE(line.find("state=2"), std::string::npos);
        }
        if (name == "SaveData") {
            EXPECT_NE(line.find("save=1 autosave=1"), std::string::npos);
        }
        if (name == "Settings") {
            EXPECT_NE(line.find("budget=40 spawnpoints=3 ambient=2"), std::string::npos);
        }
        if (name == "Spawner") {
            EXPECT_NE(line.find("armed=3"), std::string::npos);
        }
        if (name == "Point") {
            EXPECT_NE(line.find("creatures=2"), std::string::npos) << line;
        }
        if (name == "NpcState") {
            EXPECT_NE(line.find("removed=0"), std::string::npos) << line;
        }
        if (line.find("alive=") != std::string::npos) {
            EXPECT_NE(line.find("alive=1"), std::string::npos) << line;
        }
        if (line.find("hidden=") != std::string::npos) {
            EXPECT_NE(line.find("hidden=0 collision=1 tick=1"), std::string::npos) << line;
        }
    }
    EXPECT_GT(Policy.counts[VekMP::kWorldItemsRemoved], 0u);  // decided and counted
    const auto dry = std::count_if(Policy.samples.begin(), Policy.samples.end(),
                                   [](const std::u16string& s) { return s.find(u"\"dry-run\"") != std::u16string::npos; });
    const auto ok = std::count_if(Policy.samples.begin(), Policy.samples.end(),
                                  [](const std::u16string& s) { return s.find(u"\"result\":\"ok\"") != std::u16string::npos; });
    EXPECT_GT(dry, 0);
    EXPECT_EQ(dry, ok);
}

TEST_F(WorldPolicy, PawnLossDisarmsAndTravelResetsTheWorld) {
    start(kFullLevel);
    arm();
    World->remove_pawn();
    tick();
    tick();
    World->restore_pawn();
    tick();
    auto lines = audit();
    const std::vector<std::string> expected = {"armed for live multiplayer world", "disarmed: no live local gameplay pawn",
                                               "armed for live multiplayer world"};
    std::vector<std::string> arming;
    for (const auto& l : lines) {
        if (l.find("armed") != std::string::npos && l.find("sweep") == std::string::npos) arming.push_back(l);
    }
    EXPECT_EQ(arming, expected);
    EXPECT_EQ(Policy.counts[VekMP::kScans], 1u) << "re-arming in the same world sweeps nothing";

    // A presentation actor of the mod that lives on across the travel is protected before the
    // first sweep of the new world.
    const auto state = policy_packet(77, VekMP::kFire, 8);
    VekMP::apply_world_policy_packet(Policy, state.data(), state.size());
    World->travel(u"/Game/Maps/SimMap2");
    AActor* prop = World->spawn_actor(VekSim::find_class(u"/Script/Vek.ItemVisualWorld"), {}, {}, u"ModProp");
    tick(20, {prop});
    lines = audit();
    EXPECT_TRUE(contains_line(lines, "new world detected; policy state reset"));
    EXPECT_EQ(Policy.authoritative_states.count(77), 1u) << "the server's states outlive a world change";
    EXPECT_EQ(Policy.counts[VekMP::kScans], 2u);
    arm();
    ticks(5);
    EXPECT_TRUE(has("Sword", "alive=0"));  // the new world's copy of the level is swept
    EXPECT_TRUE(has("Quest_Intro", "state=0"));
    ASSERT_NE(find_actor(u"ModProp"), nullptr);
    EXPECT_FALSE(E::fields(prop).get_bool(u"bHidden"));
    EXPECT_TRUE(E::fields(prop).get_bool(u"bActorEnableCollision"));
}

TEST_F(WorldPolicy, TheModsOwnActorsAreLeftAlone) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "item", "name": "Backlog"}]})");
    arm();
    const auto observed = Policy.counts[VekMP::kBeginPlayObserved];
    UClass* npc = VekSim::find_class(u"/Script/Vek.AIAgentCharacter");
    AActor* own = nullptr;
    {
        // The mod spawns an NPC-looking proxy: its BeginPlay is not classified, then it is protected.
        VekMP::OwnSpawnScope spawning;
        own = World->spawn_actor(npc, {}, {}, u"ModProxy");
    }
    Policy.protect_owned_object(own);
    // An actor quarantined while queued, then taken over by the mod, gets its state back.
    AActor* taken = World->spawn_actor(npc, {}, {}, u"TakenOver");
    EXPECT_TRUE(E::fields(taken).get_bool(u"bHidden")) << "quarantined while waiting for removal";
    Policy.protect_owned_object(taken);
    ticks(10);
    for (AActor* actor : {own, taken}) {
        ASSERT_NE(find_actor(actor->GetName()), nullptr);
        EXPECT_FALSE(E::fields(actor).get_bool(u"bHidden"));
        EXPECT_TRUE(E::fields(actor).get_bool(u"bActorEnableCollision"));
        EXPECT_TRUE(E::fields(actor).get_bool(u"bTickEnabled"));
    }
    EXPECT_TRUE(has("Backlog", "alive=0"));
    EXPECT_EQ(Policy.counts[VekMP::kBeginPlayObserved], observed + 2);
    EXPECT_EQ(Policy.counts[VekMP::kNpcVisualsRemoved], 0u);
}

// An object the exemption filter claims (the mod's own mount) is not classified: not queued, not
// made inert, not removed.
TEST_F(WorldPolicy, AnExemptActorIsLeftToItsOwner) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    Policy.exemption_filter = [](UObject* object) { return object != nullptr && object->GetName() == u"MountBody"; };
    arm();
    const auto skipped = Policy.counts[VekMP::kProtectedSkipped];
    AActor* mount = World->spawn_actor(VekSim::find_class(u"/Script/Vek.AIAgentCharacter"), {}, {}, u"MountBody");
    EXPECT_EQ(Policy.queued_set.count(mount), 0u);
    EXPECT_FALSE(E::fields(mount).get_bool(u"bHidden"));
    ticks(5);
    ASSERT_NE(find_actor(u"MountBody"), nullptr);
    EXPECT_EQ(Policy.counts[VekMP::kProtectedSkipped], skipped) << "not even offered to the removal";

    // The store registration sees an object before the exemption does.
    UObject* store = NewObject(World->world(), VekSim::find_class(u"/Script/Vek.InteractiveSubsystem"), FName(u"MountBody", FNAME_Add));
    const std::size_t stores = Policy.mech.stores.size();
    Policy.classify_world_object(store, true);
    ASSERT_EQ(Policy.mech.stores.size(), stores + 1);
    EXPECT_EQ(Policy.mech.stores.back().object.object, store);
}

// A full class cache keeps its answers and gives the next class's answer uncached.
TEST_F(WorldPolicy, AFullClassCacheKeepsItsAnswers) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "door", "name": "Door_A", "x": 100}]})");
    arm();
    Policy.class_verdicts.clear();
    for (std::uintptr_t i = 1; i <= VekMP::MultiplayerWorldPolicy::kMaxClassVerdicts; ++i)
        Policy.class_verdicts.emplace(reinterpret_cast<const UClass*>(i * 16), VekMP::MultiplayerWorldPolicy::ClassVerdict{});
    AActor* door = find_actor(u"Door_A");
    ASSERT_NE(door, nullptr);
    EXPECT_TRUE(Policy.is_mechanism_class(door));
    EXPECT_EQ(Policy.class_verdicts.size(), VekMP::MultiplayerWorldPolicy::kMaxClassVerdicts);
    EXPECT_EQ(Policy.class_verdicts.count(reinterpret_cast<const UClass*>(16)), 1u) << "the cache was emptied";
    EXPECT_EQ(Policy.class_verdicts.count(door->GetClassPrivate()), 0u);
}

// An object counts as the current world's while any of its first eight outers lies in it, even
// when a nearer outer is a world of its own.
TEST_F(WorldPolicy, AnObjectOfAWorldInsideTheCurrentOneIsInTheCurrentWorld) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    UClass* world_class = VekSim::find_class(u"/Script/Engine.World");
    UClass* object_class = VekSim::find_class(u"/Script/Engine.Actor");
    UObject* inner = NewObject(Policy.current_world, world_class, FName(u"InnerWorld", FNAME_Add));
    UObject* apart = NewObject(E::find_or_create_package(u"/Game/Apart"), world_class, FName(u"ApartWorld", FNAME_Add));
    EXPECT_TRUE(Policy.is_in_current_world(NewObject(inner, object_class)));
    EXPECT_FALSE(Policy.is_in_current_world(NewObject(apart, object_class)));
}

// Once their delay has passed, at most 64 NPC states a tick are taken from the destroy list.
TEST_F(WorldPolicy, NpcStatesAreTakenForDestructionAt64ATick) {
    std::string level = R"({"actors": [{"kind": "save", "name": "SaveData"})";
    for (int i = 0; i < 70; ++i) level += R"(, {"kind": "npc-state", "name": "State_)" + std::to_string(i) + R"("})";
    start(level + "]}");
    arm();
    ASSERT_EQ(Policy.npc_state_destroy_list.size(), 70u);
    tick(20000);
    EXPECT_EQ(Policy.npc_state_destroy_list.size(), 6u);
    tick();
    EXPECT_TRUE(Policy.npc_state_destroy_list.empty());
}

// A reconciliation sweep waits until both action queues are empty.
TEST_F(WorldPolicy, AReconciliationSweepWaitsForTheQueues) {
    WorldPolicySettings settings;
    settings.actor_budget = 1;
    std::string level = R"({"actors": [{"kind": "save", "name": "SaveData"})";
    for (int i = 0; i < 60; ++i) level += R"(, {"kind": "item", "name": "Item_)" + std::to_string(i) + R"("})";
    start(level + "]}", settings);
    arm();
    const double due = Policy.next_reconciliation_sweep_ms;
    while (Now < due + 500) tick(50);
    ASSERT_FALSE(Policy.actor_queue.empty());
    EXPECT_EQ(Policy.counts[VekMP::kReconciliationScans], 0u);
    for (int i = 0; i < 100 && !Policy.actor_queue.empty(); ++i) tick(50);
    ASSERT_TRUE(Policy.actor_queue.empty());
    tick(50);
    EXPECT_EQ(Policy.counts[VekMP::kReconciliationScans], 1u);
}

// The mod's actors are protected every tick they are listed: one let go of (its end of play) and
// listed again the next tick is protected again, though the lists are the same as before.
// A spawn call left by an exception still gives its own-spawn count back.
TEST(OwnSpawnCount, ASpawnLeftByAnExceptionGivesItsCountBack) {
    const std::int32_t before = VekMP::own_spawn_counter();
    try {
        VekMP::OwnSpawnScope spawning;
        EXPECT_EQ(VekMP::own_spawn_counter(), before + 1);
        throw std::runtime_error("spawn failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(VekMP::own_spawn_counter(), before);
}

TEST_F(WorldPolicy, AListedActorIsProtectedAgainAfterItWasLetGo) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    UClass* npc = VekSim::find_class(u"/Script/Vek.AIAgentCharacter");
    AActor* own = nullptr;
    {
        VekMP::OwnSpawnScope spawning;
        own = World->spawn_actor(npc, {}, {}, u"ModEffect");
    }
    tick(20, {own});
    ASSERT_EQ(Policy.owned_set.count(own), 1u);
    tick(20, {own});
    Policy.on_actor_end_play(own);
    ASSERT_EQ(Policy.owned_set.count(own), 0u);
    tick(20, {own});
    EXPECT_EQ(Policy.owned_set.count(own), 1u) << "listed again after its end of play";
    EXPECT_EQ(Policy.protected_set.count(own), 1u);
    EXPECT_EQ(Policy.protected_set.count(World->pawn()), 1u);

    // The sets emptied for a new world: the same lists are protected again at the next tick.
    Policy.reset_for_new_world(Policy.current_world);
    ASSERT_EQ(Policy.protected_set.count(World->pawn()), 0u);
    tick(20, {own});
    EXPECT_EQ(Policy.protected_set.count(World->pawn()), 1u) << "after the sets were emptied";
    EXPECT_EQ(Policy.owned_set.count(own), 1u);
}

TEST_F(WorldPolicy, ALateNpcIsRemovedBeforeTheBacklog) {
    WorldPolicySettings settings;
    settings.actor_budget = 1;
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "item", "name": "I1"}, {"kind": "item", "name": "I2"},
                         {"kind": "item", "name": "I3"}, {"kind": "item", "name": "I4"}]})");
    arm();
    AActor* late = World->spawn_actor(VekSim::find_class(u"/Script/Vek.AIAgentCharacter"), {}, {}, u"LateNpc");
    const int items_before = static_cast<int>(Policy.counts[VekMP::kWorldItemsRemoved]);
    tick();
    EXPECT_EQ(find_actor(u"LateNpc"), nullptr) << "the late NPC went first";
    EXPECT_EQ(static_cast<int>(Policy.counts[VekMP::kWorldItemsRemoved]), items_before);
    (void)late;
}

TEST_F(WorldPolicy, AnActionThatAlwaysFailsIsTriedFourTimes) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "spawning-manager", "name": "Spawner", "requests": 1}]})");
    Policy.exemption_filter = [](UObject* object) {
        return object != nullptr && object->GetClassPrivate()->GetName() == u"SpawningRequest";
    };
    // Tried at once, then 200, 400 and 600 ms after each failure.
    std::vector<double> failed_at;
    for (int i = 0; i < 600 && Policy.counts[VekMP::kActionRetriesExhausted] == 0; ++i) {
        const auto before = Policy.counts[VekMP::kActionsFailed];
        tick(20);
        if (Policy.counts[VekMP::kActionsFailed] != before) failed_at.push_back(Now);
    }
    ASSERT_EQ(failed_at.size(), 4u);
    EXPECT_EQ(failed_at[1] - failed_at[0], 200);
    EXPECT_EQ(failed_at[2] - failed_at[1], 400);
    EXPECT_EQ(failed_at[3] - failed_at[2], 600);
    EXPECT_EQ(Policy.counts[VekMP::kActionsFailed], 4u);
    EXPECT_EQ(Policy.counts[VekMP::kActionRetriesQueued], 3u);
    EXPECT_EQ(Policy.counts[VekMP::kActionRetriesExhausted], 1u);
    const auto exhausted = std::count_if(Policy.samples.begin(), Policy.samples.end(), [](const std::u16string& s) {
        return s.find(u"retry-exhausted") != std::u16string::npos;
    });
    EXPECT_EQ(exhausted, 1);
    EXPECT_TRUE(has("Spawner", "armed=1"));
}

// Actions that are not due yet go to the back without using the budget: a due one behind them
// still runs, and a queue of only waiting actions runs nothing.
TEST_F(WorldPolicy, WaitingActionsUseNoBudget) {
    start(R"({"actors": [{"kind": "quest", "name": "Q1", "state": 2}, {"kind": "quest", "name": "Q2", "state": 2},
                         {"kind": "quest", "name": "Q3", "state": 2}]})");
    tick();
    const auto quest = [](std::u16string_view name) {
        for (std::int32_t i = 0; i < FUObjectArray::GetObjectArrayNum(); ++i) {
            FUObjectItem* item = FUObjectArray::IndexToObject(i);
            if (item != nullptr && item->IsValid() && item->GetUObject()->GetName() == name) return item->GetUObject();
        }
        return static_cast<UObject*>(nullptr);
    };
    ASSERT_NE(quest(u"Q3"), nullptr);
    const auto action = [&](std::u16string_view name, double not_before) {
        return VekMP::PolicyAction{VekMP::kQuest, VekMP::Policy::hold_object(quest(name)), 1, 1, not_before};
    };
    std::deque<VekMP::PolicyAction> waiting{action(u"Q1", Now + 1000), action(u"Q2", Now + 1000)};
    EXPECT_EQ(Policy.run_policy_actions(waiting, 1, Now), 0u);
    EXPECT_EQ(waiting.size(), 2u);
    waiting.push_back(action(u"Q3", 0));
    EXPECT_EQ(Policy.run_policy_actions(waiting, 1, Now), 1u);
    EXPECT_TRUE(has("Q3", "state=0"));
    EXPECT_TRUE(has("Q1", "state=2"));
    EXPECT_EQ(waiting.size(), 2u);
}

// An actor queued for removal and then listed as a remote player's proxy is spared: its action
// ends as "protected" and counts as done.
TEST_F(WorldPolicy, AProxyQueuedBeforeItWasListedIsSpared) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    AActor* proxy = World->spawn_actor(VekSim::find_class(u"/Script/Vek.AIAgentCharacter"), {}, {}, u"ProxyBody");
    ASSERT_EQ(Policy.queued_set.count(proxy), 1u);
    const auto skipped = Policy.counts[VekMP::kProtectedSkipped];
    Now += 20;
    Policy.tick(World->pawn(), {proxy}, {}, true);
    ASSERT_NE(find_actor(u"ProxyBody"), nullptr);
    EXPECT_EQ(Policy.done_set.count(proxy), 1u);
    EXPECT_EQ(Policy.queued_set.count(proxy), 0u);
    EXPECT_EQ(Policy.counts[VekMP::kNpcVisualsRemoved], 1u);
    EXPECT_EQ(Policy.counts[VekMP::kProtectedSkipped], skipped + 1);
    EXPECT_TRUE(std::any_of(Policy.samples.begin(), Policy.samples.end(), [](const std::u16string& s) {
        return s.find(u"\"result\":\"protected\"") != std::u16string::npos && s.find(u"ProxyBody") != std::u16string::npos;
    }));
}

// A queued action marks the report; an action whose object died meanwhile leaves the queue and the
// queued set without counting anything.
TEST_F(WorldPolicy, AQueuedActionMarksTheReportAndADeadObjectLeavesTheQueue) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    AActor* stone = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"Stone", false);
    Policy.write_world_policy_report(true);
    fs::remove(Folder / "world-policy-report.json");
    Now += 2000;
    Policy.queue_policy_action(VekMP::kWorldItem, stone, false, false);
    ASSERT_EQ(Policy.actor_queue.size(), 1u);
    Policy.write_world_policy_report(false);
    EXPECT_TRUE(fs::exists(Folder / "world-policy-report.json"));

    stone->MarkAsGarbage();
    const auto failed = Policy.counts[VekMP::kActionsFailed];
    const auto removed = Policy.counts[VekMP::kWorldItemsRemoved];
    EXPECT_EQ(Policy.run_policy_actions(Policy.actor_queue, 4, Now), 1u);
    EXPECT_TRUE(Policy.actor_queue.empty());
    EXPECT_EQ(Policy.queued_set.count(stone), 0u);
    EXPECT_EQ(Policy.counts[VekMP::kActionsFailed], failed);
    EXPECT_EQ(Policy.counts[VekMP::kWorldItemsRemoved], removed);
}

// Actors that begin play before the policy is armed wait, each once, and once the initial sweep is
// done they are inspected at most 96 a tick (8 x the actor budget of 12); one that ends play while
// waiting leaves the queue at once, and a full queue takes no more.
TEST_F(WorldPolicy, ActorsBegunBeforeArmingWaitOnceAndAreInspectedAtTheLimit) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    UClass* actor_class = VekSim::find_class(u"/Script/Engine.Actor");
    std::vector<AActor*> early;
    for (int i = 0; i < 200; ++i) {
        const std::string digits = std::to_string(i);
        early.push_back(World->spawn_actor(actor_class, {}, {}, u"Early_" + std::u16string(digits.begin(), digits.end())));
    }
    const auto observed = Policy.counts[VekMP::kBeginPlayObserved];
    const auto deferred = Policy.counts[VekMP::kBeginPlayDeferred];
    const std::size_t waiting = Policy.deferred_begin_play.size();
    Policy.on_actor_begin_play(early[0]);
    EXPECT_EQ(Policy.counts[VekMP::kBeginPlayObserved], observed + 1);
    EXPECT_EQ(Policy.counts[VekMP::kBeginPlayDeferred], deferred) << "deferred once";
    World->destroy_actor(early[1]);
    EXPECT_EQ(Policy.deferred_begin_play.size(), waiting - 1);
    EXPECT_EQ(Policy.deferred_set.count(early[1]), 0u);

    for (int i = 0; i < 500 && !Policy.initial_sweep_complete; ++i) {
        tick();
        if (!Policy.initial_sweep_complete) ASSERT_EQ(Policy.counts[VekMP::kDeferredBeginPlayInspected], 0u);
    }
    ASSERT_TRUE(Policy.initial_sweep_complete);
    EXPECT_EQ(Policy.counts[VekMP::kDeferredBeginPlayInspected], 96u);
    tick();
    EXPECT_EQ(Policy.counts[VekMP::kDeferredBeginPlayInspected], 192u);

    // A full queue: the next actor is observed, not deferred.
    Policy.armed = false;
    Policy.deferred_begin_play.assign(32768, VekMP::Policy::hold_object(early[2]));
    AActor* late = World->spawn_actor(actor_class, {}, {}, u"Late");
    EXPECT_EQ(Policy.deferred_begin_play.size(), 32768u);
    EXPECT_EQ(Policy.deferred_set.count(late), 0u);
}

TEST_F(WorldPolicy, UsableObjectsFollowTheServerAndReportLocalChangesOnce) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "fire", "name": "BP_Campfire_1", "lit": true},
                         {"kind": "fire", "name": "BP_Fireplace_2", "lit": true, "refuse": true}]})");
    std::vector<VekMP::WorldObjectObservation> sent;
    Policy.observation_sender = [&](const VekMP::WorldObjectObservation& o) {
        sent.push_back(o);
        return true;
    };
    arm();
    tick(250);
    ASSERT_EQ(Policy.tracked_world_objects.size(), 2u);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& o : sent) {
        EXPECT_TRUE(o.flags[0] && o.flags[1] && o.flags[2]) << "lit, usable, initial";
        EXPECT_EQ(o.kind, VekMP::kFire);
    }
    AActor* camp = find_actor(u"BP_Campfire_1");
    AActor* hearth = find_actor(u"BP_Fireplace_2");
    const std::uint64_t camp_key = VekMP::world_object_key(VekMP::Policy::lowercase_object_path(camp));
    const std::uint64_t hearth_key = VekMP::world_object_key(VekMP::Policy::lowercase_object_path(hearth));

    // Flags 8: put out and unusable; 0x13 and 0x03 are dropped; 0x0B lights it and makes it usable.
    auto apply = [&](std::uint64_t key, std::uint8_t flags) {
        const auto p = policy_packet(key, VekMP::kFire, flags);
        VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
    };
    apply(camp_key, 8);
    EXPECT_TRUE(has("BP_Campfire_1", "lit=0 usable=0"));
    apply(camp_key, 0x13);
    apply(camp_key, 0x03);
    EXPECT_TRUE(has("BP_Campfire_1", "lit=0 usable=0"));
    apply(camp_key, 0x0B);
    EXPECT_TRUE(has("BP_Campfire_1", "lit=1 usable=1"));
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectStatesApplied], 2u);
    sent.clear();
    tick(250);
    EXPECT_TRUE(sent.empty()) << "an applied server state is not echoed";

    // A fire the game refuses to put out is not counted as applied and is tried again.
    apply(hearth_key, 0x0A);
    EXPECT_TRUE(has("BP_Fireplace_2", "lit=1"));
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectStatesApplied], 2u);
    const auto failed = Policy.counts[VekMP::kActionsFailed];
    Level->toggle_fire(1);  // the game puts it out on its own: the retry now succeeds
    tick(250);
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectStatesApplied], 3u);
    EXPECT_GE(Policy.counts[VekMP::kActionsFailed], failed);

    // A local change is reported once.
    sent.clear();
    Level->toggle_fire(0);
    for (int i = 0; i < 5; ++i) tick(250);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].flags[0]);
    EXPECT_FALSE(sent[0].flags[2]);
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectChangesObserved], 1u);

    // A change of the usability alone is reported with the new value.
    sent.clear();
    E::fields(E::fields(find_actor(u"BP_Campfire_1")).get<UObject*>(u"m_InteractiveComponent")).set_bool(u"m_CanBeUsed", false);
    for (int i = 0; i < 5; ++i) tick(250);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].flags[1]);
    EXPECT_FALSE(sent[0].flags[2]);

    // The end of the session forgets the server's states and reports every object again.
    sent.clear();
    Policy.end_world_object_session();
    tick(250);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(Policy.authoritative_states.empty());
}

// An object whose usable part does not link its fire, and whose usable part has no setter: the
// fire is found among the actor's components, the usability is written to its property, and the
// registration is sampled.
TEST_F(WorldPolicy, AnObjectFindsItsFireAmongItsPartsAndTakesUsabilityByProperty) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    UClass* plain_usable = E::ClassBuilder(u"/Script/Test.PlainUsablePart", VekSim::find_class(u"/Script/Engine.ActorComponent"))
                               .add(E::Prop::Bool(u"m_CanBeUsed"))
                               .finish();
    AActor* camp = World->spawn_actor(VekSim::find_class(u"/Script/Vek.InteractiveObjectActor"), {}, {}, u"BP_Campfire_5", false);
    UObject* usable = VekSim::create_component(camp, plain_usable, u"Interaction");
    E::fields(usable).set_bool(u"m_CanBeUsed", true);
    UObject* fire = VekSim::create_component(camp, VekSim::find_class(u"/Script/Vek.FireVisualComponent"), u"Fire");
    E::fields(fire).set_bool(u"m_Lit", true);
    E::fields(camp).set<UObject*>(u"m_InteractiveComponent", usable);
    World->finish_spawning(camp);
    const std::uint64_t key = VekMP::world_object_key(VekMP::Policy::lowercase_object_path(camp));
    const VekMP::TrackedWorldObject* record = Policy.tracked_world_objects.find(key);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->fire_component.object, fire);
    EXPECT_TRUE(std::any_of(Policy.samples.begin(), Policy.samples.end(), [](const std::u16string& s) {
        return s.find(u"\"result\":\"preserved\"") != std::u16string::npos && s.find(u"BP_Campfire_5") != std::u16string::npos;
    }));

    EXPECT_EQ(Policy.counts[VekMP::kUsableObjectsPreserved], 1u);

    // The applied state marks the report: the next unforced write shows it.
    Policy.write_world_policy_report(true);
    Now += 2000;
    const auto p = policy_packet(key, VekMP::kFire, 8);
    VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
    EXPECT_FALSE(E::fields(fire).get_bool(u"m_Lit"));
    EXPECT_FALSE(E::fields(usable).get_bool(u"m_CanBeUsed"));
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectStatesApplied], 1u);
    Policy.write_world_policy_report(false);
    EXPECT_EQ(nlohmann::json::parse(report_file())["counts"]["worldObjectStatesApplied"], 1);
}

// A dead actor is not registered; a state is applied only to a live record of its own key.
TEST_F(WorldPolicy, StatesReachOnlyLiveObjectsOfTheirKey) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "fire", "name": "BP_Campfire_1", "lit": true}]})");
    arm();
    ASSERT_EQ(Policy.tracked_world_objects.size(), 1u);
    AActor* ended = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"BP_Campfire_6", false);
    ended->MarkAsGarbage();
    Policy.register_world_object(ended, VekMP::kFire);
    EXPECT_EQ(Policy.tracked_world_objects.size(), 1u);
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectsRegistered], 1u);
    // A registration marks the report by itself (here the sample list is full).
    Policy.samples.assign(96, u"{}");
    Policy.write_world_policy_report(true);
    fs::remove(Folder / "world-policy-report.json");
    Now += 2000;
    AActor* torch = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"BP_Campfire_7", false);
    Policy.register_world_object(torch, VekMP::kFire);
    ASSERT_EQ(Policy.tracked_world_objects.size(), 2u);
    Policy.write_world_policy_report(false);
    EXPECT_TRUE(fs::exists(Folder / "world-policy-report.json"));

    VekMP::TrackedWorldObject& record = Policy.tracked_world_objects.at(0);
    const auto other_key = policy_packet(record.key + 1, VekMP::kFire, 8);
    EXPECT_FALSE(Policy.apply_world_object_state(record, other_key));
    EXPECT_TRUE(has("BP_Campfire_1", "lit=1 usable=1"));
    tick(250);
    EXPECT_FALSE(contains_line(audit(), "world object state sink failed")) << "no sink: nothing is offered";
    // Gone without an end of play: the record stays until the next observation.
    find_actor(u"BP_Campfire_1")->MarkAsGarbage();
    const auto p = policy_packet(record.key, VekMP::kFire, 8);
    VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectStatesApplied], 0u);
    EXPECT_FALSE(Policy.tracked_world_objects.at(0).authoritative_applied);
}

// A getter or property found once for a class is used only on objects of that class (an object of
// another class asks its own: here, has none), and a property is read only while the object lives.
TEST_F(WorldPolicy, KeptGettersAndPropertiesOfOneClassAreNotUsedOnAnother) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "fire", "name": "BP_Campfire_1", "lit": true}]})");
    Policy.observation_sender = [](const VekMP::WorldObjectObservation&) { return true; };
    arm();
    tick(250);
    ASSERT_EQ(Policy.tracked_world_objects.size(), 1u);
    const VekMP::TrackedWorldObject record = Policy.tracked_world_objects.at(0);
    UObject* interactive = VekMP::Policy::resolve_held(record.interactive_component);
    UObject* fire = VekMP::Policy::resolve_held(record.fire_component);
    ASSERT_NE(interactive, nullptr);
    ASSERT_NE(fire, nullptr);
    AActor* camp = find_actor(u"BP_Campfire_1");
    for (int round = 0; round < 2; ++round) {  // the second round answers from the kept getter
        EXPECT_EQ(VekMP::Policy::policy_call_bool_getter(fire, u"IsFireOn"), std::optional<bool>(true));
        EXPECT_EQ(VekMP::Policy::policy_call_bool_getter(camp, u"IsFireOn"), std::nullopt);
    }
    using VekMP::Policy::policy_read_kept_bool;
    for (int round = 0; round < 2; ++round) {  // the second round answers from the kept property
        EXPECT_EQ(policy_read_kept_bool(interactive, u"m_CanBeUsed"), std::optional<bool>(true));
        EXPECT_EQ(policy_read_kept_bool(fire, u"m_CanBeUsed"), std::nullopt);
        EXPECT_EQ(policy_read_kept_bool(camp, u"m_CanBeUsed"), std::nullopt);
    }
    // The value is read from the object each time, not kept.
    const auto p = policy_packet(record.key, VekMP::kFire, 0x09);
    VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
    EXPECT_EQ(policy_read_kept_bool(interactive, u"m_CanBeUsed"), std::optional<bool>(false));

    interactive->MarkAsGarbage();
    E::collect_garbage();
    EXPECT_EQ(policy_read_kept_bool(interactive, u"m_CanBeUsed"), std::nullopt);
}

// Objects that end play leave the middle of the tracked records; the others are still found by key.
TEST_F(WorldPolicy, TrackedObjectsStayFoundByKeyAfterOthersEndPlay) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "fire", "name": "BP_Campfire_1", "lit": true},
                         {"kind": "fire", "name": "BP_Campfire_2", "lit": true}, {"kind": "fire", "name": "BP_Campfire_3", "lit": true},
                         {"kind": "fire", "name": "BP_Campfire_4", "lit": true}]})");
    Policy.observation_sender = [](const VekMP::WorldObjectObservation&) { return true; };
    arm();
    tick(250);
    ASSERT_EQ(Policy.tracked_world_objects.size(), 4u);
    std::vector<std::uint64_t> keys;
    for (const char16_t* name : {u"BP_Campfire_1", u"BP_Campfire_2", u"BP_Campfire_3", u"BP_Campfire_4"}) {
        keys.push_back(VekMP::world_object_key(VekMP::Policy::lowercase_object_path(find_actor(name))));
    }
    World->destroy_actor(find_actor(u"BP_Campfire_1"));
    World->destroy_actor(find_actor(u"BP_Campfire_3"));
    EXPECT_EQ(Policy.tracked_world_objects.size(), 2u);
    EXPECT_EQ(Policy.tracked_world_objects.find(keys[0]), nullptr);
    tick(250);  // the observation takes the ended records out of the array
    EXPECT_EQ(Policy.tracked_world_objects.slots(), 2u);
    for (std::size_t i : {1u, 3u}) {
        const VekMP::TrackedWorldObject* record = Policy.tracked_world_objects.find(keys[i]);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->key, keys[i]);
        bool in_array = false;  // not a stale copy past the array's end
        for (std::size_t p = 0; p < Policy.tracked_world_objects.slots(); ++p) in_array |= record == &Policy.tracked_world_objects.at(p);
        EXPECT_TRUE(in_array);
        const auto p = policy_packet(keys[i], VekMP::kFire, 0x0A);
        VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
    }
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectStatesApplied], 2u);
    EXPECT_TRUE(has("BP_Campfire_2", "lit=0"));
    EXPECT_TRUE(has("BP_Campfire_4", "lit=0"));
}

TEST_F(WorldPolicy, AStateReceivedBeforeRegistrationIsAppliedAtRegistration) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    tick();
    const auto p = policy_packet(VekMP::world_object_key(u"/game/maps/simmap.simmap:persistentlevel.bp_campfire_9"), VekMP::kFire, 8);
    VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
    VekSim::ScriptedLevel late = VekSim::ScriptedLevel::parse(R"({"actors": [{"kind": "fire", "name": "BP_Campfire_9", "lit": true}]})");
    late.place(*World);
    std::ostringstream out;
    late.report(out);
    EXPECT_NE(out.str().find("lit=0 usable=0"), std::string::npos) << out.str();
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectStatesApplied], 1u);
    // The applied state stands for the report: nothing is sent back, and it is not applied again.
    int sent = 0;
    Policy.observation_sender = [&](const VekMP::WorldObjectObservation&) { return ++sent, true; };
    arm();
    ticks(3, 250);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectStatesApplied], 1u);
}

// The server's states are kept up to a cap: a new key beyond it is refused, a known key still
// takes its newer state.
TEST_F(WorldPolicy, ServerStatesAreCappedForNewKeysOnly) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    const std::size_t cap = VekMP::MultiplayerWorldPolicy::kMaxAuthoritativeStates;
    for (std::uint64_t key = 1; key <= cap; ++key) {
        const auto p = policy_packet(key, VekMP::kFire, 8);
        VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
    }
    ASSERT_EQ(Policy.authoritative_states.size(), cap);
    const auto beyond = policy_packet(cap + 1, VekMP::kFire, 8);
    VekMP::apply_world_policy_packet(Policy, beyond.data(), beyond.size());
    EXPECT_EQ(Policy.authoritative_states.size(), cap);
    EXPECT_EQ(Policy.authoritative_states.count(cap + 1), 0u);
    EXPECT_EQ(Policy.refused_authoritative_states, 1u);
    const auto known = policy_packet(7, VekMP::kFire, 0x0A);
    VekMP::apply_world_policy_packet(Policy, known.data(), known.size());
    EXPECT_EQ(Policy.authoritative_states.at(7)[32], 0x0A);
    EXPECT_EQ(Policy.refused_authoritative_states, 1u);
}

// A reference names one object of one world: it learns its slot's serial on the first resolve
// that finds one, and a reference to another class, of another world, with another serial or to a
// dead object whose slot was reused does not resolve.
TEST_F(WorldPolicy, WorldObjectRefsResolveOnlyTheirObjectInTheirWorld) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    UClass* actor_class = VekSim::find_class(u"/Script/Engine.Actor");
    AActor* actor = World->spawn_actor(actor_class, {}, {}, u"Referenced");
    const std::int32_t index = actor->GetInternalIndex();
    ASSERT_EQ(FUObjectArray::IndexToObject(index)->GetSerialNumber(), 0) << "a fresh slot has no serial yet";
    VekMP::WorldObjectRef ref = Policy.make_world_object_ref(actor, Policy.current_world);
    ASSERT_EQ(ref.object, actor);
    EXPECT_EQ(ref.serial, 0);
    EXPECT_EQ(Policy.resolve_world_object_ref_of_class(ref, actor_class), actor);
    const std::int32_t serial = FUObjectArray::AllocateSerialNumber(index);
    ASSERT_GE(serial, 1);
    EXPECT_EQ(Policy.resolve_world_object_ref_of_class(ref, actor_class), actor);
    EXPECT_EQ(ref.serial, serial) << "the slot's serial is learned";

    struct Case {
        const char* what;
        VekMP::WorldObjectRef ref;
        UClass* cls;
    };
    VekMP::WorldObjectRef other_serial = ref, other_world = ref, other_index = ref;
    other_serial.serial = serial + 1;
    other_world.world = World->level();
    other_index.index = World->pawn()->GetInternalIndex();  // a live slot of another object
    other_index.serial = 0;                                 // and no serial to tell them apart
    for (Case c : {Case{"another class", ref, VekSim::find_class(u"/Script/Vek.Quest")}, Case{"another serial", other_serial, actor_class},
                   Case{"another world", other_world, actor_class}, Case{"another slot", other_index, actor_class}}) {
        EXPECT_EQ(Policy.resolve_world_object_ref_of_class(c.ref, c.cls), nullptr) << c.what;
    }
    EXPECT_EQ(Policy.make_world_object_ref(actor, nullptr).object, nullptr);

    // A mechanism's clip or montage reference takes only a usable object: no class default object.
    VekMP::WorldObjectRef live_ref = Policy.make_world_object_ref(actor, Policy.current_world);
    EXPECT_EQ(Policy.resolve_mechanism_ref(live_ref), actor);
    VekMP::WorldObjectRef default_ref = Policy.make_world_object_ref(actor_class->GetClassDefaultObject(), Policy.current_world);
    ASSERT_NE(default_ref.object, nullptr);
    EXPECT_EQ(Policy.resolve_mechanism_ref(default_ref), nullptr);

    AActor* fresh = World->spawn_actor(actor_class, {}, {}, u"Fresh");
    const VekMP::WorldObjectRef with_serial = Policy.make_world_object_ref_with_serial(fresh, Policy.current_world);
    EXPECT_EQ(with_serial.object, fresh);
    EXPECT_GE(with_serial.serial, 1) << "a serial is allocated for the slot";

    World->destroy_actor(actor);
    E::collect_garbage();
    AActor* reuser = World->spawn_actor(actor_class, {}, {}, u"Reuser");
    ASSERT_EQ(reuser->GetInternalIndex(), index) << "the slot was reused";
    EXPECT_EQ(Policy.resolve_world_object_ref_of_class(ref, actor_class), nullptr);
}

// Each sweep counts the NPC states' spawn states ("latest" anew each sweep, values above 15 in
// slot 15) and their significance extremes. Without the save guard none is flagged, so each sweep
// counts them as first seen again and lists them for destruction again.
constexpr const char* kTwoNpcStates = R"({"kind": "npc-state", "name": "S1", "spawnState": 3, "significance": 2.5},
                                         {"kind": "npc-state", "name": "S2", "spawnState": 20, "significance": -1.5})";

TEST_F(WorldPolicy, UnflaggedNpcStatesAreCountedAndListedOnEverySweep) {
    start(std::string(R"({"actors": [)") + kTwoNpcStates + "]}");
    arm();
    ASSERT_FALSE(Policy.save_guard_applied);
    while (!Policy.sweep_current_world(true)) {
    }
    EXPECT_EQ(Policy.spawn_state_first_sight[3], 2u);
    EXPECT_EQ(Policy.spawn_state_first_sight[15], 2u);
    EXPECT_EQ(Policy.spawn_state_latest[3], 1u);
    EXPECT_EQ(Policy.spawn_state_latest[15], 1u);
    EXPECT_EQ(Policy.spawn_state_first_sight[9], 0u);
    EXPECT_EQ(Policy.npc_state_destroy_list.size(), 4u);
    EXPECT_EQ(Policy.counts[VekMP::kNpcStatesFlagged], 0u);
    EXPECT_EQ(Policy.forced_significance_min, std::optional<double>(-1.5));
    EXPECT_EQ(Policy.forced_significance_max, std::optional<double>(2.5));
    EXPECT_FALSE(has("S1", "removed=1"));

    // A state that ends play leaves the destroy list, flagged or not.
    UObject* ended = Policy.npc_state_destroy_list.front().object;
    Policy.on_actor_end_play(ended);
    EXPECT_EQ(Policy.npc_state_destroy_list.size(), 2u);
    for (const auto& held : Policy.npc_state_destroy_list) EXPECT_NE(held.object, ended);
}

// With the save guard the states are flagged by the first sweep: a later sweep counts them only in
// "latest" and does not list them again.
TEST_F(WorldPolicy, FlaggedNpcStatesAreListedOnce) {
    start(std::string(R"({"actors": [{"kind": "save", "name": "SaveData"}, )") + kTwoNpcStates + "]}");
    arm();
    ASSERT_TRUE(Policy.save_guard_applied);
    EXPECT_EQ(Policy.counts[VekMP::kNpcStatesFlagged], 2u);
    EXPECT_TRUE(has("S1", "removed=1"));
    while (!Policy.sweep_current_world(true)) {
    }
    EXPECT_EQ(Policy.counts[VekMP::kNpcStatesFlagged], 2u);
    EXPECT_EQ(Policy.spawn_state_first_sight[3], 1u);
    EXPECT_EQ(Policy.spawn_state_first_sight[15], 1u);
    EXPECT_EQ(Policy.spawn_state_latest[3], 1u);
    EXPECT_EQ(Policy.spawn_state_latest[15], 1u);
    EXPECT_EQ(Policy.npc_state_destroy_list.size(), 2u);
}

// A sweep keeps the kind it started as: a reconciliation sweep finished by another caller's slices
// leaves the initial sweep's duration alone.
TEST_F(WorldPolicy, ASweepKeepsTheKindItStartedAs) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    const double initial = Policy.initial_sweep_duration_ms;
    ASSERT_FALSE(Policy.sweep_current_world(true)) << "the object array takes more than one slice";
    Now += 5000;
    while (!Policy.sweep_current_world(false)) {
    }
    EXPECT_GE(Policy.last_sweep_duration_ms, 5000.0);
    EXPECT_EQ(Policy.initial_sweep_duration_ms, initial);
}

// The reconciliation sweeps start 1 s after the initial sweep's save guard, then 4 s and 12 s
// after the end of the one before; none after the third.
TEST_F(WorldPolicy, ReconciliationSweepsFollowAfterOneFourAndTwelveSeconds) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    const double first_due = Policy.last_save_guard_at + 1000;
    EXPECT_EQ(Policy.next_reconciliation_sweep_ms, first_due);
    std::vector<double> starts, ends;
    std::vector<double> next_after;
    for (int i = 0; i < 3000 && Policy.reconciliation_sweep_index < 3; ++i) {
        const std::uint32_t index = Policy.reconciliation_sweep_index;
        const bool active = Policy.sweep.active;
        tick(50);
        if (!active && Policy.sweep.active) starts.push_back(Now);
        if (Policy.reconciliation_sweep_index != index) {
            if (starts.size() == ends.size()) starts.push_back(Now);  // begun and done in one tick
            ends.push_back(Now);
            next_after.push_back(Policy.next_reconciliation_sweep_ms);
        }
    }
    ASSERT_EQ(ends.size(), 3u);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[0], first_due);
    EXPECT_LT(starts[0], first_due + 50);
    EXPECT_EQ(next_after[0], ends[0] + 4000);
    EXPECT_EQ(next_after[1], ends[1] + 12000);
    EXPECT_EQ(next_after[2], 0);
    EXPECT_GE(starts[1], ends[0] + 4000);
    EXPECT_LT(starts[1], ends[0] + 4050);
    EXPECT_GE(starts[2], ends[1] + 12000);
    EXPECT_LT(starts[2], ends[1] + 12050);
    for (int i = 0; i < 40; ++i) tick(1000);
    EXPECT_EQ(Policy.counts[VekMP::kReconciliationScans], 3u);
}

// The observation pass runs at most every 200 ms. A report the sink refuses, or a sink that
// throws (logged), leaves the object unreported: it is offered again, still as the first report,
// until the sink takes it; then nothing more is sent while nothing changes.
TEST_F(WorldPolicy, AnObservationIsOfferedAgainUntilTheSinkTakesIt) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "fire", "name": "BP_Campfire_1", "lit": true}]})");
    enum class Answer { refuse, fail, take };
    Answer answer = Answer::refuse;
    std::vector<VekMP::WorldObjectObservation> offered;
    Policy.observation_sender = [&](const VekMP::WorldObjectObservation& o) {
        offered.push_back(o);
        if (answer == Answer::fail) throw std::runtime_error("sink");
        return answer == Answer::take;
    };
    arm();
    offered.clear();
    tick(250);
    ASSERT_EQ(offered.size(), 1u);
    tick(100);
    EXPECT_EQ(offered.size(), 1u) << "not within 200 ms";
    tick(100);
    ASSERT_EQ(offered.size(), 2u) << "refused: offered again";
    answer = Answer::fail;
    tick(250);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_TRUE(contains_line(audit(), "world object state sink failed"));
    answer = Answer::take;
    tick(250);
    ASSERT_EQ(offered.size(), 4u);
    for (const auto& o : offered) EXPECT_TRUE(o.flags[2]) << "each offer is the first report";
    tick(250);
    tick(250);
    EXPECT_EQ(offered.size(), 4u);
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectChangesObserved], 0u);

    // A sent change marks the report: the next unforced write shows it.
    Policy.write_world_policy_report(true);
    fs::remove(Folder / "world-policy-report.json");
    Now += 2000;
    Level->toggle_fire(0);
    Policy.observe_world_objects(Now);
    ASSERT_EQ(offered.size(), 5u);
    Policy.write_world_policy_report(false);
    ASSERT_TRUE(fs::exists(Folder / "world-policy-report.json"));
    EXPECT_EQ(nlohmann::json::parse(report_file())["counts"]["worldObjectChangesObserved"], 1);
}

// A second actor under a key already tracked for another actor is not tracked: a "duplicate-id"
// sample names it.
TEST_F(WorldPolicy, ASecondActorUnderATrackedKeyIsNamedNotTracked) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "fire", "name": "BP_Campfire_1", "lit": true}]})");
    arm();
    ASSERT_EQ(Policy.tracked_world_objects.size(), 1u);
    AActor* camp = find_actor(u"BP_Campfire_1");
    AActor* other = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"Twin_Stone");
    const std::uint64_t key = VekMP::world_object_key(VekMP::Policy::lowercase_object_path(other));
    VekMP::TrackedWorldObject occupant;
    occupant.key = key;
    occupant.kind = VekMP::kFire;
    occupant.actor = VekMP::Policy::hold_object(camp);
    Policy.tracked_world_objects.insert(occupant);
    const auto registered = Policy.counts[VekMP::kWorldObjectsRegistered];
    Policy.register_world_object(other, VekMP::kFire);
    EXPECT_EQ(Policy.tracked_world_objects.size(), 2u);
    EXPECT_EQ(Policy.tracked_world_objects.find(key)->actor.object, camp);
    EXPECT_EQ(Policy.counts[VekMP::kWorldObjectsRegistered], registered);
    EXPECT_TRUE(std::any_of(Policy.samples.begin(), Policy.samples.end(), [](const std::u16string& s) {
        return s.find(u"\"result\":\"duplicate-id\"") != std::u16string::npos && s.find(u"Twin_Stone") != std::u16string::npos;
    }));
    // The actor already tracked under its key is not named again.
    const auto samples = Policy.samples.size();
    Policy.register_world_object(camp, VekMP::kFire);
    EXPECT_EQ(Policy.samples.size(), samples);
}

// Server states without a key or kind, with flags of 16 or more or without bit 3 are dropped.
TEST_F(WorldPolicy, MalformedServerStatesAreDropped) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    struct Case {
        std::uint64_t key;
        std::uint8_t kind, flags;
    };
    for (const Case& c : {Case{0, VekMP::kFire, 8}, Case{5, 0, 8}, Case{5, VekMP::kFire, 0x18}, Case{5, VekMP::kFire, 0x03}}) {
        const auto p = policy_packet(c.key, c.kind, c.flags);
        VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
        EXPECT_TRUE(Policy.authoritative_states.empty()) << c.key << " " << int(c.kind) << " " << int(c.flags);
    }
    const auto p = policy_packet(5, VekMP::kFire, 0x0F);
    VekMP::apply_world_policy_packet(Policy, p.data(), p.size() - 1);
    EXPECT_TRUE(Policy.authoritative_states.empty()) << "32 bytes";
    VekMP::apply_world_policy_packet(Policy, p.data(), p.size());
    EXPECT_EQ(Policy.authoritative_states.count(5), 1u);
}

// The samples stop at 96 until the world changes; the report stays valid JSON with all 33
// counters and the samples as objects.
TEST_F(WorldPolicy, SamplesStopAt96UntilTheWorldChanges) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    arm();
    AActor* odd = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"Odd\"Name\\1");
    const std::size_t before = Policy.samples.size();
    for (std::size_t i = before; i < 120; ++i) Policy.add_policy_sample("world-item", odd, "ok");
    EXPECT_EQ(Policy.samples.size(), 96u);
    Policy.write_world_policy_report(true);
    const auto report = nlohmann::json::parse(report_file());
    EXPECT_EQ(report["counts"].size(), 33u);
    ASSERT_EQ(report["samples"].size(), 96u);
    const auto& last = report["samples"][95];
    EXPECT_EQ(last["category"], "world-item");
    EXPECT_EQ(last["result"], "ok");
    EXPECT_NE(last["object"].get<std::string>().find("Odd\"Name\\1"), std::string::npos);
    Policy.reset_for_new_world(Policy.current_world);
    EXPECT_TRUE(Policy.samples.empty());
    Policy.add_policy_sample("world-item", odd, "ok");
    EXPECT_EQ(Policy.samples.size(), 1u);
}

TEST(WorldPolicyText, UsableKindsMatchWholeWords) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    MultiplayerWorldPolicy policy;
    struct Case {
        const char16_t* name;
        std::uint8_t kind;
    };
    for (const Case& c : {Case{u"BP_Campfire_C_1", VekMP::kFire}, Case{u"BP_Camp_Fire_2", VekMP::kFire},
                          Case{u"Fire_Place_Hall", VekMP::kFire}, Case{u"BP_CampfireChest_3", VekMP::kNotUsable},
                          Case{u"TorchHolder_4", VekMP::kTorch}, Case{u"BP_Bed_Double_5", VekMP::kBed},
                          Case{u"Sleep_Spot_6", VekMP::kBed}, Case{u"Embedded_Rock_7", VekMP::kNotUsable},
                          Case{u"Flowerbed_8", VekMP::kNotUsable}, Case{u"Torchlight_Ambience_9", VekMP::kNotUsable},
                          Case{u"Ladder_10", VekMP::kOtherUsable}, Case{u"Lever_Interactable_11", VekMP::kOtherUsable},
                          Case{u"Loot_Bed_12", VekMP::kNotUsable}, Case{u"Museum_13", VekMP::kNotUsable}}) {
        AActor* actor = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, c.name);
        EXPECT_EQ(policy.usable_world_object_kind(actor), c.kind) << VekMP::Policy::to_utf8(c.name);
    }
}

TEST(WorldPolicyText, KeysEscapesAndReferences) {
    EXPECT_EQ(VekMP::world_object_key(u"abc"), 0x4444a5a82eb653f5ull);
    EXPECT_EQ(VekMP::escape_json_text(u"a\t\"b\\\x01\nc"), u"a\\t\\\"b\\\\\\nc");

    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    using namespace VekMP::Policy;
    AActor* actor = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"Held");
    VekMP::HeldObject held = hold_object(actor);
    EXPECT_GE(held.serial, 1);
    EXPECT_EQ(resolve_held(held), actor);
    world.destroy_actor(actor);
    E::collect_garbage();
    AActor* next = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"Reuser");
    EXPECT_EQ(next->GetInternalIndex(), held.index) << "the slot was reused";
    EXPECT_EQ(resolve_held(held), nullptr);
    EXPECT_EQ(object_full_name(actor), u"<invalid>");
    EXPECT_EQ(lowercase_object_path(actor), u"<invalid>");

    MultiplayerWorldPolicy policy;
    policy.current_world = world.world();
    std::vector<VekMP::WorldObjectRef> list;
    policy.remember_world_object_ref(list, next);
    policy.remember_world_object_ref(list, next);
    EXPECT_EQ(list.size(), 1u);

    UObject* points = NewObject(world.level(), VekSim::find_class(u"/Script/Vek.SpawnpointManagerConfig"));
    auto& array = E::fields(points).ref<FScriptArray>(u"m_AISpawnpointConfigs");
    array.Add(5, sizeof(FName));
    EXPECT_EQ(policy_truncate_array(points, u"m_AISpawnpointConfigs"), 5);
    EXPECT_EQ(array.Num(), 0);
    EXPECT_EQ(policy_truncate_array(next, u"bHidden"), -1);
}

TEST_F(WorldPolicy, TheAuditLogRotatesAndTheReportIsRewrittenAtMostOnceASecond) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    const fs::path log = Folder / "world-policy-audit.log";
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << std::string(600 * 1024, 'x');
    }
    Policy.append_policy_audit_line("after rotation");
    EXPECT_TRUE(fs::exists(Folder / "world-policy-audit.log.prev"));
    EXPECT_EQ(read_file(log), "after rotation\r\n");

    tick();
    const std::string before = report_file();
    Policy.report_dirty = true;
    tick(100);
    EXPECT_EQ(report_file(), before);
    tick(1000);
    EXPECT_NE(report_file(), before);
    EXPECT_NE(report_file().find("\"armed\": true"), std::string::npos);
    const auto parsed = report_file();
    EXPECT_EQ(parsed.back(), '\n');
}

// The report shows each flag, queue length, counter and histogram from its own member.
TEST_F(WorldPolicy, TheReportShowsEachMemberUnderItsOwnKey) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    Policy.settings.dry_run = true;
    Policy.save_guard_applied = true;
    Policy.priority_queue.resize(1);
    Policy.actor_queue.resize(3);
    for (std::size_t i = 0; i < Policy.counts.size(); ++i) Policy.counts[i] = 100 + i;
    Policy.spawn_state_first_sight[2] = 7;
    Policy.spawn_state_latest[9] = 4;
    Policy.write_world_policy_report(true);
    Policy.priority_queue.clear();
    Policy.actor_queue.clear();
    const auto report = nlohmann::json::parse(report_file());
    EXPECT_EQ(report["dryRun"], true);
    EXPECT_EQ(report["saveGuardApplied"], true);
    EXPECT_EQ(report["pendingPriorityActions"], 1);
    EXPECT_EQ(report["pendingActorActions"], 3);
    ASSERT_EQ(report["counts"].size(), VekMP::kPolicyCounterNames.size());
    for (std::size_t i = 0; i < VekMP::kPolicyCounterNames.size(); ++i)
        EXPECT_EQ(report["counts"][VekMP::kPolicyCounterNames[i]], 100 + i) << VekMP::kPolicyCounterNames[i];
    EXPECT_EQ(report["counts"]["scans"], 100u);
    EXPECT_EQ(report["counts"]["sourceReferencesPruned"], 132u);
    EXPECT_EQ(report["npcSpawnState"]["firstSight"][2], 7);
    EXPECT_EQ(report["npcSpawnState"]["firstSight"][9], 0);
    EXPECT_EQ(report["npcSpawnState"]["latest"][9], 4);
}

// Nothing changed: no report is written; a new sample alone is a change the next report shows.
TEST_F(WorldPolicy, OnlyAChangeIsReportedAndANewSampleIsOne) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    Policy.write_world_policy_report(true);
    fs::remove(Folder / "world-policy-report.json");
    Now += 2000;
    Policy.write_world_policy_report(false);
    EXPECT_FALSE(fs::exists(Folder / "world-policy-report.json")) << "nothing changed since the last report";
    Now += 2000;
    Policy.add_policy_sample("world-item", nullptr, "ok");
    Policy.write_world_policy_report(false);
    const auto samples = nlohmann::json::parse(report_file())["samples"];
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]["category"], "world-item");
}

// A policy without a folder writes neither file, not even into the working directory.
TEST(WorldPolicyFiles, WithoutAFolderNothingIsWritten) {
    char pattern[] = "/tmp/vek-world-policy-cwd-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    {
        MultiplayerWorldPolicy policy;
        policy.configure({}, {});
        policy.append_policy_audit_line("line");
        policy.add_policy_sample("world-item", nullptr, "ok");
        policy.write_world_policy_report(true);
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
}

// The end-of-play observer and the report are each measured as one span of the pickup trace
// ("policy_endplay", "policy_report"), unforced: kept within 3 s of a pickup mark.
TEST_F(WorldPolicy, EndOfPlayAndReportAreSpansOfThePickupTrace) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
    VekMP::PickupTraceRing& ring = VekMP::pickup_trace_ring();
    const auto spans_of = [&ring](std::string_view name) {
        int n = 0;
        for (std::uint64_t i = 0; i < ring.count; ++i)
            if (ring.records[i].stage == VekMP::pickup_trace_stage_of(name) && ring.records[i].duration_us >= 0) ++n;
        return n;
    };
    ring.count = 0;
    ring.enabled = 1;
    VekMP::record_pickup_trace_event(VekMP::pickup_trace_stage_of("state"), {});
    VekMP::on_actor_end_play(Policy, nullptr);
    Policy.write_world_policy_report(true);
    Policy.write_world_policy_report(false);
    EXPECT_EQ(spans_of("policy_endplay"), 1);
    EXPECT_EQ(spans_of("policy_report"), 2);
    ring.enabled = 0;
    ring.count = 0;
    ring.record_everything_until_us = 0;
}

TEST_F(WorldPolicy, ADisabledPolicyDoesNothing) {
    WorldPolicySettings settings;
    settings.enabled = false;
    start(kFullLevel, settings);
    ticks(5);
    EXPECT_EQ(audit().size(), 1u);
    EXPECT_EQ(Policy.counts[VekMP::kBeginPlayObserved], 0u);
    EXPECT_TRUE(has("Sword", "alive=1"));
    EXPECT_NE(report_file().find("\"enabled\": false"), std::string::npos);
}

}  // namespace
}  // namespace VekTest
