// The simulated world: the local player chain, actor life cycle with hooks, the driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "sim/content/content.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"
#include "sim/world_dump.hpp"
#include "sim/world_view.hpp"

using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

namespace {

// Reads the chain through reflected fields and compares object pointers, so a link to a different
// object of the same class fails. The controller and the local player are checked in both
// directions, since each holds its own pointer to the other and one can be set without the other.
TEST(SimWorld, BuildsTheLocalPlayerChain) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    UObject* pawn = world.pawn();
    ASSERT_NE(pawn, nullptr);
    EXPECT_EQ(pawn->GetClassPrivate()->GetPathName(), u"/Script/Vek.ThalozPlayerCharacter");
    EXPECT_TRUE(pawn->IsA(VekSim::find_class(u"/Script/Engine.Pawn")));
    EXPECT_EQ(pawn->GetFullName(), u"ThalozPlayerCharacter /Game/Maps/SimMap.SimMap:PersistentLevel.ThalozPlayerCharacter_0");
    EXPECT_EQ(pawn->GetWorld(), world.world());
    UObject* controller = E::fields(pawn).get<UObject*>(u"Controller");
    EXPECT_EQ(controller, world.player_controller());
    EXPECT_EQ(E::fields(controller).get<UObject*>(u"Player"), world.local_player());
    EXPECT_EQ(E::fields(world.local_player()).get<UObject*>(u"PlayerController"), controller);
    UObject* mesh = E::fields(pawn).get<UObject*>(u"Mesh");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetName(), u"CharacterMesh0");
    EXPECT_EQ(mesh->GetOuter(), pawn);
    auto result = E::call_function(pawn, u"IsLocallyControlled");
    EXPECT_TRUE(result.parms().get_bool(u"ReturnValue"));

    E::collect_garbage();  // everything in the world is reachable
    EXPECT_EQ(E::fields(pawn).get<UObject*>(u"Mesh"), mesh);
    EXPECT_FALSE(pawn->HasAnyFlags(RF_BeginDestroyed));
}

// The end-play callback records names while two actors are destroyed, one spawned through the
// simulation's own call and one through the engine's SpawnActor. Both ways must give a full actor:
// in the world, ended with the reason Destroyed, and gone from the actor list afterwards.
TEST(SimWorld, DestroyedActorsEndPlayAndAreCollected) {
    VekSim::SimWorld world(VekSim::WorldOptions{4, 27});
    world.load_map();
    std::vector<std::u16string> ended;
    Hook::RegisterEndPlayPreCallback([&](AActor* a, EEndPlayReason r) {
        EXPECT_EQ(r, EEndPlayReason::Destroyed);
        ended.push_back(a->GetName());
    });
    Hook::HookEndPlay();
    AActor* extra = world.spawn_actor(VekSim::find_class(u"/Script/Vek.ThalozCharacter"), {10, 20, 30}, {}, u"Npc");
    auto location = E::call_function(extra, u"K2_GetActorLocation").parms().get_vector(u"ReturnValue");
    EXPECT_EQ(location.Y, 20);
    EXPECT_TRUE(E::fields(extra).get_bool(u"bActorHasBegunPlay"));
    auto* host_world = static_cast<UWorld*>(world.world());
    FVector at{1, 2, 3};
    AActor* spawned = host_world->SpawnActor(VekSim::find_class(u"/Script/Engine.Actor"), &at, nullptr);
    ASSERT_NE(spawned, nullptr);
    EXPECT_EQ(spawned->GetWorld(), world.world());
    // A local player class is not an actor class, so SpawnActor must refuse it with null. The
    // refused spawn must also leave nothing behind, which the actor count at the end would show.
    EXPECT_EQ(host_world->SpawnActor(VekSim::find_class(u"/Script/Engine.LocalPlayer"), &at, nullptr), nullptr);
    world.destroy_actor(spawned);
    world.destroy_actor(extra);
    // The names come in order of destruction, not of spawning. The actor spawned without a name
    // got its class name and a number, Actor_0, while Npc kept the name it was given.
    EXPECT_EQ(ended, (std::vector<std::u16string>{u"Actor_0", u"Npc"}));
    E::collect_garbage();
    EXPECT_TRUE(extra->HasAnyFlags(RF_FinishDestroyed));
    // Both spawned actors have left the list again, so the three that remain are those the world
    // had before the first spawn.
    EXPECT_EQ(world.actors().size(), 3u);
}

