// The world policy on a scripted level of the simulated game: what it removes, disables and keeps,
// the save guard gate, dry run, arming and world change, the mod's own actors, BeginPlay order,
// retries, usable world objects and their server state, the audit log and the report.
#include <cstring>
#include <stdexcept>

#include "mod/base/state_resets.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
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
    E::fields(spawning).set<uint64>(u"m_AIBudget", 40);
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
    World->travel(u"/Game/Maps/SimMap2");
    AActor* prop = World->spawn_actor(VekSim::find_class(u"/Script/Vek.ItemVisualWorld"), {}, {}, u"ModProp");
    tick(20, {prop});
    lines = audit();
    EXPECT_TRUE(contains_line(lines, "new world detected; policy state reset"));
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
    tick();
    for (int i = 0; i < 30 && Policy.counts[VekMP::kActionRetriesExhausted] == 0; ++i) tick(100);
    EXPECT_EQ(Policy.counts[VekMP::kActionsFailed], 4u);
    EXPECT_EQ(Policy.counts[VekMP::kActionRetriesQueued], 3u);
    EXPECT_EQ(Policy.counts[VekMP::kActionRetriesExhausted], 1u);
    const auto exhausted = std::count_if(Policy.samples.begin(), Policy.samples.end(), [](const std::u16string& s) {
        return s.find(u"retry-exhausted") != std::u16string::npos;
    });
    EXPECT_EQ(exhausted, 1);
    EXPECT_TRUE(has("Spawner", "armed=1"));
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

    // The end of the session forgets the server's states and reports every object again.
    sent.clear();
    Policy.end_world_object_session();
    tick(250);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(Policy.authoritative_states.empty());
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
