// The mount status texts, the pace and detail of the ride snapshot, and the pace and content of
// the ability report, on the simulated game.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/world/mounts/mount_status.hpp"
#include "platform/window/window.hpp"
#include "tests/mod/world/mount_trial_fixture.hpp"

namespace {

using namespace VekTest::Mounts;

// Each UTF-16 unit is cut to one char, which keeps ASCII text intact. That is enough for the
// object paths and names compared here; a name outside ASCII would come out changed and no longer
// match the log.
std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Splits at newlines and keeps the lines that contain `what`, in order. An empty `what` is found
// in every line, so lines_with(log, "") returns the whole log: "a\nb\n" gives {"a", "b"}, with no
// empty line for the closing newline.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        // A last line without a newline still counts: it ends at the end of the text, and `from`
        // then becomes size + 1, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        if (line.find(what) != std::string::npos) out.push_back(line);
        from = end + 1;
    }
    return out;
}

// The spawn status: idle, while a held birth waits for its request, at readiness, at time-out.
TEST_F(MountTrial, SpawnStatusTextsFollowTheTrial) {
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "status"));
    frame();
    EXPECT_EQ(count_of(spawn_log(), "status request=none entity=none visual=none waiting=false"), 1u) << spawn_log();
    // The empty filter matches every line, so this counts the whole spawn log.
    EXPECT_EQ(lines_with(spawn_log(), "").size(), 1u) << "the status line only\n" << spawn_log();
    EXPECT_EQ(count_of(read_file(Folder / "mount-riding.log"), "status riding-trial=inactive"), 1u);

    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    // Long enough for the NPC state to be born and held, but too short for the match: the status
    // below must still find no visual. The 40 frames further down complete the spawn.
    frames(12);
    UObject* held = resolve_object_reference(mount_work().trial.held_npc_state);
    ASSERT_NE(held, nullptr) << spawn_log();
    // A value set by hand, so that the 3 in the status text can only have been read from the held
    // state itself.
    E::fields(held).set<uint8>(u"SpawnState", 3);
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "status"));
    frame();
    std::string log = spawn_log();
    EXPECT_EQ(count_of(log, "pending-npc-state=" + narrow(held->GetPathName()) + " native-spawn-state=3"), 1u) << log;
    // The log is cumulative, but the idle status above said waiting=false, so only the second
    // status can match.
    EXPECT_EQ(count_of(log, " visual=none waiting=true"), 1u) << log;

    frames(40);
    ASSERT_NE(mount(), nullptr) << spawn_log();
    log = spawn_log();
    UObject* saddle = E::fields(mount()).get<UObject*>(u"ThalozMountComponentAS");
    const auto ready = log.find("spawn-ready native-rideable-visual-confirmed");
    ASSERT_NE(ready, std::string::npos);
    // The searches start at the readiness line, because the earlier status lines are still in the
    // log and must not satisfy them.
    EXPECT_NE(log.find(" visual=" + narrow(mount()->GetPathName()) + " waiting=false", ready), std::string::npos) << log;
    EXPECT_NE(log.find("mount-component=" + narrow(saddle->GetFullName()), ready), std::string::npos) << log;
    // The one match is the status asked for while the birth was held; the status at readiness adds
    // none.
    EXPECT_EQ(count_of(log, "pending-npc-state="), 1u) << "no held state once matched\n" << log;

    // A request that never yields its character: the status, then the time-out line.
    TearDown();
    // The second half needs a fresh trial: with the first one's mount and log left in place, the
    // time-out search would not stand on its own.
    SetUp();
    ASSERT_TRUE(request_mount_spawn_trial("mounts", "spawn"));
    frame();
    // Set after a single frame, when the request exists but its character does not yet. It is the
    // flag a cleaned-up request carries, and here it keeps the request in existence while nothing
    // comes of it.
    E::fields(resolve_object_reference(mount_work().trial.spawn_request)).set_bool(u"SimDeactivated", true);
    // The loop has to outlast the spawn's time-out. If that grows beyond these frames, the search
    // below finds no line and the test stops at the assertion.
    for (int i = 0; i < 800; ++i) frame();
    const std::vector<std::string> lines = lines_with(spawn_log(), "");
    const auto timeout = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("spawn-timeout native-visual-not-created; no-world-spawn-policy-relaxation") != std::string::npos;
    });
    ASSERT_NE(timeout, lines.end()) << spawn_log();
    // Guards the `timeout - 1` below, which needs a line before the time-out line.
    ASSERT_NE(timeout, lines.begin());
    // The slash begins an object path: the request is still there and named at the time-out, where
    // a lost one would read "none".
    EXPECT_NE((timeout - 1)->find("status request=/"), std::string::npos) << spawn_log();
    EXPECT_NE((timeout - 1)->find(" waiting=true"), std::string::npos) << spawn_log();
}