// The asset table outlives a boot: a prop mesh loaded after the engine booted again is an object
// of that boot's mesh class, not of the class the first boot registered it with.
TEST(SimWorld, PropMeshesLoadWithTheClassesOfTheCurrentBoot) {
    const std::pair<const char16_t*, const char16_t*> assets[] = {
        {u"/Game/Assets/Environment/General/Industry/SM_Hammer_Forge.SM_Hammer_Forge", u"/Script/Engine.StaticMesh"},
        {u"/Game/Assets/Environment/General/Furniture/SK_Crafting_Book.SK_Crafting_Book", u"/Script/Engine.SkeletalMesh"}};
    for (int boot = 0; boot < 2; ++boot) {
        // The world lives inside the loop body, so the first one is destroyed before the second
        // boots. Declared outside the loop, it would give both passes the same classes and the
        // test would prove nothing.
        VekSim::SimWorld world(VekSim::WorldOptions{});
        world.load_map();
        for (const auto& [path, cls] : assets) {
            UObject* asset = E::load_asset(path);
            ASSERT_NE(asset, nullptr) << "boot " << boot;
            // Classes are compared by pointer, with the class looked up in the current boot. A
            // comparison of names would pass for a class left from the first boot too, since both
            // have the same path.
            EXPECT_EQ(asset->GetClassPrivate(), VekSim::find_class(cls)) << "boot " << boot;
        }
    }
}

// Frame callbacks belong to the simulation and run on each tick, while engine tick callbacks wait
// for their hook. The first tick therefore adds only "frame 1"; the second, with the hook on, adds
// "frame 2" and then "tick pre".
TEST(SimWorld, FrameCallbacksRunBeforeTheEngineTickEvenWithoutHooks) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    std::vector<std::string> order;
    VekSim::on_frame([&](uint64 frame) { order.push_back("frame " + std::to_string(frame)); });
    // Registering the callback is not enough to have it run: it is already in place at the first
    // tick and must stay silent there, until HookEngineTick is called.
    Hook::RegisterEngineTickPreCallback([&](UEngine*, float) { order.push_back("tick pre"); });
    world.tick(0.1f);
    Hook::HookEngineTick();
    world.tick(0.1f);
    EXPECT_EQ(order, (std::vector<std::string>{"frame 1", "frame 2", "tick pre"}));
}

