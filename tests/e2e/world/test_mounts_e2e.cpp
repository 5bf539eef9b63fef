// Mounts through the real programs: vekmp-devserver grants player A a mount; A's game spawns the
// rideable scavenger, A mounts it with the game's own riding, rides to a point, takes and draws a
// sword in the saddle (B's equipment log gets nothing of it: a rider is not captured), dismounts, pets
// it, mounts again, and when the game loses the rider's link to the mount the riding
// confirmation recovers through the game's end-ride event and the trial is cleaned up. Player B's
// world dumps show the mount under A's proxy moving along A's path with the rider pose, the proxy
// beside the mount after the dismount, the stroke on both, and the mount gone at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// The asset an actor's anim instance plays, by its name.
std::string mesh_asset(const json& actor) {
    if (!actor.contains("mesh") || !actor["mesh"].is_object() || !actor["mesh"].contains("animInstance")) return {};
    const json& instance = actor["mesh"]["animInstance"];
    if (!instance.is_object() || !instance.contains("variables") || !instance["variables"].is_object() ||
        !instance["variables"].contains("CurrentAsset")) {
        return {};
    }
    return asset_name(instance["variables"]["CurrentAsset"]);
}

// One dump of B: when it was written, A's proxy and the remote mount actor (when present).
struct Sample {
    double at_ms = 0;  // written (monotonic)
    bool mount = false, mount_hidden = true;
    double mx = 0, my = 0, mz = 0;
    std::string mount_asset;
    bool proxy = false;
    double px = 0, py = 0, pz = 0;
    std::string proxy_asset;
};

Sample sample_of(const WorldDump& dump) {
    Sample s;
    s.at_ms = dump.at_ms;
    for (const auto& actor : dump.actors) {
        const std::string cls = actor.value("class", "");
        if (!actor.contains("location") || !actor["location"].is_array() || actor["location"].size() != 3) continue;
        if (cls == "/Script/Engine.SkeletalMeshActor") {
            s.mount = true;
            s.mount_hidden = actor.value("hidden", true);
            s.mx = actor["location"][0], s.my = actor["location"][1], s.mz = actor["location"][2];
            s.mount_asset = mesh_asset(actor);
        } else if (cls == "/Script/Engine.Character") {
            s.proxy = true;
            s.px = actor["location"][0], s.py = actor["location"][1], s.pz = actor["location"][2];
            s.proxy_asset = mesh_asset(actor);
        }
    }
    return s;
}

std::vector<Sample> samples_of(const std::vector<WorldDump>& dumps) {
    std::vector<Sample> out;
    for (const WorldDump& dump : dumps) out.push_back(sample_of(dump));
    return out;
}

std::vector<Sample> samples_of(const fs::path& folder) { return samples_of(world_dumps(folder)); }

