// The pet interaction of the trial mount in the simulated game: the mount's own pet component is
// switched on only near the mount on foot, only for the exact mount and only when not in use; one
// the game already made usable is left as it was; a clear switches off only what was switched on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/mounts/mount_pet.hpp"
#include "mod/world/mounts/mount_spawn_trial.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/mounts/mount_sync.hpp"
#include "mod/world/mounts/native_riding.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;
using namespace VekMP;

// Runs the pet interaction against a simulated world and a fake clock, and judges it by the
// component's usable flag and by the log. The fixture spawns a mount through the trial and keeps
// its pet component. The tests then place the pawn, move the clock and search, or offer a
// component directly. The trial and pet state lives outside the fixture, so it is reset before and
// after each test. The helper here counts occurrences of a text, not lines, so a searched text
// must not be part of another message.
std::size_t pet_lines(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class MountPet : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vek-mount-pet-XXXXXX";
        // mkdtemp writes the final name into the array it is given, so the pattern has to be a
        // writable local.
        Folder = ::mkdtemp(pattern);
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        // Offers each actor that begins play to the mount request, so it is registered before the
        // spawn is requested.
        Hook::RegisterBeginPlayPostCallback([](AActor* actor) { match_npc_birth_to_mount_request(actor); });
        World->load_map();
        mount_work() = MountWork{};
        mount_trial_requests() = MountTrialRequests{};
        clear_pet_interaction();
        ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
        // 40 steps of 20 ms give the trial 800 ms of fake time. The clock and the world tick
        // advance by the same amount, and the trial runs after the world in each step.
        for (int i = 0; i < 40; ++i) {
            Clock.advance_ms(20);
            World->tick(0.02f);
            run_mount_spawn_trial(World->pawn(), true, Folder, nullptr);
        }
        // The trial holds a reference, not a pointer, so it is resolved once the spawn has had its
        // time.
        Mount = resolve_object_reference(mount_work().trial.mount);
        ASSERT_NE(Mount, nullptr);
        Pet = E::fields(E::fields(Mount).get<UObject*>(u"ThalozMountComponentAS")).get<UObject*>(u"SimPetComponent");
        ASSERT_NE(Pet, nullptr);
    }
    void TearDown() override {
        // Done while the world still exists, as members are destroyed only after this body
        // returns.
        clear_pet_interaction();
        mount_work() = MountWork{};
        mount_trial_requests() = MountTrialRequests{};
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(Folder, ignored);
    }
    // The default of 600 ms is more than the 500 ms between two searches, so a plain scan() is not
    // held back by the interval.
    void scan(std::uint64_t after_ms = 600) {
        Clock.advance_ms(after_ms);
        find_pet_interaction_target(World->pawn(), Mount, Platform::tick_count_ms());
    }
    // A log that was never created reads as an empty string, which is how tests show that nothing
    // was written.
    std::string log() const {
        std::ifstream in(Folder / "mount-pet.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool usable() const { return E::fields(Pet).get_bool(u"m_CanBeUsed"); }
    // Moves the pawn along X only and copies Y and Z from the mount, so the distance between them
    // is exactly the argument.
    void place_pawn(double distance) {
        const E::FVector at = E::fields(VekSim::root_component(Mount)).get_vector(u"RelativeLocation");
        E::fields(VekSim::root_component(World->pawn())).set_vector(u"RelativeLocation", {at.X - distance, at.Y, at.Z});
    }

    Platform::FakeClock Clock;
    // Declared after the clock it refers to and before the world, so the world is created and
    // destroyed with the fake clock installed.
    Platform::ScopedClock Installed{Clock};
    fs::path Folder;
    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Mount = nullptr;
    UObject* Pet = nullptr;
};

TEST_F(MountPet, ThePetComponentIsSwitchedOnNearTheMountAndOffByAClear) {
    place_pawn(401);
    scan();
    EXPECT_FALSE(usable());
    EXPECT_EQ(log(), "") << "nothing offered or logged beyond 400 units";
    place_pawn(399);
    // Only 100 ms after the last search this one is skipped, although 399 units is close enough.
    // The next call adds 400 ms, and the full 500 ms is enough.
    scan(100);
    EXPECT_FALSE(usable()) << "the next scan comes 500 ms after the last";
    scan(400);
    ASSERT_TRUE(usable()) << log();
    const std::string text = log();
    EXPECT_EQ(pet_lines(text, "native-pet-component definition=/Script/Angelscript.PetCharacterInteractionScavenger usable=0 forceDisabled=0"), 1u)
        << text;
    EXPECT_EQ(pet_lines(text, "pet-use-enabled temporary-instance-only"), 1u) << text;
    EXPECT_EQ(pet_lines(text, "definition-player-usable=1"), 1u) << text;
    scan();
    EXPECT_EQ(pet_lines(log(), "native-pet-component"), 1u) << "taken once: scanning stops";
    AActor* other = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 0, 0}, {0, 0, 0});
    // The clock is not moved here, so the old mount's component has to be released without waiting
    // for another interval.
    find_pet_interaction_target(World->pawn(), other, Platform::tick_count_ms());
    EXPECT_FALSE(usable()) << "another mount: the old one is switched off";
    clear_pet_interaction();
    EXPECT_FALSE(usable());
}

