// A rider keeps its client scripts' world: vekmp-devserver grants player A a mount, A's game
// (vek-sim-game with the mod) mounts and rides it while this process, speaking as the client
// runtime through its pipe client library, holds a world object and a scripted camera. Neither is
// reset while A rides, the camera's answers carry A's player sample ready and moving with the
// mount, and B's game shows A's proxy on the mount. A also writes its progression catalogue and
// status and its multiplayer dump (debug writes on).

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "protocol/camera_command.hpp"
#include "runtime/bridge/native_pipe_client.hpp"
#include "tests/e2e/session/two_players.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace VekE2E;
using nlohmann::json;
using VekMP::Client::NativePipeClient;

namespace {

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string command_json(VekMP::Camera::Operation op, std::uint32_t duration_ms) {
    VekMP::Camera::Command c;
    c.op = op;
    c.pose = {1, 0, 2, 0, 0, 0, 90};
    c.durationMs = duration_ms;
    return VekMP::Camera::write_camera_command_json(c);
}

// What the pipe brought back: world-object and camera results, and world resets.
struct Answers {
    std::vector<std::string> world_resets;
    std::vector<json> camera;  // {"id", "ok", "phase", "error", "sample"}
    std::map<std::int64_t, bool> objects;
    bool ready = false;
};

}  // namespace