// The frame step works on the instances asked to update: an update ends after its frames with the
// mesh on the bound component's parent; in the keeps-changing mode every instance updated once
// gets a new mesh each frame; an instance never updated, or one collected, is left alone.
TEST(SimWorld, CustomizableUpdatesRunForTheInstancesAskedOnly) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    UObject* transient = E::find_or_create_package(u"/Engine/Transient");
    UClass* instance_class = VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance");
    // Nothing else refers to these instances, and an outer does not keep its inner objects alive,
    // so the root set is what carries them through the collection below.
    auto new_instance = [&] {
        UObject* instance = NewObject(transient, instance_class);
        instance->GetObjectItem()->SetRootSet();
        return instance;
    };
    UObject* asked = new_instance();
    UObject* idle = new_instance();
    UObject* dropped = new_instance();
    UObject* mesh = NewObject(world.pawn(), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    UObject* bound = NewObject(world.pawn(), VekSim::find_class(u"/Script/CustomizableObject.CustomizableSkeletalComponent"));
    // These two fields form the path of an update's result: from the instance to the component
    // bound to it, and from there to the parent mesh, whose SkinnedAsset is checked once the
    // update ends.
    E::fields(bound).set<UObject*>(u"CustomizableObjectInstance", asked);
    E::fields(bound).set<UObject*>(u"AttachParent", mesh);
    mesh->GetObjectItem()->SetRootSet();
    bound->GetObjectItem()->SetRootSet();
    auto update = [](UObject* instance) { E::call_function(instance, u"UpdateSkeletalMeshAsync"); };
    auto generated = [](UObject* instance) { return E::fields(instance).get<UObject*>(u"GeneratedMesh"); };
    update(asked);
    update(asked);  // asked twice: one update
    update(dropped);
    // The update of this instance is already pending when it loses its root, so the collection
    // takes it in the middle of the wait. The ticks that follow must pass over it, and the test
    // does not touch the pointer again.
    dropped->GetObjectItem()->UnsetRootSet();
    E::collect_garbage();
    // Stops one frame short, so the instance must still be updating; the single tick after the
    // check has to finish the update. Together the two checks pin the length to exactly
    // kMutableUpdateFrames ticks.
    for (int i = 0; i < VekSim::kMutableUpdateFrames - 1; ++i) world.tick(1.0f / 60.0f);
    EXPECT_TRUE(E::fields(asked).get_bool(u"bUpdating"));
    world.tick(1.0f / 60.0f);
    // This has to be an ASSERT: with no generated mesh, the comparison with SkinnedAsset below
    // could pass as null equal to null.
    ASSERT_NE(generated(asked), nullptr);
    EXPECT_FALSE(E::fields(asked).get_bool(u"bUpdating"));
    EXPECT_EQ(E::fields(mesh).get<UObject*>(u"SkinnedAsset"), generated(asked));
    EXPECT_EQ(generated(idle), nullptr);

    // The mode is set by a free function and not on this world, so it is put back to Normal before
    // the test ends. That return is also tested: one more tick must leave the last mesh in place.
    VekSim::set_mutable_mode(VekSim::MutableMode::MeshKeepsChanging);
    UObject* first = generated(asked);
    world.tick(1.0f / 60.0f);
    // One tick is enough for a new mesh in this mode. No collection runs between the two reads, so
    // the new mesh cannot have been given the address of the old one.
    EXPECT_NE(generated(asked), first);
    EXPECT_EQ(generated(idle), nullptr);
    VekSim::set_mutable_mode(VekSim::MutableMode::Normal);
    UObject* settled = generated(asked);
    world.tick(1.0f / 60.0f);
    EXPECT_EQ(generated(asked), settled);
}