// A switch-on the game refuses is logged as refused; the component stays taken (no retry), and
// offering it again changes nothing.
TEST_F(MountPet, ARefusedSwitchOnIsLoggedAndTheComponentStaysTaken) {
    place_pawn(200);
    auto* set = static_cast<UFunction*>(UObjectGlobals::FindObject(UFunction::StaticClass(), nullptr, u"/Script/Vek.InteractiveComponent:SetCanBeUsed"));
    ASSERT_NE(set, nullptr);
    // Makes the game's own switch-on function fail during a single scan. It is set back right
    // after, so later calls work again.
    set->SetFailureMode(EFunctionFailure::Throw);
    scan();
    set->SetFailureMode(EFunctionFailure::None);
    EXPECT_FALSE(usable());
    EXPECT_EQ(pet_lines(log(), "pet-use-enable-rejected schema"), 1u) << log();
    // The refusal text contains "pet-use-enable-" and not "pet-use-enabled", so this count does
    // not pick up the refused attempt.
    EXPECT_EQ(pet_lines(log(), "pet-use-enabled"), 0u) << log();
    scan();
    // A direct offer skips the search and its interval, so it shows that the taken component
    // itself blocks a second take.
    enable_pet_interaction(Pet, Mount);
    EXPECT_EQ(pet_lines(log(), "native-pet-component"), 1u) << "one component at a time\n" << log();
}

TEST_F(MountPet, AComponentInUseOrOfAnotherItemOrTargetIsNotTaken) {
    place_pawn(200);
    // Distance and interval both allow a take here, so the in-use flag is what prevents it.
    E::fields(Pet).set_bool(u"m_IsBeingUsed", true);
    scan();
    EXPECT_FALSE(usable());
    EXPECT_EQ(pet_lines(log(), "pet-component-awaiting-exact-target nearest=none"), 1u) << log();
    scan();
    EXPECT_EQ(pet_lines(log(), "pet-component-awaiting-exact-target"), 1u) << "at most every 5 s";
    E::fields(Pet).set_bool(u"m_IsBeingUsed", false);

    UObject* item = E::fields(Pet).get<UObject*>(u"m_InteractItem");
    // The original item is kept and put back below, because the last scan must find the component
    // acceptable again.
    E::fields(Pet).set<UObject*>(u"m_InteractItem", NewObject(Pet, VekSim::find_class(u"/Script/Angelscript.GA_Pet"), FName(u"OtherItem", FNAME_Add)));
    scan();
    EXPECT_FALSE(usable()) << "an item of another class";
    E::fields(Pet).set<UObject*>(u"m_InteractItem", item);

    // Offered for another mount: its target actor is not that mount.
    AActor* other = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 0, 0}, {0, 0, 0});
    enable_pet_interaction(Pet, other);
    EXPECT_FALSE(usable());
    // With the flag and item restored and the right mount given, the same component is taken, so
    // the earlier refusals left nothing behind.
    scan(5000);
    EXPECT_TRUE(usable()) << log();
}

TEST_F(MountPet, AComponentTheGameMadeUsableIsLeftUsableAndNoSearchRunsWhileRiding) {
    place_pawn(200);
    VekSim::register_mount_verbs();
    // The pending ride command is set before the confirmation, which is expected to leave the pair
    // armed. The simulated mounting comes after that.
    mount_trial_requests().pending_ride_command = "ride";
    confirm_native_riding(World->pawn(), true, Folder, true);
    ASSERT_EQ(armed_mount_pair().active, 1u);
    VekSim::Driver::parse("1 mount").apply(*World, 1);
    ASSERT_TRUE(is_local_pawn_mount_riding(World->pawn()));
    scan();
    EXPECT_FALSE(usable());
    EXPECT_EQ(log(), "") << "no search while riding";
    // Ends the riding state for the tracking, as the next scan would otherwise be skipped like the
    // one above.
    reset_local_mount_tracking();

    // Set directly, in the place of the game. The log then shows usable=1 with no switch-on, so
    // the clear has nothing of its own to undo.
    E::fields(Pet).set_bool(u"m_CanBeUsed", true);
    scan();
    EXPECT_EQ(pet_lines(log(), "native-pet-component definition=/Script/Angelscript.PetCharacterInteractionScavenger usable=1"), 1u) << log();
    EXPECT_EQ(pet_lines(log(), "pet-use-enabled"), 0u) << log();
    clear_pet_interaction();
    EXPECT_TRUE(usable()) << "left as the game had it";
}

// The sync tick offers the pet interaction while a grant is held and takes it back once the trial
// is asked to clean up.
TEST_F(MountPet, TheSyncTickTakesThePetBackWhenTheTrialIsToCleanUp) {
    // The fixture does not reset the sync session, so this test does it at its start and end.
    mount_sync_session() = MountSyncSession{};
    mount_sync_session().grant_id = 5;
    place_pawn(200);
    Clock.advance_ms(600);
    update_mount_sync(World->pawn(), true, 1, 1);
    ASSERT_TRUE(usable()) << log();
    // The grant id is left at 5, so the cleanup request is the only thing the test changes between
    // the two ticks apart from the time.
    mount_trial_requests().mount_trial_cleanup_requested = 1;
    Clock.advance_ms(600);
    update_mount_sync(World->pawn(), true, 1, 2);
    EXPECT_FALSE(usable());
    mount_sync_session() = MountSyncSession{};
}

}  // namespace