// One snapshot per 500 ms even when forced; detailed when forced, on a phase change or every 5 s.
TEST_F(MountTrial, RideSnapshotsArePacedAndDetailedOnAPhaseChange) {
    set_mount_log_folder(Folder);
    UObject* controller = E::fields(World->pawn()).get<UObject*>(u"Controller");
    struct Step {
        // Added to the clock before the call, so the steps build on each other and cannot be
        // reordered without new expectations.
        std::uint64_t after_ms;
        const char16_t* phase;
        bool force;
        const char* written;  // "detail=true", "detail=false" or nullptr
    };
    // The calls fall at 0, 200, 600, 1200, 1800, 2400 and 7400 ms. The refused one at 200 does not
    // restart the pace, or the one at 600 would be refused too. The last is detailed because 5000
    // ms have passed since the detailed one at 2400; the one at 1800 is only 600 ms after a
    // detailed one and stays short.
    const Step steps[] = {
        {0, u"riding", true, "detail=true"},      {200, u"riding", true, nullptr},      {400, u"riding", false, "detail=false"},
        {600, u"releasing", false, "detail=true"}, {600, u"releasing", false, "detail=false"}, {600, u"releasing", true, "detail=true"},
        {5000, u"releasing", false, "detail=true"},
    };
    for (const Step& s : steps) {
        Clock.advance_ms(s.after_ms);
        const std::size_t before = count_of(read_file(Folder / "mount-ride-diagnostics.log"), "snapshot=");
        log_ride_input_snapshot(World->pawn(), nullptr, controller, s.phase, s.force);
        const std::string text = read_file(Folder / "mount-ride-diagnostics.log");
        if (s.written == nullptr) {
            EXPECT_EQ(count_of(text, "snapshot="), before) << "within 500 ms of the last";
            // Nothing was written, so the last block in the file is an older step's and must not
            // be checked against this one.
            continue;
        }
        ASSERT_EQ(count_of(text, "snapshot="), before + 1);
        // This block: a detailed one carries the camera and the ability lines, an undetailed one
        // the controller's input; both the pawn's location and the saddle's dump.
        const std::string block = text.substr(text.rfind("snapshot="));
        const bool detailed = std::string(s.written) == "detail=true";
        EXPECT_NE(block.find(s.written), std::string::npos) << block;
        // Comparing two booleans checks both directions: the text must be present in a detailed
        // block and absent from a short one.
        EXPECT_EQ(block.find("camera.manager") != std::string::npos, detailed) << block;
        EXPECT_EQ(block.find("human.effects") != std::string::npos, detailed) << block;
        EXPECT_EQ(block.find("controller.input m_LeftStickXAxis=") != std::string::npos, !detailed) << block;
        EXPECT_NE(block.find("human.location-cm="), std::string::npos) << block;
        // No mount is passed in any step, and the saddle's line is still written, with "none" as
        // its object.
        EXPECT_NE(block.find("saddle object=none"), std::string::npos) << block;
    }
}

// The keys are left out when the game is not in the foreground, even during a diagnostics request.
TEST_F(MountTrial, NoKeysOutsideTheForeground) {
    set_mount_log_folder(Folder);
    auto& windows = Platform::headless_window_system();
    // The window is given a process id other than the test's own, which makes the foreground
    // belong to another program.
    windows.set_foreground(windows.create_window(u"Browser", 0, static_cast<std::uint32_t>(::getpid()) + 1));
    // The request is served first, so the time in which keys may be written is open. Their absence
    // below can then only come from the foreground check.
    mount_trial_requests().mount_diagnostics_requested = 1;
    diagnose_mount_abilities(World->pawn(), true, Folder);
    log_ride_input_snapshot(World->pawn(), nullptr, nullptr, u"riding", true);
    const std::string text = read_file(Folder / "mount-ride-diagnostics.log");
    EXPECT_EQ(count_of(text, "input foreground-game=false"), 1u) << text;
    EXPECT_EQ(count_of(text, "input W,A,S,D"), 0u) << text;
}

