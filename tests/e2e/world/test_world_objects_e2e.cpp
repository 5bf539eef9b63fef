// World objects of client resources end to end: vek-sim-game with the mod, and this process as
// the client runtime, speaking through the runtime's pipe client library (what the runtime's
// world-object script functions send). Objects appear, move and disappear in the game's world
// (its dumps), a raycast names the owner's object, the 17th owner is refused, an owner whose lease
// runs out loses its objects, and a world change resets the owners.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "runtime/bridge/native_pipe_client.hpp"
#include "tests/e2e/session/e2e_process.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace VekE2E;
using nlohmann::json;
using VekMP::Client::NativePipeClient;

namespace {

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

json object_command(const std::string& op, const std::string& id, double x) {
    json c = {{"op", op}, {"id", id}, {"x", x}, {"y", 0}, {"z", 1}, {"pitch", 0}, {"yaw", 0}, {"roll", 0}, {"sx", 1}, {"sy", 1},
              {"sz", 1}, {"hidden", false}, {"collision", true}, {"selected", false}};
    if (op == "create") c["mesh"] = "/Game/Props/Crate.Crate";
    return c;
}

struct Result {
    std::string owner;
    std::int64_t id = 0;
    bool ok = false;
    std::string error, result;
};

// The static mesh actors of a world dump, by x location (centimetres).
std::vector<double> mesh_actor_xs(const fs::path& dump) {
    std::vector<double> xs;
    const json world = json::parse(read_text(dump), nullptr, false);
    if (!world.is_array()) return xs;
    for (const auto& actor : world) {
        if (actor.value("class", "") == "/Script/Engine.StaticMeshActor") xs.push_back(actor["location"][0].get<double>());
    }
    return xs;
}

TEST(WorldObjectsE2E, ObjectsFollowTheirOwnersLeasesAndTheWorld) {
    TempFolder home;
    const fs::path run = home.path / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    const fs::path early = home.path / "early.json", late = home.path / "late.json";
    // At 60 frames a second: a dump at 10 s (every owner's lease still runs), one at 21 s (the
    // lease of an owner that went quiet at about 3 s has run out), a world change at 22 s.
    const std::string script =
        "600 dump " + early.string() + "; 1260 dump " + late.string() + "; 1320 travel 2; 1420 quit";
    // The player sample that places objects needs a joined server session.
    DevServer server(home.path, {"--port", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    std::vector<std::string> args = {std::string(VEK_BIN_DIR) + "/vek-sim-game", "--mod",
                                     std::string(VEK_BIN_DIR) + "/libVekMultiplayerNative.so", "--script-text", script, "--"};
    for (const auto& option : enet_options(port, "Alice")) args.push_back(option);
    Process game(args, {{"XDG_DATA_HOME", home.path.string()}, {"XDG_RUNTIME_DIR", run.string()}}, home.path / "game.out");
    ASSERT_TRUE(game.started());
    NativePipeClient client(static_cast<std::uint32_t>(game.pid()), run);

    std::vector<Result> results;
    std::vector<std::string> resets;
    bool ready = false;
    auto pump = [&] {
        client.poll(steady_ms());
        std::vector<std::uint8_t> bytes;
        while (client.pop_inbound(bytes)) {
            const auto m = PipeTest::decode(bytes);
            if (m.event == "gameplayReady") ready = true;
            if (m.event != "worldObjectResult:v1" || m.arguments.size() != 6) continue;
            const auto& a = m.arguments;
            Result r{std::get<std::string>(a[0]), std::get<std::int64_t>(a[2]), std::get<bool>(a[3]), std::get<std::string>(a[4]),
                     std::get<std::string>(a[5])};
            if (r.id == 0 && r.error == "world-reset") resets.push_back(r.owner);
            results.push_back(std::move(r));
        }
    };
    std::int64_t next_id = 0;
    // Sends a command and waits for its answer.
    auto command = [&](const std::string& owner, const json& c) -> Result {
        const std::int64_t id = ++next_id;
        if (!client.queue_outbound(PipeTest::event_bytes("__vekmp_internal", "worldObjectCommand:v1",
                                                         {owner, std::int64_t{1}, id, c.dump()}))) {
            return {};
        }
        Result found;
        PipeTest::wait_for(
            [&] {
                for (const auto& r : results) {
                    if (r.id == id) found = r;
                }
                return found.id == id;
            },
            pump);
        return found;
    };
    ASSERT_TRUE(PipeTest::wait_for([&] { return ready; }, pump)) << game.output();

    // The local player sample and the mesh support are ready a moment after the game is.
    Result made;
    ASSERT_TRUE(PipeTest::wait_for(
        [&] {
            made = command("props", object_command("create", "crate", 10));
            return made.error != "native-dependencies-pending" && made.error != "world-not-ready";
        },
        pump));
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_TRUE(command("props", object_command("create", "barrel", 40)).ok);
    EXPECT_TRUE(command("props", object_command("update", "crate", 20)).ok);
    EXPECT_TRUE(command("props", json{{"op", "delete"}, {"id", "barrel"}}).ok);
    const Result hit = command("props", json{{"op", "raycast"}, {"x", 15}, {"y", 0}, {"z", 1}, {"tx", 25}, {"ty", 0}, {"tz", 1}});
    ASSERT_TRUE(hit.ok) << hit.error;
    EXPECT_EQ(json::parse(hit.result).value("id", ""), "crate");

    // A second owner places an object, then goes quiet; fourteen more owners fill the table.
    EXPECT_TRUE(command("quiet", object_command("create", "marker", 60)).ok);
    for (int i = 0; i < 14; ++i) EXPECT_TRUE(command("filler" + std::to_string(i), json{{"op", "lease"}}).ok);
    EXPECT_EQ(command("one-too-many", json{{"op", "lease"}}).error, "owner-limit");

    // "props" keeps its lease until the world changes. (An owner's first commands, made while the
    // player was not yet in the session, may already have reset it once.)
    resets.clear();
    std::uint64_t next_lease = 0;
    const bool reset = wait_for(
                           [&] {
                               pump();
                               if (steady_ms() >= next_lease) {
                                   next_lease = steady_ms() + 1000;
                                   client.queue_outbound(PipeTest::event_bytes("__vekmp_internal", "worldObjectCommand:v1",
                                                                               {std::string("props"), std::int64_t{1}, std::int64_t{0},
                                                                                std::string(R"({"op":"lease"})")}));
                               }
                               return std::count(resets.begin(), resets.end(), "props") > 0;
                           },
                           60000);
    EXPECT_TRUE(reset) << game.output();
    EXPECT_EQ(std::count(resets.begin(), resets.end(), "quiet"), 0) << "its lease had run out before";
    ASSERT_EQ(game.wait(60000), 0) << game.output();

    EXPECT_EQ(mesh_actor_xs(early), (std::vector<double>{2000, 6000})) << read_text(early);
    EXPECT_EQ(mesh_actor_xs(late), (std::vector<double>{2000})) << read_text(late);
}

}  // namespace
