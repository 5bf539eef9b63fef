// The local scripted animation's failure bookkeeping (back-off within the budget, the limits, the
// log line), the scripted prop failure and the object JSON of the diagnostic dumps; the prop sets
// of scripted actions on the simulated character (windows, one prop per asset and socket, retries,
// release and sweep); the local defeat and the end of a knockback's loop.

#include <gtest/gtest.h>

#include <string>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/remote/local_life/local_defeated.hpp"
#include "mod/remote/remote_scripted_props.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace {

using namespace RemoteTest;
using namespace VekMP;

TEST(LocalScriptedFailures, BackOffWithinTheBudgetThenTerminal) {
    TempFolder folder;
    const auto log = [&] { return read_text(folder.path / "scripted-animation.log"); };
    LocalScriptedFailures f;
    struct Step {
        std::uint64_t at;
        const char16_t* reason;
        std::uint64_t base;
        bool retry;
        std::uint64_t retry_ms;  // next retry - now
    } steps[] = {
        {0, u"montage-play", 250, true, 250},         {300, u"montage-play", 250, true, 500},
        {900, u"montage-play", 250, true, 1000},      {1000, u"catalog-entry-missing", 1000, true, 1000},
        {1100, u"catalog-entry-missing", 1000, true, 2000}, {1500, u"catalog-entry-missing", 1000, true, 2000},
        {14900, u"catalog-entry-missing", 1000, true, 100},
        {15000, u"catalog-entry-missing", 1000, false, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        f.replay_requested = true;
        EXPECT_EQ(schedule_local_visual_retry(f, 9, s.reason, s.base, 1000000 + s.at, folder.path), s.retry);
        if (s.retry) {
            EXPECT_EQ(f.next_retry_ms - (1000000 + s.at), s.retry_ms);
        }
        EXPECT_EQ(f.replay_requested, s.retry) << "a give-up clears the replay";
    }
    EXPECT_EQ(f.stage, u"catalog-entry-missing-terminal");
    EXPECT_EQ(f.next_retry_ms, 0u);
    EXPECT_NE(log().find("stage=montage-play-retry scope=local revision=9 totalAttempt=2 stageAttempt=2 retryMs=500 deadlineRemainingMs=14700"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("stage=catalog-entry-missing-terminal scope=local revision=9 totalAttempt=8 stageAttempt=5 retryMs=0 deadlineRemainingMs=0"),
              std::string::npos)
        << log();

    // A new revision starts over; the 12th failure with one reason ends it, and so does the 32nd in all.
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(schedule_local_visual_retry(f, 10, u"mesh-or-anim-waiting", 250, 2000000 + i, folder.path), i < 12) << i;
    for (int i = 1; i <= 32; ++i) {
        const std::u16string reason = i % 2 == 0 ? u"a" : u"b";
        EXPECT_EQ(schedule_local_visual_retry(f, 11, reason, 100, 3000000 + i, folder.path), i < 32) << i;
    }
    EXPECT_EQ(schedule_local_visual_retry(f, 12, {}, 100, 4000000, folder.path), true);
    EXPECT_EQ(f.stage, u"visual-failed-retry");
}

TEST(ScriptedProps, PropFailureRetriesASecondLaterAndObjectJson) {
    TempFolder folder;
    ScriptedPropAttempts prop;
    log_scripted_prop_failure(prop, 5000, 7, 3, 1, "SM_Hammer", folder.path);
    EXPECT_EQ(prop.attempts, 1u);
    EXPECT_EQ(prop.retry_ms, 6000u);
    EXPECT_NE(read_text(folder.path / "scripted-animation.log").find("stage=scripted-prop-failed player=7 revision=3 index=1 attempt=1 mesh=SM_Hammer"),
              std::string::npos);
    EXPECT_EQ(dump_object_json_entry(nullptr), u"null");
    // A live object: its full name, its class's and the engine's unreachable mark, without blanks.
    RemoteFixture f("enet");
    RC::Unreal::UObject* pawn = f.world->pawn();
    const std::u16string entry = u"{\"path\":\"" + pawn->GetFullName() + u"\",\"class\":\"" + pawn->GetClassPrivate()->GetFullName() + u"\",\"unreachable\":";
    EXPECT_EQ(dump_object_json_entry(pawn), entry + u"false}");
    pawn->GetObjectItem()->SetFlags(RC::Unreal::EInternalObjectFlags::Unreachable);
    EXPECT_EQ(dump_object_json_entry(pawn), entry + u"true}");
    pawn->GetObjectItem()->ClearFlags(RC::Unreal::EInternalObjectFlags::Unreachable);
}

using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

UObject* character_mesh(RemoteFixture& f) {
    return find_component_with_name_parts(f.world->pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
}

// The visible props of the character attached at a socket, by asset name.
std::vector<std::u16string> shown_props(RemoteFixture& f) {
    std::vector<std::u16string> out;
    const ScriptedPropSet& set = scripted_prop_sets().front();
    for (const ScriptedPropEntry& e : set.entries) {
        UObject* c = e.component.resolve();
        if (c == nullptr || !e.shown) continue;
        UObject* asset = E::fields(c).get<UObject*>(u"StaticMesh");
        out.push_back((asset != nullptr ? asset->GetName() : u"?") + u"@" + std::u16string(e.definition->socket));
    }
    (void)f;
    return out;
}

TEST(ScriptedProps, WindowsOnePropPerAssetAndSocketRetriesReleaseAndSweep) {
    RemoteFixture f("enet");
    scripted_prop_sets().clear();
    UObject* pawn = f.world->pawn();
    UObject* mesh = character_mesh(f);
    const auto update = [&](std::uint32_t revision, std::uint16_t alias, float position, int calls = 1) {
        for (int i = 0; i < calls; ++i) update_scripted_props(3, revision, alias, pawn, mesh, position, f.runtime.path);
    };
    // Smithing at the anvil (alias 49): the forge hammer's later rows lie inside its first window,
    // so one hammer at "weapon_l"; the raw blade in the right hand. One component per call.
    update(7, 49, 3.0f);
    ASSERT_EQ(scripted_prop_sets().size(), 1u);
    const auto components = [] {
        int n = 0;
        for (const ScriptedPropEntry& e : scripted_prop_sets().front().entries) n += e.component.resolve() != nullptr ? 1 : 0;
        return n;
    };
    EXPECT_EQ(components(), 1);
    EXPECT_TRUE(shown_props(f).empty()) << "attached hidden, shown from the next update";
    update(7, 49, 3.0f, 3);
    EXPECT_EQ(shown_props(f), (std::vector<std::u16string>{u"SM_Hammer_Forge@weapon_l", u"SM_ItMi_Smith_Swordrawhot@weapon_r"}));
    // Past the hammer's window (17.4789 s) it is hidden, not destroyed; back in it, shown again.
    update(7, 49, 17.6f);
    EXPECT_EQ(shown_props(f), (std::vector<std::u16string>{u"SM_ItMi_Smith_Swordrawhot@weapon_r"}));
    EXPECT_NE(scripted_prop_sets().front().entries[0].component.resolve(), nullptr);
    update(7, 49, 5.0f);
    EXPECT_EQ(shown_props(f).size(), 2u);

    // A new revision destroys the old props first.
    UObject* old_hammer = scripted_prop_sets().front().entries[0].component.resolve();
    update(8, 49, 1.0f);
    EXPECT_FALSE(is_live_object(old_hammer) && old_hammer->GetOuterPrivate() == pawn && !old_hammer->IsGarbage());
    EXPECT_EQ(scripted_prop_sets().front().revision, 8u);

    // A prop asset that never loads (the whetstone of sword sharpening, alias 56) is tried three
    // times, a second apart; the sword still shows.
    VekSim::sim_asset_gate(u"/Game/Assets/Environment/General/Industry/SM_Whetstone.SM_Whetstone", true, 0);
    request_scripted_prop_release(3, 8);
    sweep_scripted_prop_sets();
    EXPECT_TRUE(scripted_prop_sets().empty()) << "a release request ends the set on the next sweep";
    for (int i = 0; i < 8; ++i) {
        update(9, 56, 4.0f, 2);
        f.advance(1000);
    }
    const std::string log = read_text(f.runtime.path / "scripted-animation.log");
    // The index is the prop's place in its set (the whetstone is alias 56's first), not the alias.
    EXPECT_EQ(count_of(log, "stage=scripted-prop-failed player=3 revision=9 index=0 "), 3u) << log;
    EXPECT_EQ(shown_props(f), (std::vector<std::u16string>{u"SM_ItMw_1H_Sword_Old_01@weapon_rSocket"}));
    VekSim::clear_sim_asset_gates();

    // No update for 2 s: the sweep removes the set and its props.
    UObject* hammer = scripted_prop_sets().front().entries[1].component.resolve();
    ASSERT_NE(hammer, nullptr);
    sweep_scripted_prop_sets();
    EXPECT_EQ(scripted_prop_sets().size(), 1u);
    f.advance(2100);
    sweep_scripted_prop_sets();
    EXPECT_TRUE(scripted_prop_sets().empty());
    EXPECT_TRUE(hammer->IsGarbage() || hammer->GetOuterPrivate() != pawn);
    // Nothing for an alias without section timing, or a revision of 0.
    update(0, 49, 3.0f);
    update(9, 1, 3.0f);
    EXPECT_TRUE(scripted_prop_sets().empty());
}

// Skeletal props: one step per update (mesh, single-node mode, montage, then ticking and shown),
// the prop's montage kept at the action's position; the row's socket and roll; a skeletal prop
// without a montage (the training bow) is shown once it ticks.
TEST(ScriptedProps, SkeletalPropsStepIntoSingleNodeAndFollowThePosition) {
    RemoteFixture f("enet");
    scripted_prop_sets().clear();
    UObject* pawn = f.world->pawn();
    UObject* mesh = character_mesh(f);
    // Reading a book sitting (alias 77): the book at "root", roll -90, its montage in step.
    for (int i = 0; i < 4; ++i) update_scripted_props(3, 5, 77, pawn, mesh, 5.0f + static_cast<float>(i), f.runtime.path);
    ASSERT_EQ(scripted_prop_sets().size(), 1u);
    const ScriptedPropEntry& book = scripted_prop_sets().front().entries[0];
    UObject* c = book.component.resolve();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(book.step, 4);
    EXPECT_TRUE(book.shown);
    EXPECT_EQ(E::fields(c).get<UObject*>(u"AttachParent"), mesh);
    EXPECT_EQ(E::fields(c).get<RC::Unreal::FName>(u"AttachSocketName").ToString(), u"root");
    EXPECT_EQ(E::fields(c).get_vector(u"RelativeRotation").Z, -90.0);
    EXPECT_EQ(E::fields(c).get<UObject*>(u"SkinnedAsset")->GetName(), u"SK_Crafting_Book");
    UObject* instance = get_anim_instance(c);
    ASSERT_TRUE(is_single_node_instance(instance));
    EXPECT_EQ(E::fields(instance).get<UObject*>(u"CurrentAsset")->GetName(), u"Book_Sit_ReadBook_Montage");
    EXPECT_FLOAT_EQ(E::fields(instance).get<float>(u"CurrentTime"), 8.0f);
    update_scripted_props(3, 5, 77, pawn, mesh, 9.5f, f.runtime.path);
    EXPECT_FLOAT_EQ(E::fields(instance).get<float>(u"CurrentTime"), 9.5f);

    // Training with the bow (alias 115): the bow in the left hand, no montage of its own.
    for (int i = 0; i < 4; ++i) update_scripted_props(3, 6, 115, pawn, mesh, 2.0f, f.runtime.path);
    const ScriptedPropEntry& bow = scripted_prop_sets().front().entries[4];
    ASSERT_NE(bow.component.resolve(), nullptr);
    EXPECT_TRUE(bow.shown);
    EXPECT_EQ(E::fields(bow.component.resolve()).get<RC::Unreal::FName>(u"AttachSocketName").ToString(), u"hand_socket_l");
    EXPECT_EQ(read_text(f.runtime.path / "scripted-animation.log").find("scripted-prop-failed"), std::string::npos);
    scripted_prop_sets().clear();
}

// Whether the component shows in the game (its visibility and its hidden-in-game flag).
bool visible(UObject* component) { return E::fields(component).get_bool(u"bVisible") && !E::fields(component).get_bool(u"bHiddenInGame"); }

// What the game shows of a prop, not only what the set remembers: a new prop is attached hidden,
// shown at the next update while in its window and hidden outside it.
TEST(ScriptedProps, APropIsAttachedHiddenThenShownOnlyInItsWindow) {
    RemoteFixture f("enet");
    scripted_prop_sets().clear();
    UObject* pawn = f.world->pawn();
    UObject* mesh = character_mesh(f);
    update_scripted_props(3, 7, 49, pawn, mesh, 3.0f, f.runtime.path);
    ASSERT_EQ(scripted_prop_sets().size(), 1u);
    UObject* hammer = scripted_prop_sets().front().entries[0].component.resolve();
    ASSERT_NE(hammer, nullptr);
    EXPECT_EQ(E::fields(hammer).get<UObject*>(u"AttachParent"), mesh);
    EXPECT_FALSE(visible(hammer)) << "attached hidden";
    update_scripted_props(3, 7, 49, pawn, mesh, 3.0f, f.runtime.path);
    EXPECT_TRUE(visible(hammer));
    update_scripted_props(3, 7, 49, pawn, mesh, 17.6f, f.runtime.path);
    EXPECT_FALSE(visible(hammer)) << "past its window";
    update_scripted_props(3, 7, 49, pawn, mesh, 5.0f, f.runtime.path);
    EXPECT_TRUE(visible(hammer));
    scripted_prop_sets().clear();
}

// A step that fails after the component was made takes the component down; the entry is tried
// again a second later, three times in all. Each failing step: a skeletal prop whose montage does
// not load (the broom), a mesh of the wrong kind (the alchemy spoon given as a skeletal mesh), an
// attach the engine refuses (the axe of cutting wood).
TEST(ScriptedProps, AFailedStepTakesItsComponentDownAndWaitsASecond) {
    struct Case {
        const char* name;
        std::uint16_t alias;
        int calls_per_attempt;  // updates until the failing step
    } cases[] = {{"montage", 53, 3}, {"mesh kind", 28, 1}, {"attach", 40, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture f("enet");
        scripted_prop_sets().clear();
        UObject* pawn = f.world->pawn();
        UObject* mesh = character_mesh(f);
        RC::Unreal::UFunction* attach = nullptr;
        if (c.name == std::string("montage")) {
            VekSim::sim_asset_gate(u"/Game/AnimLibrary/Humanoid/Man/Living/Sweep/Broom_Sweep_Montage.Broom_Sweep_Montage", true, 0);
        } else if (c.name == std::string("mesh kind")) {
            // Kept for the rest of the program: no other case here uses the spoon.
            E::register_asset(u"/Game/Assets/Environment/General/Decoration/SM_AlchemySpoon.SM_AlchemySpoon",
                              VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
        } else {
            attach = mesh->GetClassPrivate()->FindFunctionByNameInChain(RC::Unreal::FName(u"K2_AttachToComponent", RC::Unreal::FNAME_Find));
            ASSERT_NE(attach, nullptr);
            attach->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
        }
        // The live mesh components of the character besides its own mesh.
        const auto props_on_pawn = [&] {
            int n = 0;
            RC::Unreal::UObjectGlobals::ForEachUObject([&](UObject* o, RC::Unreal::int32, RC::Unreal::int32) {
                const std::u16string cls = o->GetClassPrivate()->GetName();
                if (o != mesh && o->GetOuterPrivate() == pawn && !o->IsGarbage() &&
                    (cls == u"StaticMeshComponent" || cls == u"SkeletalMeshComponent"))
                    ++n;
                return RC::Unreal::LoopAction::Continue;
            });
            return n;
        };
        const int before = props_on_pawn();
        const auto log = [&] { return read_text(f.runtime.path / "scripted-animation.log"); };
        const float position = c.alias == 53 ? 2.0f : 3.0f;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            for (int i = 0; i < c.calls_per_attempt; ++i) update_scripted_props(3, 9, c.alias, pawn, mesh, position, f.runtime.path);
            EXPECT_EQ(count_of(log(), "stage=scripted-prop-failed player=3 revision=9 index=0 attempt=" + std::to_string(attempt)), 1u) << log();
            EXPECT_EQ(scripted_prop_sets().front().entries[0].component.resolve(), nullptr);
            EXPECT_EQ(props_on_pawn(), before) << "the failed prop's component is taken down";
            // Not again within the second.
            for (int i = 0; i < 5; ++i) {
                f.advance(150);
                update_scripted_props(3, 9, c.alias, pawn, mesh, position, f.runtime.path);
            }
            EXPECT_EQ(count_of(log(), "stage=scripted-prop-failed"), static_cast<std::size_t>(attempt)) << log();
            f.advance(300);
        }
        for (int i = 0; i < 6; ++i) update_scripted_props(3, 9, c.alias, pawn, mesh, position, f.runtime.path);
        EXPECT_EQ(count_of(log(), "stage=scripted-prop-failed"), 3u) << "three attempts in all";
        if (attach != nullptr) attach->SetFailureMode(RC::Unreal::EFunctionFailure::None);
        VekSim::clear_sim_asset_gates();
        scripted_prop_sets().clear();
    }
}

// The props follow the player's mesh: a mesh that is not the owner's own gets none, another mesh
// of the owner replaces the set and its props, and a set whose mesh went is swept at once.
TEST(ScriptedProps, APlayersPropsFollowItsMeshAndGoWithIt) {
    RemoteFixture f("enet");
    scripted_prop_sets().clear();
    UObject* pawn = f.world->pawn();
    UObject* mesh = character_mesh(f);
    UObject* instance = get_anim_instance(mesh);
    update_scripted_props(3, 7, 49, instance, mesh, 3.0f, f.runtime.path);
    EXPECT_TRUE(scripted_prop_sets().empty()) << "the mesh is not the owner's";
    update_scripted_props(3, 7, 49, pawn, mesh, 3.0f, f.runtime.path);
    ASSERT_EQ(scripted_prop_sets().size(), 1u);
    UObject* hammer = scripted_prop_sets().front().entries[0].component.resolve();
    ASSERT_NE(hammer, nullptr);
    UObject* other = add_component_by_class(pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), true, false);
    ASSERT_NE(other, nullptr);
    update_scripted_props(3, 7, 49, pawn, other, 3.0f, f.runtime.path);
    ASSERT_EQ(scripted_prop_sets().size(), 1u);
    EXPECT_EQ(scripted_prop_sets().front().mesh.resolve(), other);
    EXPECT_TRUE(hammer->IsGarbage()) << "the old mesh's props are destroyed";
    UObject* moved = scripted_prop_sets().front().entries[0].component.resolve();
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(E::fields(moved).get<UObject*>(u"AttachParent"), other);
    destroy_component(other);
    sweep_scripted_prop_sets();
    EXPECT_TRUE(scripted_prop_sets().empty()) << "its mesh went";
}

// A prop component that is no longer the owner's (the engine gave it another outer) is forgotten:
// the set neither hides nor uses it and makes a component of its own.
TEST(ScriptedProps, AComponentNoLongerTheOwnersIsLeftAlone) {
    RemoteFixture f("enet");
    scripted_prop_sets().clear();
    UObject* pawn = f.world->pawn();
    UObject* mesh = character_mesh(f);
    update_scripted_props(3, 7, 49, pawn, mesh, 3.0f, f.runtime.path);
    ASSERT_EQ(scripted_prop_sets().size(), 1u);
    // The hammer's reference now resolves to a component of another outer, shown.
    UObject* foreign = RC::Unreal::NewObject<UObject>(mesh, VekSim::find_class(u"/Script/Engine.StaticMeshComponent"));
    ASSERT_TRUE(visible(foreign));
    ScriptedPropEntry& hammer = scripted_prop_sets().front().entries[0];
    ASSERT_TRUE(TrackedPropObject::make(foreign, hammer.component));
    hammer.shown = true;
    update_scripted_props(3, 7, 49, pawn, mesh, 17.6f, f.runtime.path);  // past the hammer's window
    EXPECT_TRUE(visible(foreign)) << "not the set's to hide";
    update_scripted_props(3, 7, 49, pawn, mesh, 3.0f, f.runtime.path);
    UObject* own = scripted_prop_sets().front().entries[0].component.resolve();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, foreign);
    EXPECT_EQ(own->GetOuterPrivate(), pawn);
    EXPECT_FALSE(foreign->IsGarbage());
    scripted_prop_sets().clear();
}

// The local character's montage and section (the sim's montage player).
std::u16string local_montage(RemoteFixture& f) {
    UObject* instance = get_anim_instance(character_mesh(f));
    UObject* montage = E::fields(instance).get<UObject*>(u"SimMontage");
    if (montage == nullptr) return u"-";
    return montage->GetName() + u"@" + E::fields(instance).get<RC::Unreal::FName>(u"SimMontageSection").ToString();
}

TEST(LocalDefeated, EntryLoopStandUpAndTheKnockbackLoopEnd) {
    RemoteFixture f("enet");
    LocalDefeatedState d;
    HitRootMotionOverride hand_off;
    UObject* pawn = f.world->pawn();
    const auto run = [&](int ticks, bool down) {
        for (int i = 0; i < ticks; ++i) {
            f.advance(50);
            play_local_defeated_push(d, hand_off, pawn, down, remote_tick_ms());
            end_local_knockback_loop(d, hand_off, pawn, remote_tick_ms());
        }
    };
    run(40, false);
    ASSERT_TRUE(d.assets_ready);
    EXPECT_TRUE(entry_loaded(d.directional[3])) << "the directional entries follow, one per 150 ms";

    // Down: the entry (1.2 s less 450 ms), then the loop while still down.
    d.stage = kLifeStageEntry;
    d.play_requested = true;
    run(1, true);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_F_In_Montage@Default");
    EXPECT_EQ(d.status, u"local-defeated-entry-active");
    EXPECT_EQ(read_byte_property(get_anim_instance(character_mesh(f)), u"RootMotionMode").value_or(9), 1);
    run(20, true);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01_Montage@Default");
    // The loop stopped by something else is played again by the watchdog.
    E::fields(get_anim_instance(character_mesh(f))).set<UObject*>(u"SimMontage", nullptr);
    run(25, true);
    EXPECT_EQ(d.watchdog_restarts, 1u);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01_Montage@Default");
    // Revived: the stand-up for its 4.8 s, then nothing; the root motion mode is given back.
    d.stage = kLifeStageStandUp;
    d.play_requested = true;
    d.playing = false;
    run(2, false);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Out_Montage@Default");
    run(100, false);
    EXPECT_EQ(d.stage, kLifeStageNone);
    EXPECT_EQ(d.status, u"local-defeated-standup-complete");
    EXPECT_FALSE(d.mode_saved);

    // A knockback: its loop ends at the release time with a jump to "LoopEnd".
    UObject* instance = get_anim_instance(character_mesh(f));
    UObject* knockback = load_object_by_soft_path(
        u"/Game/AnimLibrary/Humanoid/Man/Items/NoWeapon/Hits/Knockback/A_Man_NWpn_Hit_Knockback_F_Montage.A_Man_NWpn_Hit_Knockback_F_Montage");
    float length = 0.0f;
    ASSERT_TRUE(montage_play(instance, knockback, 1.0f, 0.0f, true, length));
    record_local_knockback(d, instance, knockback, remote_tick_ms() + 3200, remote_tick_ms() + 5000);
    run(60, false);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Knockback_F_Montage@Default") << "not before the release time";
    run(10, false);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Knockback_F_Montage@LoopEnd");
    EXPECT_EQ(d.status, u"local-knockback-loop-end");
    EXPECT_EQ(d.knockback.ends, 1u);
    EXPECT_EQ(d.knockback.instance, instance) << "the record stays until 500 ms past the knockback's end";
    run(50, false);
    EXPECT_EQ(d.knockback.instance, nullptr);
    EXPECT_EQ(d.knockback.ends, 1u) << "its counters stay";
    // A knockback whose montage is no longer the one playing ends as owner-changed, without a jump;
    // the knockbacks started are still counted.
    ASSERT_TRUE(montage_play(instance, knockback, 1.0f, 0.0f, true, length));
    record_local_knockback(d, nullptr, knockback, remote_tick_ms(), remote_tick_ms() + 5000);
    run(1, false);
    EXPECT_EQ(d.status, u"local-knockback-owner-changed");
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Knockback_F_Montage@Default");
    EXPECT_EQ(d.knockback.starts, 2u);
    EXPECT_EQ(d.knockback.ends, 1u);
    EXPECT_EQ(d.knockback.failures, 1u);
}

// The defeated entry of each hit direction, with its default length; none past the fourth.
TEST(LocalDefeated, EntryMontagePathsByDirection) {
    struct Case {
        std::uint8_t direction;
        const char16_t* letter;
        std::int32_t default_ms;
    } cases[] = {{0, u"F", 1200}, {1, u"B", 1300}, {2, u"L", 1300}, {3, u"R", 1300}};
    for (const Case& c : cases) {
        const std::u16string name = std::u16string(u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_") + c.letter + u"_In_Montage";
        const DefeatedMontagePath p = defeated_push_in_montage(c.direction);
        EXPECT_EQ(p.path, u"/Game/AnimLibrary/Humanoid/Man/Items/NoWeapon/Hits/Defeated/" + name + u"." + name);
        EXPECT_EQ(p.default_ms, c.default_ms);
    }
    EXPECT_TRUE(defeated_push_in_montage(4).path.empty());
}

// The defeated montages load one per call, at least 150 ms apart; a path that does not give a
// montage is not stored and is tried again only after 1500 ms.
TEST(LocalDefeated, ThePreloadIsPacedAndTakesOnlyMontages) {
    RemoteFixture f("enet");
    // In this game the loop's path gives a plain sequence.
    const std::u16string loop =
        u"/Game/AnimLibrary/Humanoid/Man/Items/NoWeapon/Hits/Defeated/A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01_Montage."
        u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01_Montage";
    E::register_asset(loop, VekSim::find_class(u"/Script/Engine.AnimSequence"));
    LocalDefeatedState d;
    HitRootMotionOverride hand_off;
    UObject* pawn = f.world->pawn();
    const auto call = [&](std::uint64_t ms) {
        f.advance(ms);
        play_local_defeated_push(d, hand_off, pawn, false, remote_tick_ms());
    };
    call(50);
    EXPECT_TRUE(entry_loaded(d.slots[0]));
    EXPECT_EQ(d.last_loaded_slot, 1);
    const std::uint64_t loads = E::asset_load_count();
    call(100);
    EXPECT_EQ(E::asset_load_count(), loads) << "100 ms after the entry";
    call(50);
    EXPECT_GT(E::asset_load_count(), loads) << "150 ms after the entry";
    EXPECT_FALSE(entry_loaded(d.slots[1])) << "a sequence is not a montage";
    EXPECT_EQ(d.status, u"local-life-assets-preload-waiting");
    const std::uint64_t refused = E::asset_load_count();
    call(1450);
    EXPECT_EQ(E::asset_load_count(), refused) << "not again before 1500 ms";
    call(50);
    EXPECT_GT(E::asset_load_count(), refused);
    EXPECT_FALSE(d.assets_ready);
}

// A knockdown that is not a defeat: the entry of the hit's direction at 1.25 times the speed,
// ending 100 ms before its scaled end, then the stand-up, whose end the life freeze reads.
// The local defeat on the simulated character, pushed every 50 ms.
struct DefeatPush {
    RemoteFixture f{"enet"};
    LocalDefeatedState d;
    HitRootMotionOverride hand_off;
    UObject* pawn = f.world->pawn();
    void run(int ticks, bool still_defeated) {
        for (int i = 0; i < ticks; ++i) {
            f.advance(50);
            play_local_defeated_push(d, hand_off, pawn, still_defeated, remote_tick_ms());
        }
    }
};

TEST(LocalDefeated, ATransientKnockdownFallsFromItsDirectionFasterAndStandsUp) {
    DefeatPush w;
    RemoteFixture& f = w.f;
    LocalDefeatedState& d = w.d;
    const auto run = [&](int ticks) { w.run(ticks, false); };
    run(40);
    ASSERT_TRUE(entry_loaded(d.directional[2]));
    UObject* instance = get_anim_instance(character_mesh(f));
    d.stage = kLifeStageEntry;
    d.play_requested = true;
    d.direction = 2;
    d.transient_end_ms = remote_tick_ms() + 10000;
    run(1);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_L_In_Montage@Default");
    EXPECT_FLOAT_EQ(E::fields(instance).get<float>(u"SimMontagePlayRate"), 1.25f);
    EXPECT_EQ(d.status, u"local-transient-knockdown-entry-active");
    EXPECT_NEAR(static_cast<double>(d.stage_end_ms - remote_tick_ms()), 1300.0 / 1.25 - 100.0, 1.0);
    run(20);
    EXPECT_EQ(d.stage, kLifeStageStandUp) << "not down any more: no loop";
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Out_Montage@Default");
    EXPECT_EQ(d.status, u"local-transient-knockdown-standup-active");
    EXPECT_NE(d.standup_end_ms, 0u);
    EXPECT_EQ(d.standup_end_ms, d.stage_end_ms);
}

// The loop is checked every 200 ms: a character whose animation instance was replaced gets the loop
// again on its new instance; a single-node instance is not played on.
TEST(LocalDefeated, TheLoopWatchdogFollowsANewInstanceAndASingleNodeOneIsRefused) {
    DefeatPush w;
    RemoteFixture& f = w.f;
    LocalDefeatedState& d = w.d;
    const auto run = [&](int ticks) { w.run(ticks, true); };
    run(40);
    d.stage = kLifeStageLoop;
    d.play_requested = true;
    run(1);
    ASSERT_EQ(d.status, u"local-defeated-loop-active");
    run(20);  // 1 s after the play: the first check, then one every 200 ms
    const std::uint32_t checks = d.watchdog_checks;
    EXPECT_GE(checks, 1u);
    run(20);
    EXPECT_EQ(d.watchdog_checks - checks, 5u);
    EXPECT_EQ(d.watchdog_restarts, 0u) << "the loop plays on";

    UObject* mesh = character_mesh(f);
    UObject* old_instance = get_anim_instance(mesh);
    UObject* replaced = RC::Unreal::NewObject<UObject>(mesh, old_instance->GetClassPrivate());
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", replaced);
    run(5);
    EXPECT_EQ(d.loop_rebinds, 1u);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01_Montage@Default") << "on the new instance";
    EXPECT_EQ(d.playing_instance, replaced);

    // A single-node instance in its place: refused.
    ASSERT_TRUE(set_animation_mode(mesh, 1));
    ASSERT_TRUE(is_single_node_instance(get_anim_instance(mesh)));
    run(25);  // the next check, 1 s after the play
    EXPECT_EQ(d.status, u"local-life-single-node-refused");
    EXPECT_EQ(d.plays, 2u);
}

// The root motion a knockback switched off is handed to a defeat that follows on the same
// instance: ignored through the defeated loop (the knockback's own restore time passes without a
// write), and the mode from before the knockback given back once the stand-up ends. A knockback
// whose "LoopEnd" jump keeps failing is stopped, and its mode comes back 350 ms later.
TEST(LocalDefeated, AKnockbackHandsItsRootMotionToTheDefeat) {
    RemoteFixture f("enet");
    LocalDefeatedState d;
    HitRootMotionOverride hand_off;
    UObject* pawn = f.world->pawn();
    UObject* instance = get_anim_instance(character_mesh(f));
    const auto mode = [&] { return read_byte_property(instance, u"RootMotionMode").value_or(9); };
    // The capture gives the hit reaction's mode back on its due time, every tick.
    const auto run = [&](int ticks, bool down) {
        for (int i = 0; i < ticks; ++i) {
            f.advance(50);
            play_local_defeated_push(d, hand_off, pawn, down, remote_tick_ms());
            end_local_knockback_loop(d, hand_off, pawn, remote_tick_ms());
            service_hit_root_motion_restore(hand_off, remote_tick_ms());
        }
    };
    run(40, false);
    ASSERT_TRUE(d.assets_ready);
    UObject* knockback = load_object_by_soft_path(
        u"/Game/AnimLibrary/Humanoid/Man/Items/NoWeapon/Hits/Knockback/A_Man_NWpn_Hit_Knockback_F_Montage.A_Man_NWpn_Hit_Knockback_F_Montage");
    const auto knock = [&] {
        ASSERT_EQ(mode(), 0);
        ASSERT_TRUE(suppress_hit_root_motion(hand_off, instance));
        float length = 0.0f;
        ASSERT_TRUE(montage_play(instance, knockback, 1.0f, 0.0f, true, length));
        const std::uint64_t end = remote_tick_ms() + 5000;
        record_local_knockback(d, instance, knockback, end - 1800, end);
        schedule_hit_root_motion_restore(hand_off, instance, end + 150);
        ASSERT_EQ(mode(), 1);
    };
    knock();
    run(2, false);
    // Defeated 100 ms into the knockback, still down 8 s later: long past the knockback's restore.
    d.stage = kLifeStageEntry;
    d.play_requested = true;
    run(1, true);
    EXPECT_FALSE(hand_off.active) << "the defeat took the mode over";
    run(160, true);
    EXPECT_EQ(local_montage(f), u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01_Montage@Default");
    EXPECT_EQ(mode(), 1) << "root motion ignored through the loop";
    EXPECT_EQ(hand_off.restores, 0u);
    // Revived: the stand-up, then the mode from before the knockback.
    d.stage = kLifeStageStandUp;
    d.play_requested = true;
    d.playing = false;
    run(2, false);
    EXPECT_EQ(mode(), 1);
    run(120, false);
    EXPECT_EQ(d.status, u"local-defeated-standup-complete");
    EXPECT_EQ(mode(), 0);
    run(100, false);
    EXPECT_EQ(mode(), 0) << "and it stays";

    // The fallback stop: four failed jumps, then the stop, and the mode 350 ms later.
    auto* jump = instance->GetClassPrivate()->FindFunctionByNameInChain(RC::Unreal::FName(u"Montage_JumpToSection", RC::Unreal::FNAME_Add));
    ASSERT_NE(jump, nullptr);
    const RC::Unreal::FNativeFunction original = jump->GetNativeFunction();
    jump->SetNativeFunction([](UObject*, void*, RC::Unreal::UFunction*) { throw RC::Unreal::FEngineError("jump refused"); });
    knock();
    run(64, false);  // 3.2 s: the release time
    EXPECT_EQ(d.status, u"local-knockback-loop-end-retry");
    const std::uint32_t tries = d.knockback.attempts;
    for (int i = 0; i < 4; ++i) {
        f.advance(10);
        end_local_knockback_loop(d, hand_off, pawn, remote_tick_ms());
    }
    EXPECT_EQ(d.knockback.attempts, tries) << "retried 50 ms apart";
    run(3, false);
    EXPECT_EQ(d.status, u"local-knockback-loop-end-fallback-stop");
    EXPECT_EQ(local_montage(f), u"-") << "stopped";
    jump->SetNativeFunction(original);
    EXPECT_EQ(mode(), 1);
    run(6, false);
    EXPECT_EQ(mode(), 1) << "300 ms after the stop";
    run(2, false);
    EXPECT_EQ(mode(), 0) << "400 ms after the stop";
    EXPECT_EQ(d.knockback.failures, 4u);

    // A knockback whose character got another animation instance ends without a jump, and the
    // hand-off of the old instance's mode is forgotten.
    knock();
    ASSERT_TRUE(hand_off.active);
    UObject* mesh = character_mesh(f);
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", RC::Unreal::NewObject<UObject>(mesh, instance->GetClassPrivate()));
    run(64, false);
    EXPECT_EQ(d.status, u"local-knockback-owner-changed");
    EXPECT_FALSE(hand_off.active);
}

// A load that is not allowed, or of no path, loads nothing; an allowed one loads the asset.
TEST(AnimAssetLoads, LoadIfAllowed) {
    RemoteFixture f("enet");
    const std::u16string path =
        u"/Game/AnimLibrary/Humanoid/Man/Items/NoWeapon/Hits/Knockback/A_Man_NWpn_Hit_Knockback_F_Montage.A_Man_NWpn_Hit_Knockback_F_Montage";
    EXPECT_EQ(load_object_by_soft_path_if_allowed(path, false), nullptr);
    EXPECT_EQ(load_object_by_soft_path_if_allowed(std::u16string_view(), true), nullptr);
    EXPECT_EQ(load_object_by_soft_path_if_allowed(u"", true), nullptr);
    UObject* loaded = load_object_by_soft_path_if_allowed(path, true);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded, load_object_by_soft_path(path));
}

}  // namespace