// The report: both flags are taken every tick; served only while connected and at most once per
// 10 s; the preflight adds the avatar, frame and rider lines.
TEST_F(MountTrial, TheAbilityReportIsServedWhenConnectedAndPaced) {
    set_mount_diagnostics_log_sink([](std::u16string_view line) { mount_diagnostics_log(line); });
    MountTrialRequests& r = mount_trial_requests();
    // Runs one tick with the given flags and returns how many reports the log holds so far, not
    // how many this call wrote. The flags must be back at 0 whether or not a report was written.
    auto report = [&](bool diagnostics, bool preflight, bool connected) {
        r.mount_diagnostics_requested = diagnostics ? 1 : 0;
        r.mount_preflight_requested = preflight ? 1 : 0;
        diagnose_mount_abilities(World->pawn(), connected, Folder);
        EXPECT_EQ(r.mount_diagnostics_requested, 0);
        EXPECT_EQ(r.mount_preflight_requested, 0);
        return lines_with(read_file(Folder / "mount-diagnostics.log"), "stage=begin").size();
    };
    EXPECT_EQ(report(true, true, false), 0u) << "dropped while disconnected";
    // This also shows that the diagnostics request dropped just before was not kept for later: now
    // connected, it would have been served here.
    EXPECT_EQ(report(false, true, true), 0u) << "a preflight alone is no request";
    // Served at the same clock time as the two refused calls, so a refusal does not start the 10 s
    // pace.
    EXPECT_EQ(report(true, false, true), 1u);
    std::string log = read_file(Folder / "mount-diagnostics.log");
    EXPECT_EQ(count_of(log, "stage=begin mode=read-only nativeActivation=disabled prepare=false"), 1u) << log;
    EXPECT_EQ(count_of(log, "human-avatar-class="), 0u) << log;
    for (const char* path : {"/Script/Vek.GameplayAbilityRide", "/Script/Vek.GameplayAbilityEndRiding", "/Script/Vek.ThalozRiderComponent",
                             "/Script/Vek.ThalozMountComponent", "/Script/Angelscript.ThalozMountComponentAS", "/Script/Angelscript.Scavenger_Adult"})
        EXPECT_EQ(count_of(log, std::string("lookup=") + path), 1u) << path;
    EXPECT_EQ(count_of(log, "stage=complete nativeActivation=disabled runtime-ride-not-tested"), 1u) << log;
    Clock.advance_ms(9990);
    EXPECT_EQ(report(true, true, true), 1u) << "a second request within 10 s is dropped";
    // Completes 10000 ms since the served report. The request refused at 9990 ms did not restart
    // the wait, or this one would be refused as well.
    Clock.advance_ms(10);
    EXPECT_EQ(report(true, true, true), 2u);
    log = read_file(Folder / "mount-diagnostics.log");
    UObject* rider = E::fields(World->pawn()).get<UObject*>(u"Rider Component");
    ASSERT_NE(rider, nullptr);
    // Two reports are in the log by now, but only the second had the preflight flag, hence one
    // match.
    EXPECT_EQ(count_of(log, "human-avatar-class=confirmed"), 1u) << log;
    EXPECT_EQ(count_of(log, "human-rider-component=" + narrow(rider->GetFullName())), 1u) << log;
    EXPECT_EQ(count_of(log, "rider-link=m_Character object=" + narrow(World->pawn()->GetFullName())), 1u) << log;
    EXPECT_EQ(count_of(log, "rider-link=m_mountCharacter object=none"), 1u) << log;
    // The sink is installed through a free function and not held by the test, so it is taken out
    // again before the test ends.
    set_mount_diagnostics_log_sink(nullptr);
}