// The animation update finds each instance class's own event (kept per class): each of more anim
// classes than the kept table has slots runs its own event, not one kept for another class; a
// class without the event runs nothing; a block holding a string is built and destroyed around the
// call. A second world of the process (a new boot, new classes) updates its meshes as the first did.
TEST(SimWorld, AnimationUpdateRunsTheEventOfEachInstanceClass) {
    using Ran = std::vector<std::pair<std::u16string, float>>;
    for (int boot = 0; boot < 2; ++boot) {
        VekSim::SimWorld world(VekSim::WorldOptions{});
        world.load_map();
        UObject* mesh = VekSim::create_component(world.pawn(), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"Extra");
        Ran ran;
        UPackage* package = E::find_or_create_package(u"/Script/SimTest");
        UClass* game_anim = VekSim::find_class(u"/Script/Engine.AnimInstance");
        std::vector<std::pair<UClass*, std::u16string>> classes;
        for (int n = 0; n < 40; ++n) {
            std::u16string tag = u"Anim";
            // The digits are ASCII, so widening each char gives the right UTF-16 unit. The classes
            // are named Anim0 to Anim39.
            for (char c : std::to_string(n)) tag.push_back(static_cast<char16_t>(c));
            UClass* cls = E::ClassBuilder(u"/Script/SimTest." + tag, game_anim).finish();
            // The body outlives this pass of the loop, so it takes the tag by copy, while the
            // record is shared by reference. The tag tells which class's event really ran, which
            // the delta alone could not.
            E::FunctionBuilder(cls, u"BlueprintUpdateAnimation")
                .param(E::Prop::Float(u"DeltaTimeX"))
                .body([&ran, tag](UObject*, E::Parms& p) { ran.emplace_back(tag, p.get<float>(u"DeltaTimeX")); })
                .finish();
            classes.emplace_back(cls, tag);
        }
        UClass* plain = E::ClassBuilder(u"/Script/SimTest.PlainAnim", game_anim).finish();
        // The body's text is freed with the block; a block left undestroyed leaks it.
        UClass* texted = E::ClassBuilder(u"/Script/SimTest.TextedAnim", game_anim).finish();
        // The string comes before the float here, so DeltaTimeX is not at the start of the
        // parameter block as it is in the Anim classes. The caller must place the delta by this
        // function's own layout.
        E::FunctionBuilder(texted, u"BlueprintUpdateAnimation")
            .param(E::Prop::Str(u"Note"))
            .param(E::Prop::Float(u"DeltaTimeX"))
            .body([&ran](UObject*, E::Parms& p) {
                // The second tick of this class would find the first tick's note here if the block
                // were kept and used again without being built anew.
                EXPECT_EQ(p.get_string(u"Note"), u"") << "a block starts empty";
                p.ref<FString>(u"Note") = FString(u"a note long enough to live on the heap, not in the string itself");
                ran.emplace_back(u"texted", p.get<float>(u"DeltaTimeX"));
            })
            .finish();
        // Puts a new instance of the class on the extra mesh, ticks once and returns a copy of
        // what ran. Clearing first means the result covers that tick alone, so an expected list of
        // one entry also rules out a second run or another class's event.
        const auto tick_with = [&](UClass* cls, float delta) {
            E::fields(mesh).set<UObject*>(u"AnimScriptInstance", NewObject<UObject>(package, cls));
            ran.clear();
            world.tick(delta);
            return ran;
        };
        // The second round comes back to each class after the 39 others have run, when a table
        // with fewer slots than that cannot still hold them all. The deltas used are exact binary
        // fractions, so comparing floats with == is sound.
        for (int round = 0; round < 2; ++round)
            for (const auto& [cls, tag] : classes) EXPECT_EQ(tick_with(cls, 0.25f), (Ran{{tag, 0.25f}})) << "boot " << boot;
        EXPECT_TRUE(tick_with(plain, 0.25f).empty()) << "boot " << boot;
        EXPECT_EQ(tick_with(texted, 0.5f), (Ran{{u"texted", 0.5f}})) << "boot " << boot;
        EXPECT_EQ(tick_with(texted, 0.125f), (Ran{{u"texted", 0.125f}})) << "boot " << boot;
        // Goes back to the first class after one without the event and one with a different
        // parameter layout, so nothing kept for those two may be used for it.
        EXPECT_EQ(tick_with(classes[0].first, 0.75f), (Ran{{classes[0].second, 0.75f}})) << "boot " << boot;
    }
}