TEST(RidingBridgeE2E, ARidersWorldObjectAndCameraStayWhileItRides) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path go_mount = session.root.path / "go-mount", go_ride = session.root.path / "go-ride";
    const std::string script_a = "1 await " + go_mount.string() + "; 2 mount; 3 await " + go_ride.string() + "; 4 ride 900 400";
    const fs::path home_a = session.home("Alice");
    auto a = session.start("Alice", {"--seconds", "200", "--script-text", script_a}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    const fs::path dumps_b = session.dumps("b");
    auto b = session.start("Bob", {"--seconds", "200", "--script-text", dump_script(dumps_b, 30, 11000, 30)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));

    NativePipeClient client(static_cast<std::uint32_t>(a->pid()));
    Answers answers;
    auto pump = [&] {
        client.poll(steady_ms());
        std::vector<std::uint8_t> bytes;
        while (client.pop_inbound(bytes)) {
            const auto m = PipeTest::decode(bytes);
            const auto& v = m.arguments;
            if (m.event == "gameplayReady") answers.ready = true;
            if (m.event == "worldObjectResult:v1" && v.size() == 6) {
                const std::int64_t id = std::get<std::int64_t>(v[2]);
                if (id == 0 && std::get<std::string>(v[4]) == "world-reset") answers.world_resets.push_back(std::get<std::string>(v[0]));
                answers.objects[id] = std::get<bool>(v[3]);
            }
            if (m.event == "cameraResult:v1" && v.size() == 7) {
                answers.camera.push_back({{"id", std::get<std::int64_t>(v[2])},
                                          {"ok", std::get<bool>(v[3])},
                                          {"phase", std::get<std::string>(v[4])},
                                          {"error", std::get<std::string>(v[5])},
                                          {"sample", json::parse(std::get<std::string>(v[6]), nullptr, false)}});
            }
        }
    };
    ASSERT_TRUE(PipeTest::wait_for([&] { return answers.ready; }, pump)) << a->output();

    std::int64_t next_id = 0;
    auto object_command = [&](const json& c) {
        const std::int64_t id = ++next_id;
        client.queue_outbound(PipeTest::event_bytes("__vekmp_internal", "worldObjectCommand:v1",
                                                    {std::string("props"), std::int64_t{1}, id, c.dump()}));
        PipeTest::wait_for([&] { return answers.objects.count(id) > 0; }, pump);
        return answers.objects.count(id) > 0 && answers.objects[id];
    };
    auto camera_command = [&](VekMP::Camera::Operation op, std::uint32_t duration_ms) {
        const std::int64_t id = ++next_id;
        client.queue_outbound(PipeTest::event_bytes("__vekmp_internal", "cameraCommand:v1",
                                                    {std::string("cam"), std::int64_t{1}, id, command_json(op, duration_ms)}));
        return id;
    };
    auto camera_answer = [&](std::int64_t id, const std::string& phase) -> json {
        json found;
        PipeTest::wait_for(
            [&] {
                for (const auto& r : answers.camera)
                    if (r.value("id", std::int64_t{0}) == id && (phase.empty() || r.value("phase", "") == phase)) found = r;
                return !found.is_null();
            },
            pump);
        return found;
    };

    // The world object and the scripted camera, once the player sample is ready.
    const json crate = {{"op", "create"}, {"id", "crate"}, {"mesh", "/Game/Props/Crate.Crate"}, {"x", 10}, {"y", 0}, {"z", 1},
                        {"pitch", 0}, {"yaw", 0}, {"roll", 0}, {"sx", 1}, {"sy", 1}, {"sz", 1}, {"hidden", false},
                        {"collision", true}, {"selected", false}};
    ASSERT_TRUE(wait_for([&] { return object_command(crate); }, 60000)) << a->output();
    const std::int64_t take = camera_command(VekMP::Camera::Operation::move, 120000);
    const json taken = camera_answer(take, "applied");
    ASSERT_TRUE(taken.is_object() && taken.value("ok", false)) << taken.dump() << "\n" << a->output();
    answers.world_resets.clear();

    // The grant: A's game spawns the rideable mount and arms its riding; A mounts.
    EXPECT_EQ(session.control("mount-grant 1"), "ok offered");
    const auto saw_a = [&](const std::string& log, const std::string& text, int timeout_ms) {
        return wait_for(
            [&] {
                pump();
                return count_of(event_log(home_a, log), text) > 0;
            },
            timeout_ms);
    };
    ASSERT_TRUE(saw_a("mount-riding.log", "armed native-interaction-enabled", 60000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");
    write_text(go_mount, "go");
    ASSERT_TRUE(saw_a("mount-riding.log", "native-riding-confirmed reciprocal-pair", 60000))
        << read_text(home_a / "VekMultiplayer/runtime/mount-riding.log");

    // Riding to (900, 400): the lease is renewed and the camera asked every half second; the
    // answers carry the rider's sample, ready, and moving along with the mount.
    write_text(go_ride, "go");
    std::vector<json> queries;
    const std::uint64_t ride_start = steady_ms();
    std::uint64_t next_ask = 0;
    // At least 8 s, and until the sample has moved a metre (a loaded game rides slowly).
    const auto moved = [&] {
        std::vector<json> ready_samples;
        for (const auto& q : queries)
            if (q.is_object() && q["sample"].is_object() && q["sample"].value("ready", false)) ready_samples.push_back(q["sample"]);
        if (ready_samples.size() < 2) return false;
        const json &first = ready_samples.front(), &last = ready_samples.back();
        return std::hypot(last.value("playerX", 0.0) - first.value("playerX", 0.0), last.value("playerY", 0.0) - first.value("playerY", 0.0)) > 1.0;
    };
    while (steady_ms() - ride_start < 8000 || (!moved() && steady_ms() - ride_start < 40000)) {
        pump();
        if (steady_ms() >= next_ask) {
            next_ask = steady_ms() + 500;
            client.queue_outbound(PipeTest::event_bytes("__vekmp_internal", "worldObjectCommand:v1",
                                                        {std::string("props"), std::int64_t{1}, std::int64_t{0},
                                                         std::string(R"({"op":"lease"})")}));
            queries.push_back(camera_answer(camera_command(VekMP::Camera::Operation::query, 0), ""));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(answers.world_resets.empty()) << "the rider's world objects were reset";
    for (const auto& r : answers.camera) {
        EXPECT_NE(r.value("error", ""), "camera-context-changed") << r.dump();
        EXPECT_NE(r.value("error", ""), "camera-not-ready") << r.dump();
        EXPECT_NE(r.value("phase", ""), "cancelled") << r.dump();
    }
    ASSERT_GE(queries.size(), 10u);
    std::size_t ready = 0;
    std::string not_ready;
    double first_x = 0, last_x = 0, first_y = 0, last_y = 0;
    for (const auto& q : queries) {
        if (!q.is_object() || !q["sample"].is_object() || !q["sample"].value("ready", false)) {
            not_ready += q.dump() + "\n";
            continue;
        }
        const json& sample = q["sample"];
        if (ready++ == 0) {
            first_x = sample.value("playerX", 0.0);
            first_y = sample.value("playerY", 0.0);
        }
        last_x = sample.value("playerX", 0.0);
        last_y = sample.value("playerY", 0.0);
    }
    EXPECT_EQ(ready, queries.size()) << "the rider's sample was not ready in every answer:\n" << not_ready;
    EXPECT_GT(std::hypot(last_x - first_x, last_y - first_y), 1.0) << "the rider's sample did not move with the mount";
    // Still riding at the end: the pairing held the whole time.
    EXPECT_EQ(count_of(event_log(home_a, "mount-riding.log"), "native-dismount-confirmed"), 0u);

    // B's world shows A's proxy on the mount.
    EXPECT_TRUE(wait_for([&] { return count_of(event_log(session.home("Bob"), "mount-sync.log"), "remote-mesh-root-composition") > 0; },
                         30000));

    // A's progression catalogue holds the shipped tables; its status shows the bound pawn.
    const json catalogue = json::parse(read_text(home_a / "VekMultiplayer/runtime/player-progression-catalog.json"), nullptr, false);
    ASSERT_TRUE(catalogue.is_object());
    EXPECT_EQ(catalogue["stats"].size(), 59u);
    EXPECT_EQ(catalogue["skills"].size(), 71u);
    EXPECT_EQ(catalogue["guilds"].size(), 14u);
    EXPECT_EQ(catalogue["testRunes"].size(), 27u);
    EXPECT_EQ(catalogue["testMeleeWeapons"].size(), 103u);
    // The status comes with the authority's progression work (once in 300 ticks while the pawn is
    // bound): the one written before the ride shows the bound pawn.
    const json status = json::parse(read_text(home_a / "VekMultiplayer/runtime/player-progression-status.json"), nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_TRUE(status["liveGame"]["pawnKnown"].get<bool>()) << status.dump();
    // A's multiplayer dump carries the interval between its movement snapshot sends.
    const json dump = json::parse(read_text(home_a / "VekMultiplayer/runtime/native-mp-debug.json"), nullptr, false);
    ASSERT_TRUE(dump.is_object());
    EXPECT_GT(dump["enet"].value("sendIntervalMs", 0.0), 0.0) << dump["enet"].dump();

    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}