// The ride snapshot writes the keys held only within 10 s of a served diagnostics request.
TEST_F(MountTrial, RideSnapshotsCarryTheKeysOnlyWhileDiagnosticsAreRequested) {
    set_mount_log_folder(Folder);
    auto& windows = Platform::headless_window_system();
    // Created without a process id, the window counts as the game's own, as the
    // foreground-game=true below confirms.
    windows.set_foreground(windows.create_window(u"GameWindow"));
    windows.set_key_down(0x57, true);
    const fs::path snapshots = Folder / "mount-ride-diagnostics.log";
    // Taken before any request: the foreground line is written, the held W key is not.
    log_ride_input_snapshot(World->pawn(), nullptr, nullptr, u"riding", true);
    std::string text = read_file(snapshots);
    EXPECT_EQ(count_of(text, "input foreground-game=true"), 1u) << text;
    EXPECT_EQ(count_of(text, "input W,A,S,D"), 0u) << text;
    mount_trial_requests().mount_diagnostics_requested = 1;
    mount_trial_requests().mount_preflight_requested = 1;
    std::vector<std::u16string> entries;  // the parameter frame lines
    std::u16string signatures;            // the signature lines
    // The lambda holds references to two locals, so the sink must be removed before they go out of
    // scope. `signatures` receives every line, the "entry" lines included.
    set_mount_diagnostics_log_sink([&entries, &signatures](std::u16string_view line) {
        if (line.starts_with(u"entry")) entries.emplace_back(line);
        signatures.append(line).append(u"\n");
    });
    diagnose_mount_abilities(World->pawn(), true, Folder);
    set_mount_diagnostics_log_sink(nullptr);
    EXPECT_NE(read_file(Folder / "mount-diagnostics.log").find("stage=complete nativeActivation=disabled"), std::string::npos);
    const std::string report(signatures.begin(), signatures.end());
    // The preflight lists every function of both libraries (the game's spawning library is not
    // in this game), not only the riding ones.
    EXPECT_EQ(count_of(report, "stage=class path=/Script/GameplayAbilities.AbilitySystemBlueprintLibrary"), 1u) << report;
    EXPECT_EQ(count_of(report, "function=/Script/GameplayAbilities.AbilitySystemBlueprintLibrary:GetActiveGameplayEffectStackCount"), 1u)
        << report;
    // The preflight describes the parameter frames of both ability entry points.
    for (std::u16string_view name : {u"TryActivateAbilityByClass", u"BP_SendGameplayEvent"}) {
        const bool described = std::any_of(entries.begin(), entries.end(), [name](const std::u16string& l) { return l.find(name) != std::u16string::npos; });
        EXPECT_TRUE(described) << std::string(name.begin(), name.end());
    }
    // Clears the 500 ms between snapshots, which holds even for forced ones, and stays well within
    // 10 s of the request.
    Clock.advance_ms(600);
    log_ride_input_snapshot(World->pawn(), nullptr, nullptr, u"riding", true);
    text = read_file(snapshots);
    // The values follow the order of the names, so the leading 1 is the W key held down above.
    EXPECT_EQ(count_of(text, "input W,A,S,D,Shift,Ctrl,Space=1 0 0 0 0 0 0 "), 1u) << text;
    // The request is now 600 + 10500 = 11100 ms old. The snapshot is still written, as the third
    // foreground line shows, but without the keys.
    Clock.advance_ms(10500);
    log_ride_input_snapshot(World->pawn(), nullptr, nullptr, u"riding", true);
    text = read_file(snapshots);
    EXPECT_EQ(count_of(text, "input foreground-game=true"), 3u) << text;
    EXPECT_EQ(count_of(text, "input W,A,S,D"), 1u) << "no keys once the request is 10 s old\n" << text;
    // The key state lives in the window system and not in this test, so the key is released for
    // whatever runs next.
    windows.set_key_down(0x57, false);
}

// A detailed snapshot walks each character's data modules and attribute sets and describes the
// controller's camera with its modifiers.
TEST_F(MountTrial, DetailedRideSnapshotWalksModulesAttributesAndCamera) {
    set_mount_log_folder(Folder);
    UObject* controller = get_object_property_by_name(World->pawn(), u"Controller");
    log_ride_input_snapshot(World->pawn(), nullptr, controller, u"walkers", true);
    const std::string text = read_file(Folder / "mount-ride-diagnostics.log");
    // The mount passed in is null, so its modules line must read "array-unavailable" while the
    // pawn's own walk goes on.
    for (const char* line : {"human.Velocity=0.000000,0.000000,0.000000", "human.speed-modifier", "human.modules ", "human.attributes ",
                             "mount.modules array-unavailable",
                             "controller.input object=", "camera.manager", "camera.target=", "camera.modifiers "})
        EXPECT_EQ(count_of(text, line) >= 1, true) << line << "\n" << text;
}

// The movement's "Velocity" and "Acceleration" are read only as vector structs: a rotator of the
// same size under that name is "unavailable".
TEST_F(MountTrial, MovementVectorsAreReadOnlyAsVectorStructs) {
    // Acceleration is the counterpart with the right struct: its values in the dump prove that the
    // movement object was found and read, so Velocity can be "unavailable" only because of its
    // type.
    UClass* movement_class = E::ClassBuilder(u"/Script/Test.OddMovement", nullptr)
                                 .add(E::Prop::Struct(u"Velocity", VekSim::find_struct(u"/Script/CoreUObject.Rotator")))
                                 .add(E::Prop::Struct(u"Acceleration", VekSim::find_struct(u"/Script/CoreUObject.Vector")))
                                 .finish();
    UClass* walker_class = E::ClassBuilder(u"/Script/Test.OddWalker", nullptr).add(E::Prop::Object(u"CharacterMovement")).finish();
    UObject* package = E::find_or_create_package(u"/Game/MountStatusTest");
    UObject* movement = NewObject(package, movement_class);
    UObject* walker = NewObject(package, walker_class);
    E::fields(walker).set<UObject*>(u"CharacterMovement", movement);
    E::fields(movement).set_vector(u"Velocity", {1, 2, 3});
    E::fields(movement).set_vector(u"Acceleration", {4, 5, 6});
    std::u16string block;
    dump_character_movement_state(block, walker, u"odd", false);
    const std::string text(block.begin(), block.end());
    EXPECT_EQ(count_of(text, "odd.Velocity=unavailable"), 1u) << text;
    EXPECT_EQ(count_of(text, "odd.Acceleration=4.000000,5.000000,6.000000"), 1u) << text;
}

}  // namespace