// The update follows each actor's component list as it is at the tick: a mesh added after a tick,
// a mesh put in another's place (the list as long as before) and a mesh added with a new actor at
// the place of one destroyed are updated from their first tick; a mesh taken off the list or
// marked as garbage is not; a mesh's new instance is the one updated.
TEST(SimWorld, AnimationUpdateFollowsTheComponentLists) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    UPackage* package = E::find_or_create_package(u"/Script/SimTest");
    UClass* cls = E::ClassBuilder(u"/Script/SimTest.CountedAnim", VekSim::find_class(u"/Script/Engine.AnimInstance")).finish();
    std::vector<UObject*> ran;
    E::FunctionBuilder(cls, u"BlueprintUpdateAnimation")
        .param(E::Prop::Float(u"DeltaTimeX"))
        .body([&ran](UObject* self, E::Parms&) { ran.push_back(self); })
        .finish();
    UClass* skeletal = VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent");
    UClass* scene = VekSim::find_class(u"/Script/Engine.SceneComponent");
    const auto animated_mesh = [&](UObject* actor, std::u16string_view name) {
        UObject* mesh = VekSim::create_component(actor, skeletal, name);
        UObject* instance = NewObject<UObject>(package, cls);
        E::fields(mesh).set<UObject*>(u"AnimScriptInstance", instance);
        return std::pair{mesh, instance};
    };
    // Counts the runs of one instance in a single fresh tick. Expecting 1 therefore means exactly
    // once, so a mesh that was visited twice would fail as well as one that was missed.
    const auto updated = [&](UObject* instance) {
        ran.clear();
        world.tick(1.0f / 60.0f);
        return std::count(ran.begin(), ran.end(), instance);
    };
    AActor* pawn = world.pawn();
    // A reference to the pawn's own array, not a copy: the edits below change the list that the
    // world reads at its next tick, and Num() follows the components created later.
    auto& list = E::fields(pawn).ref<FScriptArray>(u"InstanceComponents");
    VekSim::create_component(pawn, scene, u"Plain");
    // This tick runs while the list holds no CountedAnim mesh, so anything the world remembers
    // from it is out of date once the next mesh is added.
    world.tick(1.0f / 60.0f);
    auto [added, added_instance] = animated_mesh(pawn, u"Added");
    EXPECT_EQ(updated(added_instance), 1) << "a mesh added after a tick";
    const int32 at = list.Num() - 1;
    // The script array has no element type, so the size of an element must be passed along. Only
    // the list entry goes; the mesh and its instance still exist, and the update must stop all the
    // same.
    list.Remove(at, 1, sizeof(UObject*));
    EXPECT_EQ(updated(added_instance), 0) << "a mesh taken off the end of the list";
    auto [swapped, swapped_instance] = animated_mesh(pawn, u"Swapped");
    // Confirms that the new mesh took the index just freed. The writes to the raw slot below
    // depend on it, as they would otherwise replace some other component or land outside the list.
    ASSERT_EQ(list.Num() - 1, at);
    EXPECT_EQ(updated(swapped_instance), 1);
    // Overwrites the slot without changing the length, so a check of Num() alone would not notice
    // that a different mesh is there now.
    static_cast<UObject**>(list.GetData())[at] = added;
    EXPECT_EQ(updated(added_instance), 1) << "a mesh in another's place";
    EXPECT_EQ(updated(swapped_instance), 0);
    static_cast<UObject**>(list.GetData())[at] = swapped;
    UObject* next_instance = NewObject<UObject>(package, cls);
    E::fields(swapped).set<UObject*>(u"AnimScriptInstance", next_instance);
    EXPECT_EQ(updated(next_instance), 1) << "a mesh's new instance";
    // The mesh keeps its slot and its instance and gets nothing but the garbage mark, so that mark
    // alone has to stop the update.
    swapped->MarkAsGarbage();
    EXPECT_EQ(updated(next_instance), 0) << "a mesh marked as garbage";

    AActor* first = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"First", true);
    auto [first_mesh, first_instance] = animated_mesh(first, u"Body");
    EXPECT_EQ(updated(first_instance), 1);
    world.destroy_actor(first);
    // No tick runs between the destruction and this spawn, so the next tick finds as many actors
    // as the last one did. A new actor must be recognised by more than the count.
    AActor* second = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Actor"), {}, {}, u"Second", true);
    auto [second_mesh, second_instance] = animated_mesh(second, u"Body");
    EXPECT_EQ(updated(second_instance), 1) << "a new actor's mesh at a destroyed one's place";
    EXPECT_EQ(updated(first_instance), 0);
}