std::string describe(const std::vector<Sample>& samples, double from, double to) {
    std::string text;
    for (const Sample& s : samples) {
        if (s.at_ms < from || s.at_ms > to) continue;
        char line[320];
        std::snprintf(line, sizeof line, "%d mount=%d hidden=%d at=%.0f,%.0f,%.0f %s proxy=%d at=%.0f,%.0f,%.0f %s\n", static_cast<int>(s.at_ms - from),
                      s.mount, s.mount_hidden, s.mx, s.my, s.mz, s.mount_asset.c_str(), s.proxy, s.px, s.py, s.pz, s.proxy_asset.c_str());
        text += line;
    }
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MountsE2E, AGrantedMountIsRiddenPettedAndRecoveredAndBSeesItUnderAsProxy) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;

    const fs::path dumps_b = session.dumps("b");
    const auto go = [&](const std::string& name) { return session.root.path / ("go-" + name); };
    std::string script_a;
    int tick = 1;
    // The link is broken 4 s of A's game after the remount, when the mount animation is over (a
    // broken pair then gets the short grace); A dumps its world then.
    const fs::path remounted = session.root.path / "remounted.json";
    for (const auto& [step, verb] : std::vector<std::pair<std::string, std::string>>{
             {"mount", "mount"}, {"ride", "ride 900 400"}, {"equip", "equip 1"}, {"draw", "draw"}, {"sheathe", "sheathe"}, {"unequip", "equip 0"},
             {"dismount", "dismount"}, {"pet", "pet"}, {"remount", "mount"}, {"break", "mount-break"}}) {
        if (step == "break") {
            script_a += std::to_string(tick + 238) + " dump " + remounted.string() + ";";
            tick += 240;
        }
        script_a += std::to_string(tick) + " await " + go(step).string() + ";";
        script_a += std::to_string(tick + 1) + " " + verb + ";";
        tick += 2;
    }
    const fs::path home_a = session.home("Alice"), home_b = session.home("Bob");
    auto a = session.start("Alice", {"--seconds", "180", "--script-text", script_a});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "180", "--script-text", dump_script(dumps_b, 30, 10200, 8)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    const auto touch = [&](const std::string& name) { write_text(go(name), "go"); };
    const auto log_a = [&](const std::string& name) { return event_log(home_a, name); };
    // A's steps take their time in the games: each wait is as long in the games' frames (B's dumps)
    // as it would be in milliseconds at full pace.
    DumpCache cache_b(dumps_b);
    const auto within = [&](int timeout_ms, const std::function<bool()>& state) { return wait_for_frames(cache_b, timeout_ms * 60 / 1000, state); };
    const auto saw_a = [&](const std::string& name, const std::string& text, int timeout_ms, std::size_t times = 1) {
        return within(timeout_ms, [&] { return count_of(log_a(name), text) >= times; });
    };
    const auto server_saw = [&](const std::string& text, int timeout_ms) {
        return within(timeout_ms, [&] { return server.output().find(text) != std::string::npos; });
    };

    // The grant: offer, ready, grant; A's game spawns the rideable scavenger and arms its riding.
    EXPECT_EQ(session.control("mount-grant 1"), "ok offered");
    ASSERT_TRUE(server_saw("mount-grant player=1 grant=100", 30000)) << server.output();
    ASSERT_TRUE(saw_a("mount-spawn.log", "spawn-ready native-rideable-visual-confirmed", 30000)) << read_text(home_a / "VekMultiplayer/runtime/mount-spawn.log");
    EXPECT_TRUE(saw_a("mount-spawn.log", "auto-ride queued; temporary-skill-after-native-validation", 5000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-spawn.log");
    ASSERT_TRUE(saw_a("mount-riding.log", "armed native-interaction-enabled; exact-owner-pair; multiplayer-transport-separate", 20000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");

    // A mounts with the game's own riding; B gets A's mount.
    touch("mount");
    ASSERT_TRUE(saw_a("mount-riding.log", "native-seat-confirmed reciprocal-pair-and-saddle; boarding-complete", 20000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");
    EXPECT_TRUE(saw_a("mount-riding.log", "native-riding-confirmed reciprocal-pair", 5000));
    ASSERT_TRUE(server_saw("mount-observe player=1 phase=2", 20000)) << server.output();
    ASSERT_TRUE(within(20000, [&] { return count_of(event_log(home_b, "mount-sync.log"), "remote-mesh-root-composition id=100") > 0; }));
    // Each step below comes once B's dumps show the one before (B shows A late on a loaded
    // machine, and each window checked below must hold what B showed of its step); the waits are
    // in B's frames.
    const auto since = [&](double from) {
        std::vector<Sample> out;
        for (const WorldDump& dump : cache_b.dumps())
            if (dump.at_ms >= from) out.push_back(sample_of(dump));
        return out;
    };
    const auto until = [&](const std::function<bool()>& state) { return wait_for_frames(cache_b, 60 * 30, state); };
    // B shows the mount under A's proxy.
    const double mounted_at = monotonic_ms();
    until([&] {
        const auto seen = since(mounted_at);
        return std::any_of(seen.begin(), seen.end(), [](const Sample& s) { return s.mount && s.proxy; });
    });

    // A rides to (900, 400): until B shows it there (and ten dumps of the ride at least).
    const double ride_at = monotonic_ms();
    touch("ride");
    until([&] {
        const auto seen = since(ride_at);
        const long riding = std::count_if(seen.begin(), seen.end(), [](const Sample& s) { return s.mount && s.proxy; });
        return riding >= 10 && seen.back().mount && std::hypot(seen.back().mx - 900.0, seen.back().my - 400.0) < 60.0;
    });
    // A takes a sword, draws it on the mount, puts it away and leaves it: a rider's hands are not
    // captured, so B gets no equipment state of A in the while.
    const auto equipment_of_a = [&] { return count_of(event_log(home_b, "equipment-presentation.log"), "stage=remote-equipment-receive player=1 "); };
    const std::size_t equipment_before = equipment_of_a();
    for (const char* step : {"equip", "draw", "sheathe", "unequip"}) {
        touch(step);
        within(1200, [] { return false; });
    }
    EXPECT_EQ(equipment_of_a(), equipment_before) << "B got A's hand while A rode";
    const double dismount_at = monotonic_ms();
    touch("dismount");
    ASSERT_TRUE(saw_a("mount-riding.log", "native-dismount-confirmed human-controller-restored", 20000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");
    // Until B shows A's proxy off the mount.
    until([&] {
        const auto seen = since(dismount_at);
        return !seen.empty() && seen.back().mount && seen.back().proxy && !contains(seen.back().proxy_asset, "ScavengerAdult") &&
               std::hypot(seen.back().px - seen.back().mx, seen.back().py - seen.back().my) > 80.0;
    });
    const double foot_at = monotonic_ms();

    // On foot beside the mount the pet interaction of the temporary mount is switched on; A pets it
    // once B has shown A on foot for three dumps.
    ASSERT_TRUE(saw_a("mount-pet.log", "pet-use-enabled temporary-instance-only", 20000)) << read_text(home_a / "VekMultiplayer/runtime/mount-pet.log");
    until([&] {
        const auto seen = since(foot_at);
        return std::count_if(seen.begin(), seen.end(), [](const Sample& s) { return s.mount && s.proxy; }) >= 3;
    });
    const double pet_at = monotonic_ms();
    touch("pet");
    ASSERT_TRUE(server_saw("mount-observe player=1 phase=4", 20000)) << server.output();
    // Until B shows the stroke on both twice.
    until([&] {
        const auto seen = since(pet_at);
        return std::count_if(seen.begin(), seen.end(), [](const Sample& s) {
                   return s.proxy_asset == "A_Man_N_StrokeScavengerAdult" && s.mount_asset == "A_Scavenger_Adult_N_StrokeScavengerAdult";
               }) >= 2;
    });
    const double pet_end = monotonic_ms();
    ASSERT_TRUE(server_saw("mount-observe player=1 phase=0", 20000)) << server.output();
    pause_ms(2500);

    // Mounted again, the game loses the rider's link to the mount: after the short grace the
    // riding confirmation asks for recovery, the game's end-ride event takes the rider off, the
    // temporary skill goes, the trial is released and cleaned up and the grant ends.
    touch("remount");
    ASSERT_TRUE(saw_a("mount-riding.log", "native-seat-confirmed reciprocal-pair-and-saddle; boarding-complete", 20000, 2));
    ASSERT_TRUE(within(20000, [&] { return fs::exists(remounted); }));
    touch("break");
    ASSERT_TRUE(saw_a("mount-riding.log", "recovery-request reason=inconsistent-native-pair", 20000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");
    ASSERT_TRUE(saw_a("mount-riding.log", "trial-released native-human-restored-or-world-gone", 30000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");
    ASSERT_TRUE(saw_a("mount-spawn.log", "cleanup exact-request-deactivated", 20000)) << read_text(home_a / "VekMultiplayer/runtime/mount-spawn.log");
    ASSERT_TRUE(server_saw("mount-end player=1", 20000)) << server.output();
    const double ended_at = monotonic_ms();
    // Until B has dumped twice from 1.5 s after the end.
    until([&] { return since(ended_at + 1500).size() >= 2; });
    const double last_at = monotonic_ms();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    const std::vector<std::string> riding = log_a("mount-riding.log");
    const std::size_t recovery = index_of(riding, "recovery-request reason=inconsistent-native-pair");
    ASSERT_LT(recovery, riding.size());
    EXPECT_TRUE(contains(riding[recovery], "seatConfirmed=1 recoveryGraceMs=500")) << riding[recovery];
    EXPECT_LT(recovery, index_of(riding, "native-end-event sent; awaiting-human-possession", recovery));
    EXPECT_LT(index_of(riding, "temporary-skill removed-one-owned-count; persistent-skill-untouched", recovery), riding.size());
    EXPECT_EQ(count_of(riding, "recovery-request"), 1u) << "a second request while releasing writes nothing";
    EXPECT_FALSE(event_log(home_a, "mount-ride-diagnostics.log").empty());

    const std::vector<Sample> samples = samples_of(dumps_b);
    // Riding: the mount under A's proxy moves from the spawn point to (900, 400), the proxy on it
    // in the rider pose.
    const std::string ride_text = describe(samples, ride_at, dismount_at);
    std::vector<Sample> ride;
    for (const Sample& s : samples)
        if (s.at_ms >= ride_at && s.at_ms <= dismount_at && s.mount && s.proxy) ride.push_back(s);
    ASSERT_GE(ride.size(), 10u) << ride_text;
    // Where the mount stood before the ride (beside A where it was spawned).
    double sx = 0, sy = 0;
    bool start_known = false;
    for (const Sample& s : samples) {
        if (s.at_ms < ride_at && s.mount) sx = s.mx, sy = s.my, start_known = true;
    }
    ASSERT_TRUE(start_known) << describe(samples, ride_at - 15000, ride_at + 3000) << "dumps " << samples.size();
    ASSERT_GT(std::hypot(900.0 - sx, 400.0 - sy), 300.0);
    EXPECT_NEAR(ride.back().mx, 900.0, 60.0) << ride_text;
    EXPECT_NEAR(ride.back().my, 400.0, 60.0) << ride_text;
    int moving = 0, seated = 0, ride_pose = 0, between = 0;
    double last_distance = 1e9;
    bool along = true;
    const double length = std::hypot(900.0 - sx, 400.0 - sy);
    for (const Sample& s : ride) {
        const double distance = std::hypot(900.0 - s.mx, 400.0 - s.my);
        along = along && distance <= last_distance + 5.0;  // never back away from the point
        last_distance = distance;
        // On A's path: the straight line from the spawn point to (900, 400).
        const double off_line = std::abs((900.0 - sx) * (s.my - sy) - (400.0 - sy) * (s.mx - sx)) / length;
        along = along && off_line < 40.0;
        between += distance > 60.0 && distance < length - 60.0 ? 1 : 0;
        moving += contains(s.mount_asset, "A_Scavenger_Adult_") && !s.mount_hidden ? 1 : 0;
        seated += std::hypot(s.px - s.mx, s.py - s.my) < 30.0 && s.pz > s.mz ? 1 : 0;
        ride_pose += contains(s.proxy_asset, "A_Man_Ride_ScavengerAdult_") ? 1 : 0;
    }
    EXPECT_TRUE(along) << ride_text;
    EXPECT_GE(between, 1) << "seen on the way\n" << ride_text;
    EXPECT_GE(moving, static_cast<int>(ride.size()) - 1) << ride_text;
    EXPECT_GE(seated, static_cast<int>(ride.size()) - 2) << ride_text;
    EXPECT_GE(ride_pose, static_cast<int>(ride.size()) / 2) << ride_text;
    bool ran = false;
    for (const Sample& s : ride) ran = ran || (s.mount_asset == "A_Scavenger_Adult_RunFwd" && s.proxy_asset == "A_Man_Ride_ScavengerAdult_RunFwd");
    EXPECT_TRUE(ran) << ride_text;

    // On foot: the proxy stands beside the mount, out of the rider pose.
    const std::string foot_text = describe(samples, foot_at, pet_at);
    int beside = 0, on_foot = 0;
    for (const Sample& s : samples) {
        if (s.at_ms < foot_at || s.at_ms > pet_at || !s.mount || !s.proxy) continue;
        ++on_foot;
        const double apart = std::hypot(s.px - s.mx, s.py - s.my);
        beside += apart > 80.0 && apart < 400.0 && !contains(s.proxy_asset, "ScavengerAdult") ? 1 : 0;
    }
    ASSERT_GE(on_foot, 3) << foot_text;
    EXPECT_GE(beside, on_foot - 1) << foot_text;

    // Petting: the stroke plays on both.
    const std::string pet_text = describe(samples, pet_at, pet_end);
    int stroking = 0;
    for (const Sample& s : samples) {
        if (s.at_ms < pet_at || s.at_ms > pet_end) continue;
        stroking += s.proxy_asset == "A_Man_N_StrokeScavengerAdult" && s.mount_asset == "A_Scavenger_Adult_N_StrokeScavengerAdult" ? 1 : 0;
    }
    EXPECT_GE(stroking, 2) << pet_text;

    // After the grant ended, B has no mount any more.
    int gone = 0, after = 0;
    for (const Sample& s : samples) {
        if (s.at_ms < ended_at + 1500 || s.at_ms > last_at) continue;
        ++after;
        gone += s.mount ? 0 : 1;
    }
    EXPECT_GE(after, 2) << describe(samples, ended_at, last_at);
    EXPECT_EQ(gone, after) << describe(samples, ended_at, last_at);
}

}  // namespace

// A rider who leaves mid-ride takes its mount along: the server only says that the player left,
// and B's dumps show no mount actor once A's proxy is gone.
TEST(MountsE2E, ARiderWhoLeavesMidRideLeavesNoMountAtB) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const fs::path dumps_b = session.dumps("b");
    const fs::path go_mount = session.root.path / "go-mount", go_ride = session.root.path / "go-ride";
    const fs::path home_a = session.home("Alice"), home_b = session.home("Bob");
    auto a = session.start("Alice", {"--seconds", "180", "--script-text", "1 await " + go_mount.string() + ";2 mount;3 await " + go_ride.string() + ";4 ride 2000 400;"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "180", "--script-text", dump_script(dumps_b, 30, 10200, 8)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));

    // The grant's spawn and arming, the mount and B's copy take their time in the games: each wait
    // is as long in the games' frames (B's dumps) as it would be in milliseconds at full pace.
    DumpCache cache(dumps_b);
    const auto within = [&](int timeout_ms, const std::function<bool()>& state) { return wait_for_frames(cache, timeout_ms * 60 / 1000, state); };
    EXPECT_EQ(session.control("mount-grant 1"), "ok offered");
    ASSERT_TRUE(within(40000, [&] { return count_of(event_log(home_a, "mount-riding.log"), "armed native-interaction-enabled") > 0; }))
        << read_text(home_a / "VekMultiplayer/runtime/mount-spawn.log") << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log")
        << server.output();
    write_text(go_mount, "go");
    ASSERT_TRUE(within(30000, [&] { return server.output().find("mount-observe player=1 phase=2") != std::string::npos; })) << server.output();
    ASSERT_TRUE(within(20000, [&] { return count_of(event_log(home_b, "mount-sync.log"), "remote-mesh-root-composition id=100") > 0; }))
        << read_text(home_b / "VekMultiplayer/runtime/mount-sync.log");
    write_text(go_ride, "go");

    // B's dumps show the mount under A's proxy; then A's game ends mid-ride.
    ASSERT_TRUE(wait_for_frames(cache, 60 * 20, [&] {
        for (const WorldDump& dump : cache.dumps()) {
            const Sample s = sample_of(dump);
            if (s.mount && s.proxy) return true;
        }
        return false;
    }));
    a->kill(SIGTERM);
    EXPECT_EQ(a->wait(30000), 0) << a->output();
    ASSERT_TRUE(server.saw("disconnect player=1", 30000)) << server.output();
    // B takes the leave on in its own frames: the waits are in them.
    ASSERT_TRUE(within(20000, [&] { return count_of(event_log(home_b, "mount-sync.log"), "remote-dropped id=100 owner=1 reason=player-left") > 0; }))
        << read_text(home_b / "VekMultiplayer/runtime/mount-sync.log");
    // B's dumps from when its game took the leave on (its registry and its mounts), however late.
    ASSERT_TRUE(within(20000, [&] { return count_of(main_log(home_b), "remote player left registry player=1") > 0; }));
    const double left_at = monotonic_ms();

    // Two dumps of B after the leave: neither A's proxy nor a mount.
    std::vector<Sample> after;
    ASSERT_TRUE(within(30000, [&] {
        after.clear();
        for (const WorldDump& dump : cache.dumps()) if (dump.at_ms > left_at + 500) after.push_back(sample_of(dump));
        return after.size() >= 2;
    }));
    for (const Sample& s : after) {
        EXPECT_FALSE(s.mount) << describe(samples_of(cache.dumps()), left_at - 3000, left_at + 30000);
        EXPECT_FALSE(s.proxy);
    }
}
