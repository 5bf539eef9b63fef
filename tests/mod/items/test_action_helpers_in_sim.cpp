// The attack and dodge montage choices against the simulated local player, the ground trace with
// an actor whose sweep comes to rest where the test says, and the dispatcher's presentation checks.
#include <gtest/gtest.h>

#include <cmath>

#include "mod/items/combat/action_montages.hpp"
#include "mod/items/combat/combat_anim_assets.hpp"
#include "mod/items/remote/ground_trace.hpp"
#include "mod/session/presentation_state.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/session/server_session.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/session/neutral_services.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

constexpr std::u16string_view kMaster2h =
    u"/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Attack/Master/A_01/A_Man_S2H_Ma_A_B01_Montage.A_Man_S2H_Ma_A_B01_Montage";

class ActionMontagesInSim : public ::testing::Test {
protected:
    void SetUp() override {
        World.load_map();
        Anim = E::fields(E::fields(World.pawn()).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance");
        ASSERT_NE(Anim, nullptr);
        Combat = E::fields(Anim).get<UObject*>(u"m_DataModule_Combat");
        if (!E::has_asset(kMaster2h)) {
            E::register_asset(kMaster2h, [](UPackage* package, FName name) {
                UObject* m = NewObject(package, VekSim::find_class(u"/Script/Engine.AnimMontage"), name, RF_Public);
                E::fields(m).set<float>(u"SequenceLength", 3.0f);
                return m;
            });
        }
    }
    void play(std::u16string_view path) { E::fields(Anim).set<UObject*>(u"SimMontage", path.empty() ? nullptr : E::load_asset(path)); }
    AnimAssetRecord attack(std::uint32_t n, std::uint8_t kind) { return resolve_attack_montage(n, kind, Anim, Combat, Caches); }
    static bool named(const AnimAssetRecord& r, std::u16string_view name) { return r.full_name.find(name) != std::u16string::npos; }

    VekSim::SimWorld World{VekSim::WorldOptions{5, 1}};
    UObject* Anim = nullptr;
    UObject* Combat = nullptr;
    AnimAssetEntry OneHanded[4], TwoHanded[4], Default1h;
    DodgeMontageCache Dodges;
    ActionMontageCaches Caches{OneHanded, TwoHanded, &Default1h, &Dodges};
};

// With no attack playing, odd swings load R01 and even ones L01 (the loaded asset's length), kept
// in the shared cache; the next odd swing takes the kept R01 with its default duration.
TEST_F(ActionMontagesInSim, UntrainedSwingsAlternateAndAreKept) {
    const AnimAssetRecord first = attack(1, 1);
    ASSERT_NE(first.montage, nullptr);
    EXPECT_TRUE(named(first, u"A_Man_S1H_Un_A_R01_Montage")) << std::string(first.full_name.begin(), first.full_name.end());
    EXPECT_EQ(first.montage_id, hash_object_path_id(first.full_name));
    EXPECT_EQ(OneHanded[0].object, first.montage);
    EXPECT_EQ(Default1h.object, first.montage) << "the one-handed R01 is the default attack";
    const AnimAssetRecord second = attack(2, 1);
    EXPECT_TRUE(named(second, u"A_Man_S1H_Un_A_L01_Montage"));
    EXPECT_EQ(OneHanded[1].object, second.montage);
    const AnimAssetRecord third = attack(3, 1);
    EXPECT_EQ(third.montage, first.montage);
    EXPECT_EQ(third.duration_ms, 2456u);
    EXPECT_EQ(attack(4, 1).duration_ms, 2539u);
    // Two-handed swings use their own table and defaults.
    const AnimAssetRecord two = attack(1, 4);
    EXPECT_TRUE(named(two, u"A_Man_S2H_Un_A_R01_Montage"));
    EXPECT_EQ(TwoHanded[0].object, two.montage);
    EXPECT_EQ(attack(3, 4).duration_ms, 2867u);
    // Without caches every swing loads.
    const AnimAssetRecord loose = resolve_attack_montage(2, 1, Anim, Combat, ActionMontageCaches{});
    EXPECT_TRUE(named(loose, u"A_Man_S1H_Un_A_L01_Montage"));
}

// The game's own attack is reported when the catalogue knows it for the weapon's hand count;
// a catalogued two-handed attack with a one-handed weapon drawn falls through to the untrained one.
TEST_F(ActionMontagesInSim, TheGamesAttackCountsOnlyForItsHandCount) {
    play(u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_01/A_Man_S1H_Ma_A_B01_Montage.A_Man_S1H_Ma_A_B01_Montage");
    const AnimAssetRecord master = attack(2, 1);
    EXPECT_TRUE(named(master, u"A_Man_S1H_Ma_A_B01_Montage"));
    EXPECT_EQ(master.montage_id, 0x6bf76424u);
    EXPECT_NEAR(master.duration_ms, 2800.0, 1.0) << "the montage's length";
    EXPECT_EQ(OneHanded[1].object, nullptr) << "a catalogued attack is not kept";

    play(kMaster2h);
    EXPECT_TRUE(named(attack(1, 2), u"A_Man_S2H_Ma_A_B01_Montage"));
    const AnimAssetRecord other_hand = attack(1, 1);
    EXPECT_TRUE(named(other_hand, u"A_Man_S1H_Un_A_R01_Montage"));
    EXPECT_NE(other_hand.montage_id, 0u);
    // Bows and spells report whatever the game plays.
    EXPECT_TRUE(named(attack(1, 7), u"A_Man_S2H_Ma_A_B01_Montage"));
    play({});
    EXPECT_EQ(attack(1, 9).montage, nullptr);
}

// The game's current attack montage: only a montage counts (a plain sequence playing is none), its
// length at most 10 s; with nothing playing, the montage of the combat module's current attack.
TEST_F(ActionMontagesInSim, TheGamesCurrentAttackMontage) {
    UClass* montage_class = VekSim::find_class(u"/Script/Engine.AnimMontage");
    const auto asset = [](std::u16string_view path, UClass* cls, float length) {
        E::register_asset(path, [cls, length](UPackage* package, FName name) {
            UObject* m = NewObject(package, cls, name, RF_Public);
            E::fields(m).set<float>(u"SequenceLength", length);
            return m;
        });
        return E::load_asset(path);
    };
    UObject* long_montage = asset(u"/Game/Test/A_Long_Attack_Montage.A_Long_Attack_Montage", montage_class, 30.0f);
    E::fields(Anim).set<UObject*>(u"SimMontage", long_montage);
    const AttackMontageInfo capped = read_current_attack_montage(Anim, Combat);
    EXPECT_EQ(capped.montage, long_montage);
    EXPECT_EQ(capped.duration_ms, 10000u);
    E::fields(Anim).set<UObject*>(u"SimMontage", asset(u"/Game/Test/A_Plain_Sequence.A_Plain_Sequence",
                                                         VekSim::find_class(u"/Script/Engine.AnimSequence"), 2.0f));
    EXPECT_EQ(read_current_attack_montage(Anim, Combat).montage, nullptr) << "a sequence is no montage";

    // Nothing playing: the combat module's current attack (here the module answers for it too).
    UObject* module_attack = asset(u"/Game/Test/A_Module_Attack_Montage.A_Module_Attack_Montage", montage_class, 2.0f);
    UClass* module_class = Combat->GetClassPrivate();
    E::FunctionBuilder(module_class, u"GetCurrentAttack")
        .ret(E::Prop::Object(u"", VekSim::find_class(u"/Script/CoreUObject.Object")))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", self); })
        .finish();
    E::FunctionBuilder(module_class, u"GetAttackMontage")
        .ret(E::Prop::Object(u"", montage_class))
        .body([module_attack](UObject*, E::Parms& p) { p.set<UObject*>(u"ReturnValue", module_attack); })
        .finish();
    play({});
    const AttackMontageInfo from_module = read_current_attack_montage(Anim, Combat);
    EXPECT_EQ(from_module.montage, module_attack);
    EXPECT_EQ(from_module.duration_ms, 2000u);
}

TEST_F(ActionMontagesInSim, FistsAndDodges) {
    const AnimAssetRecord fists = attack(1, 0);
    EXPECT_EQ(fists.montage, nullptr);
    EXPECT_EQ(fists.montage_id, hash_object_path_id(kFistAttackMontagePath));
    EXPECT_EQ(fists.duration_ms, 2867u);
    EXPECT_EQ(fists.full_name, kFistAttackMontagePath);

    // No dodge montage for a bow (an empty record), the hand's untrained dodge for melee kinds.
    const AnimAssetRecord bow = resolve_dodge_montage(7, Caches);
    EXPECT_EQ(bow.montage, nullptr);
    EXPECT_EQ(bow.montage_id, 0u);
    EXPECT_EQ(bow.duration_ms, 900u);
    EXPECT_TRUE(bow.full_name.empty());
    const AnimAssetRecord one = resolve_dodge_montage(3, Caches);
    EXPECT_TRUE(named(one, u"A_Man_S1H_Un_Dodge_RH_B"));
    EXPECT_EQ(Dodges.entries[0].object, one.montage);
    const AnimAssetRecord again = resolve_dodge_montage(1, Caches);
    EXPECT_EQ(again.montage, one.montage);
    EXPECT_EQ(again.duration_ms, 1167u);
    EXPECT_TRUE(named(resolve_dodge_montage(6, Caches), u"A_Man_S2H_Un_Dodge_RH_B"));
    EXPECT_NE(Dodges.entries[1].object, nullptr);
}

// An actor whose swept move down comes to rest on a ground at `RestZ` when the ground lies between
// where it starts and where it is sent and its collision is on (else it goes all the way).
double RestZ = -1e9;
UClass* sweeping_actor_class() {
    if (UObject* made = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Script/VekTest.SweepingActor"))
        return static_cast<UClass*>(made);
    UClass* actor = VekSim::find_class(u"/Script/Engine.Actor");
    UClass* cls = E::ClassBuilder(u"/Script/VekTest.SweepingActor", actor)
                      .construct([](UObject* self) {
                          UObject* root = VekSim::create_component(self, VekSim::find_class(u"/Script/Engine.SceneComponent"), u"Root");
                          E::fields(self).set<UObject*>(u"RootComponent", root);
                      })
                      .finish();
    E::FunctionBuilder(cls, u"K2_SetActorLocation")
        .param(E::Prop::Struct(u"NewLocation", E::vector_struct()))
        .param(E::Prop::Bool(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", VekSim::find_struct(u"/Script/Engine.HitResult")))
        .param(E::Prop::Bool(u"bTeleport"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            E::FVector at = p.get_vector(u"NewLocation");
            UObject* root = VekSim::root_component(self);
            const double from = E::fields(root).get_vector(u"RelativeLocation").Z;
            if (p.get_bool(u"bSweep") && E::fields(self).get_bool(u"bActorEnableCollision") && from >= RestZ) at.Z = std::max(at.Z, RestZ);
            E::fields(root).set_vector(u"RelativeLocation", at);
            p.set_bool(u"ReturnValue", true);
        })
        .finish();
    return cls;
}

TEST(GroundTrace, RestsOnTheGroundBelowNotOnThePawnOrFarAbove) {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    world.load_map();
    AActor* probe = world.spawn_actor(sweeping_actor_class(), {0, 0, 0}, {});
    ASSERT_NE(probe, nullptr);
    AActor* pawn = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {1000, 1000, 100}, {});
    const double half = 90, radius = 40;
    struct Case {
        const char* what;
        double x, y, z, rest;
        bool found;
    } cases[] = {
        {"ground below", 0, 0, 200, 150, true},
        {"100 above the point", 0, 0, 200, 300, true},
        {"120 above the point", 0, 0, 200, 320, false},
        {"nothing hit", 0, 0, 200, -1e9, false},
        // The pawn's top at 100 + 90 + half height: a probe just over it lands on it.
        {"on the local pawn", 1000, 1000, 200, 100 + 90 + half, false},
        {"200 away from the pawn", 1200, 1000, 200, 100 + 90 + half, true},
        {"beside the pawn within radius + 54", 1090, 1000, 200, 100 + 90 + half, false},
    };
    for (const Case& c : cases) {
        RestZ = c.rest;
        E::fields(probe).set_bool(u"bActorEnableCollision", false);  // the trace switches it on
        const auto g = trace_ground_height(probe, c.x, c.y, c.z, radius, half, pawn);
        EXPECT_EQ(g.has_value(), c.found) << c.what;
        if (g && c.found) {
            EXPECT_DOUBLE_EQ(*g, c.rest) << c.what;
        }
        EXPECT_TRUE(E::fields(probe).get_bool(u"bActorEnableCollision")) << c.what;
    }
    RestZ = 150;
    EXPECT_FALSE(trace_ground_height(probe, 0, 0, std::nan(""), radius, half, pawn));
    EXPECT_FALSE(trace_ground_height(probe, 0, 0, 200, 0, half, pawn));
    EXPECT_FALSE(trace_ground_height(nullptr, 0, 0, 200, radius, half, pawn));
    EXPECT_TRUE(trace_ground_height(probe, 0, 0, 200, radius, half, nullptr));
}

// A registry record counts as incomplete until its label record has the id, the name and the
// label; the local player and departed players never do.
TEST(PresentationChecks, IncompleteUntilEveryKnownPlayerHasItsLabel) {
    VekTest::NeutralSessionServices services;
    ServerSession session{services};
    session.player_id = 1;
    EXPECT_FALSE(has_incomplete_remote_presentation(session)) << "no players";
    ASSERT_NE(session.registry.find_or_create_player_state(7), nullptr);
    EXPECT_TRUE(has_incomplete_remote_presentation(session)) << "no label record";
    PlayerLifecycleRecord& label = session.player_lifecycle[7];
    label.player_id = 7;
    for (int step = 0; step < 3; ++step) {
        EXPECT_TRUE(has_incomplete_remote_presentation(session)) << step;
        (step == 0 ? label.active : step == 1 ? label.name_valid : label.label_known) = true;
    }
    EXPECT_FALSE(has_incomplete_remote_presentation(session));
    ASSERT_NE(session.registry.find_or_create_player_state(9), nullptr);
    EXPECT_TRUE(has_incomplete_remote_presentation(session));
    session.departed_player_ids.insert(9, 0);
    EXPECT_FALSE(has_incomplete_remote_presentation(session)) << "a departed player";
    ASSERT_NE(session.registry.find_or_create_player_state(0x80000001u), nullptr);
    EXPECT_FALSE(has_incomplete_remote_presentation(session)) << "ids that are not positive";
    ASSERT_NE(session.registry.find_or_create_player_state(1), nullptr);
    EXPECT_FALSE(has_incomplete_remote_presentation(session)) << "the local player's own record";
}

TEST(PresentationChecks, StatusCode) {
    struct Case {
        std::uint32_t before;
        TelemetryStatusInputs in;
        std::uint32_t after;
    } cases[] = {
        {0, {30, false, false, false}, 0}, {0, {31, false, false, false}, 1}, {2, {31, false, false, false}, 2},
        {1, {40, true, false, false}, 3},  {0, {5, true, false, true}, 4},    {3, {40, false, true, false}, 4},
        {4, {99, false, false, false}, 4},
    };
    for (const Case& c : cases) {
        std::uint32_t code = c.before;
        update_telemetry_status_code(code, c.in);
        EXPECT_EQ(code, c.after) << c.before << " at tick " << c.in.tick;
    }
}

}  // namespace