// Commands are separated by line ends or semicolons, each starting with its frame number, and a
// line starting with # is skipped. Movement goes on until something changes it: 60 cm/s at 0.5 s a
// tick is 30 cm a frame.
TEST(SimDriver, MovesThePawnAndRejectsBadLines) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    auto driver = VekSim::Driver::parse("# walk\n1 move 60 0 0\n2 yaw 90 ; 3 teleport 5 6 7\n4 quit\n");
    bool running = true;
    // The limit of 10 only matters if quit fails to stop the loop. At frame 4 apply returns false,
    // but the tick in the same pass still runs, so the world ends at frame 4 with that frame's
    // movement included.
    for (uint64 frame = 1; running && frame < 10; ++frame) {
        running = driver.apply(world, frame);
        world.tick(0.5f);
    }
    EXPECT_EQ(world.frame(), 4u);
    UObject* root = VekSim::root_component(world.pawn());
    auto at = E::fields(root).get_vector(u"RelativeLocation");
    EXPECT_EQ(at.X, 65);  // teleported to 5 at frame 3, then frames 3 and 4 at 60 cm/s
    // A rotator holds pitch, yaw and roll in that order, so read as a vector its Y is the yaw. The
    // turn at frame 2 did not bend the path: the movement went on along world X.
    EXPECT_EQ(E::fields(root).get_vector(u"RelativeRotation").Y, 90);
    // One fault each: no frame number, a missing value, an unknown command, an extra value, a word
    // for a number, then dump and await with the wrong number of arguments. All must fail while
    // parsing, before any world is involved.
    for (const char* bad : {"x move 1 2 3", "1 move 1 2", "1 fly", "1 stop 3", "1 yaw east", "1 dump", "1 dump a b", "1 await"}) {
        EXPECT_THROW(VekSim::Driver::parse(bad), std::invalid_argument) << bad;
    }
}

TEST(SimDriver, AwaitHoldsTheRestOfTheScriptUntilItsFileExists) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    // The process id keeps test runs at the same time from seeing each other's file, and the
    // removal clears one left behind by an earlier run that had the same id.
    const std::filesystem::path go = std::filesystem::temp_directory_path() / ("vek-await-" + std::to_string(::getpid()));
    std::filesystem::remove(go);
    auto driver = VekSim::Driver::parse("1 yaw 10; 2 await " + go.string() + "; 3 yaw 20; 5 yaw 30");
    UObject* root = VekSim::root_component(world.pawn());
    // Only the driver is stepped here and the world never ticks, so the frame numbers passed in
    // are the script's whole clock and a yaw must show as soon as apply returns.
    const auto yaw_after = [&](uint64 frame) {
        driver.apply(world, frame);
        return E::fields(root).get_vector(u"RelativeRotation").Y;
    };
    // Frames 3 and 5, where the script has its later yaws, go by in this loop. They must be held
    // back and not dropped, since the file does not exist yet.
    for (uint64 frame = 1; frame <= 6; ++frame) EXPECT_EQ(yaw_after(frame), 10) << frame;
    // The temporary stream closes at the end of this statement, so the file exists before frame 7
    // is applied. Seeing at frame 7 an await written for frame 2 shifts the rest by 5: the yaw of
    // frame 3 comes at 8 and that of frame 5 at 10.
    std::ofstream(go).put('1');
    EXPECT_EQ(yaw_after(7), 10) << "the file is seen at frame 7, the tick after it comes one frame later";
    EXPECT_EQ(yaw_after(8), 20);
    EXPECT_EQ(yaw_after(9), 20);
    EXPECT_EQ(yaw_after(10), 30);
    std::filesystem::remove(go);
}

// The dump shows the montage a character mesh plays (null when none) and the components attached
// to another component, with their asset, socket and visibility; a free component is not listed.
TEST(SimWorldDump, ShowsThePlayingMontageAndTheAttachedComponents) {
    VekSim::SimWorld world(VekSim::WorldOptions{});
    world.load_map();
    AActor* pawn = world.pawn();
    UObject* mesh = E::fields(pawn).get<UObject*>(u"Mesh");
    UObject* anim = E::fields(mesh).get<UObject*>(u"AnimScriptInstance");
    // Each call makes and parses a new dump and returns a copy of the pawn's entry. An entry kept
    // in a variable is a snapshot and does not show fields set later, so the test calls this again
    // after each change.
    const auto pawn_entry = [&] {
        for (const auto& actor : nlohmann::json::parse(VekSim::world_dump_json(world)))
            if (actor["name"] == "ThalozPlayerCharacter_0") return actor;
        return nlohmann::json();
    };
    EXPECT_TRUE(pawn_entry()["mesh"]["montage"].is_null());

    E::register_asset(u"/Game/Test/Hit_F.Hit_F", VekSim::find_class(u"/Script/Engine.AnimMontage"));
    E::register_asset(u"/Game/Test/Sword.Sword", VekSim::find_class(u"/Script/Engine.StaticMesh"));
    E::call_function(anim, u"Montage_Play", [](E::Parms& p) {
        p.set<UObject*>(u"MontageToPlay", E::load_asset(u"/Game/Test/Hit_F.Hit_F"));
        p.set<float>(u"InPlayRate", 1.5f);
        p.set<float>(u"InTimeToStartMontageAt", 0.25f);
    });
    UClass* static_mesh = VekSim::find_class(u"/Script/Engine.StaticMeshComponent");
    UObject* sword = VekSim::create_component(pawn, static_mesh, u"Sword");
    E::fields(sword).set<UObject*>(u"StaticMesh", E::load_asset(u"/Game/Test/Sword.Sword"));
    E::call_function(sword, u"K2_AttachToComponent", [&](E::Parms& p) {
        p.set<UObject*>(u"Parent", mesh);
        p.set<FName>(u"SocketName", FName(u"hand_r"));
    });
    UObject* sheath = VekSim::create_component(pawn, static_mesh, u"Sheath");
    // Attached by writing the field directly, where the sword went through the engine call with a
    // socket. The dump must list both, so it has to go by the parent and not by how the attachment
    // was made.
    E::fields(sheath).set<UObject*>(u"AttachParent", mesh);
    E::fields(sheath).set_bool(u"bHiddenInGame", true);
    VekSim::create_component(pawn, static_mesh, u"Loose");
    world.tick(0.5f);

    const auto entry = pawn_entry();
    const auto& montage = entry["mesh"]["montage"];
    EXPECT_EQ(montage["asset"], "/Game/Test/Hit_F.Hit_F");
    EXPECT_DOUBLE_EQ(montage["position"].get<double>(), 1.0);  // 0.25 s + 0.5 s at 1.5
    EXPECT_DOUBLE_EQ(montage["playRate"].get<double>(), 1.5);
    std::map<std::string, nlohmann::json> attached;
    for (const auto& component : entry["attached"]) attached[component["name"]] = component;
    EXPECT_EQ(attached.count("Loose"), 0u);
    // Must stop the test here, because operator[] on a map would add an empty entry for a missing
    // name and the comparison below would fail with less to go on. The message prints the whole
    // entry instead.
    ASSERT_EQ(attached.count("Sword"), 1u) << entry.dump();
    EXPECT_EQ(attached["Sword"], nlohmann::json::parse(R"({"name":"Sword","class":"/Script/Engine.StaticMeshComponent",
        "asset":"/Game/Test/Sword.Sword","socket":"hand_r","visible":true,"ownerNoSee":false,"onlyOwnerSee":false,
        "renderInMainPass":true})"));
    EXPECT_EQ(attached["Sheath"]["visible"], false);
    // A primitive's owner-see flags, on an attached component and on the body mesh.
    E::fields(sheath).set_bool(u"bOwnerNoSee", true);
    E::fields(mesh).set_bool(u"bOnlyOwnerSee", true);
    const auto flagged = pawn_entry();
    for (const auto& component : flagged["attached"])
        if (component["name"] == "Sheath") EXPECT_EQ(component["ownerNoSee"], true);
    EXPECT_EQ(flagged["mesh"]["onlyOwnerSee"], true);
    EXPECT_EQ(flagged["mesh"]["ownerNoSee"], false);
    EXPECT_EQ(attached["CharacterMesh0"]["class"], "/Script/Engine.SkeletalMeshComponent");

    // No tick follows the stop, so the montage must be gone from the dump at once, without waiting
    // for the 0.2 s blend out.
    E::call_function(anim, u"Montage_Stop", [](E::Parms& p) { p.set<float>(u"InBlendOutTime", 0.2f); });
    EXPECT_TRUE(pawn_entry()["mesh"]["montage"].is_null());

    // A single-node instance shows its asset when that is a montage, with its own clock and rate.
    AActor* proxy = world.spawn_actor(VekSim::find_class(u"/Script/Vek.ThalozCharacter"), {}, {}, u"Proxy");
    UObject* proxy_mesh = E::fields(proxy).get<UObject*>(u"Mesh");
    E::call_function(proxy_mesh, u"SetAnimationMode", [](E::Parms& p) { p.set<uint8>(u"InAnimationMode", 1); });
    // Read only after the mode has been set, so that this is the instance in use in single-node
    // mode.
    UObject* single = E::fields(proxy_mesh).get<UObject*>(u"AnimScriptInstance");
    const auto proxy_montage = [&](const char16_t* asset) {
        E::call_function(proxy_mesh, u"SetAnimation", [&](E::Parms& p) { p.set<UObject*>(u"NewAnimToPlay", E::load_asset(asset)); });
        // The position is set after the asset and no tick comes before the dump, so exactly 0.5 is
        // expected. The rate is never set here, and the 1 in the result is the default.
        E::call_function(single, u"SetPositionWithPreviousTime", [](E::Parms& p) { p.set<float>(u"InPosition", 0.5f); });
        for (const auto& actor : nlohmann::json::parse(VekSim::world_dump_json(world)))
            if (actor["name"] == "Proxy") return actor["mesh"]["montage"];
        return nlohmann::json();
    };
    EXPECT_EQ(proxy_montage(u"/Game/Test/Hit_F.Hit_F"), nlohmann::json::parse(R"({"asset":"/Game/Test/Hit_F.Hit_F","position":0.5,"playRate":1})"));
    E::register_asset(u"/Game/Test/Idle.Idle", VekSim::find_class(u"/Script/Engine.AnimSequence"));
    EXPECT_TRUE(proxy_montage(u"/Game/Test/Idle.Idle").is_null()) << "a sequence is not a montage";
}

}  // namespace

// The top view's labels: one that would overlap a label drawn before it moves up a line at a time
// until it is clear (two players standing together, and a third); one with room keeps its place.
TEST(WorldView, OverlappingLabelsAreStacked) {
    using Shape = VekMP::Platform::X11WindowSystem::Shape;
    const auto label = [](int x, int y, const char* text) {
        Shape s;
        s.kind = Shape::Kind::Text;
        s.x = x;
        s.y = y;
        s.text = text;
        return s;
    };
    Shape disc;
    disc.kind = Shape::Kind::Disc;
    disc.x = 100;
    disc.y = 100;
    // All three names overlap around x 100. With steps of 13 pixels Bob goes 102, 89, 76 to clear
    // Alice, and Carol goes 99, 86, 73, 60 to clear both, which is 39 up and just the limit
    // checked below. The disc between them takes index 1, so Bob is at index 2 and the door at 4.
    std::vector<Shape> shapes = {label(100, 100, "Alice"), disc, label(104, 102, "Bob"), label(98, 99, "Carol"),
                                 label(300, 100, "door")};
    const std::vector<Shape> before = shapes;
    VekSim::stack_labels(shapes);
    // A label's box runs from y - 10 to y + 3. Boxes that only touch do not count as overlapping:
    // baselines at 100 and 87 are clear of each other, since 90 < 90 is false.
    const auto overlap = [](const Shape& a, const Shape& b) {  // 6 x 13 pixels a character, 10 above the baseline
        return a.x < b.x + int(b.text.size()) * 6 && b.x < a.x + int(a.text.size()) * 6 && a.y - 10 < b.y + 3 && b.y - 10 < a.y + 3;
    };
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        EXPECT_EQ(shapes[i].x, before[i].x) << i;
        EXPECT_LE(shapes[i].y, before[i].y) << i << " moves up only";
        EXPECT_GE(shapes[i].y, before[i].y - 3 * 13) << i << " moves no further than it must";
        for (std::size_t j = 0; j < i; ++j)
            if (shapes[i].kind == Shape::Kind::Text && shapes[j].kind == Shape::Kind::Text)
                EXPECT_FALSE(overlap(shapes[i], shapes[j])) << shapes[i].text << " over " << shapes[j].text;
    }
    EXPECT_EQ(shapes[0].y, 100) << "the first label keeps its place";
    EXPECT_EQ(shapes[1].y, 100) << "only text moves";
    EXPECT_LT(shapes[2].y, 100);
    EXPECT_EQ(shapes[4].y, 100) << "a label with room keeps its place";
}
