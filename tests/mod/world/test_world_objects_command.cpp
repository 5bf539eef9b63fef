// World objects of client resources on the simulated world: commands as the client runtime sends
// them, the answers, static mesh actors that appear, move and disappear, and raycasts.
#include <gtest/gtest.h>

#include "mod/bridge/camera_services.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/world/state/world_object_upkeep.hpp"
#include "mod/world/state/world_objects_command.hpp"
#include "mod/world/world_policy.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"
#include "sim/sim_world.hpp"

namespace {

using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;
using nlohmann::json;

// The six arguments of a worldObjectResult:v1 message in wire order. The result stays as JSON
// text, so tests can compare it exactly or parse it.
struct Answer {
    std::string owner;
    std::int64_t generation = 0, request = 0;
    bool ok = false;
    std::string error;
    std::string result;
};

// Each test gets its own simulated world, but the object registry and the engine support
// references are global to the process. They are reset here, so nothing a test left behind reaches
// the next one.
class WorldObjects : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        World->load_map();
        VekMP::clear_world_object_registry();
        VekMP::engine_support_references() = {};
        // Creating objects needs engine references that are found by walking the object array in
        // slices of at most 4096 objects a call. A hundred calls cover up to 409,600 objects, so
        // the search is done before a test sends its first command; otherwise a create is answered
        // with "native-dependencies-pending".
        for (int i = 0; i < 100; ++i) VekMP::scan_world_object_engine_support();
        Sample.pawn = World->pawn();
        Sample.controller = World->player_controller();
        Sample.world = World->world();
        Sample.ready = true;
    }
    // Runs before the fixture's members are destroyed, so the spawned actors are removed while
    // their world still exists.
    void TearDown() override { VekMP::clear_world_object_registry(); }

    std::optional<Answer> command(const std::string& owner, std::int64_t generation, std::int64_t request, const json& body) {
        return command_text(owner, generation, request, body.dump());
    }
    // Packs the command into the internal resource event, hands it to the handler and decodes
    // whatever it sends back during the call. An empty optional means that no answer was sent.
    // Tests that use the arrow on the returned value directly rely on an answer; those that expect
    // silence check the optional itself.
    std::optional<Answer> command_text(const std::string& owner, std::int64_t generation, std::int64_t request,
                                       const std::string& body) {
        VekMP::Net::ResourceEventMessage message;
        message.resource = std::string(VekMP::Net::kInternalResourceName);
        message.event = "worldObjectCommand:v1";
        message.arguments = {VekMP::ScriptValue(owner), VekMP::ScriptValue(generation), VekMP::ScriptValue(request),
                             VekMP::ScriptValue(body)};
        std::optional<Answer> answer;
        VekMP::handle_world_objects_command(message, Sample, &Policy, true, [&](const std::vector<std::uint8_t>& bytes) {
            VekMP::Net::ResourceEventMessage decoded;
            // An ASSERT leaves only this lambda, not the test. The answer then stays empty and the
            // caller sees it as missing.
            ASSERT_TRUE(VekMP::Net::decode_resource_event_message(bytes.data(), bytes.size(), decoded));
            EXPECT_EQ(decoded.event, "worldObjectResult:v1");
            // The request id comes back twice: narrowed to 32 bits as the sequence, and in full as
            // the third argument.
            EXPECT_EQ(decoded.sequence, static_cast<std::uint32_t>(request));
            ASSERT_EQ(decoded.arguments.size(), 6u);
            const auto& a = decoded.arguments;
            // std::get throws when an argument holds another type, so a changed wire type fails
            // here and is not silently converted.
            answer = Answer{std::get<std::string>(a[0]), std::get<std::int64_t>(a[1]), std::get<std::int64_t>(a[2]),
                            std::get<bool>(a[3]), std::get<std::string>(a[4]), std::get<std::string>(a[5])};
        });
        return answer;
    }
    // Positions are in metres: x = 10 ends up as 1000 engine units. Every field of a create is
    // present, so a test can turn the object into another command by changing "op" and erasing
    // what does not belong, as the move below does with "mesh".
    static json create(const std::string& id, double x, const std::string& mesh = "/Game/Props/Crate.Crate") {
        return json{{"op", "create"}, {"id", id}, {"mesh", mesh}, {"x", x}, {"y", 0}, {"z", 1}, {"pitch", 0}, {"yaw", 90},
                    {"roll", 0}, {"sx", 1}, {"sy", 1}, {"sz", 1}, {"hidden", false}, {"collision", true}, {"selected", false}};
    }
    // Actors marked as garbage are skipped, since a destroyed actor may still be listed by the
    // world until it is collected.
    std::vector<AActor*> mesh_actors() {
        std::vector<AActor*> out;
        for (AActor* a : World->actors()) {
            if (a != nullptr && !a->IsGarbage() && a->IsA(VekSim::find_class(u"/Script/Engine.StaticMeshActor"))) out.push_back(a);
        }
        return out;
    }

    // Declared before the sample and the policy, so it is destroyed after them; the sample holds
    // raw pointers into this world.
    std::unique_ptr<VekSim::SimWorld> World;
    // Stands for the local player as the game would report it. Tests clear its ready flag to see
    // what is refused while the world is not ready.
    VekMP::LocalPlayerSample Sample;
    VekMP::MultiplayerWorldPolicy Policy;
};

// Checks the two entry points apart: the parser takes raw text and adds the size limit, the
// validator takes JSON that is already parsed. Most refused cases sit just past a limit or differ
// from a valid command in one detail.
TEST(WorldObjectCommands, Validation) {
    struct Case {
        const char* text;
        bool valid;
    };
    // A lease also refuses stray fields, as a later test shows with "x", so this refusal alone
    // does not prove the length limit. The padded pick below does.
    const std::string long_text = R"({"op":"lease","pad":")" + std::string(4100, 'x') + "\"}";
    // The ray to (1000, 0, 1) is about 1000.0005 long and is refused for its length. The last one
    // is only 1 long, but its coordinates are out of range, so both limits are checked separately.
    for (const Case& c : {Case{R"({"op":"lease"})", true}, Case{R"({"op":"clear"})", true}, Case{R"({"op":"clear","id":"a"})", false},
                          Case{R"({"op":"pick"})", true}, Case{R"({"op":"delete","id":"crate-1"})", true},
                          Case{R"({"op":"delete","id":"a.b"})", false}, Case{R"({"op":"jump"})", false}, Case{"[1]", false},
                          Case{"not json", false},
                          Case{R"({"op":"raycast","x":0,"y":0,"z":0,"tx":10,"ty":0,"tz":0})", true},
                          Case{R"({"op":"raycast","x":0,"y":0,"z":0,"tx":1000,"ty":0,"tz":1})", false},
                          Case{R"({"op":"raycast","x":200000,"y":0,"z":0,"tx":200001,"ty":0,"tz":0})", false}}) {
        EXPECT_EQ(VekMP::parse_world_object_command(c.text).has_value(), c.valid) << c.text;
    }
    EXPECT_FALSE(VekMP::parse_world_object_command(long_text).has_value());
    // A command that would pass its rules is still refused past 4096 bytes.
    const auto pick_of = [](std::size_t bytes) {
        std::string text = R"({"op":"pick","pad":""})";
        // The padding goes between the two quotes of the empty "pad" value, two characters before
        // the end. The bare text has 22 characters, so for 4096 bytes 4074 are inserted and the
        // text remains valid JSON.
        text.insert(text.size() - 2, bytes - text.size(), 'x');
        return text;
    };
    EXPECT_TRUE(VekMP::parse_world_object_command(pick_of(4096)).has_value());
    EXPECT_FALSE(VekMP::parse_world_object_command(pick_of(4097)).has_value());
    for (const auto& [length, valid] : std::vector<std::pair<std::size_t, bool>>{{64, true}, {65, false}}) {
        EXPECT_EQ(VekMP::validate_world_object_command(json{{"op", "delete"}, {"id", std::string(length, 'i')}}), valid) << length;
    }
    // A complete, valid create. The loops below copy it and spoil one field at a time, so each
    // refusal can only come from that field.
    json base = {{"op", "create"}, {"id", "a"}, {"mesh", "/Game/Props/Crate.Crate"}, {"x", 0}, {"y", 0}, {"z", 0},
                 {"pitch", 0}, {"yaw", 0}, {"roll", 0}, {"sx", 1}, {"sy", 1}, {"sz", 1}, {"hidden", false},
                 {"collision", true}, {"selected", false}};
    EXPECT_TRUE(VekMP::validate_world_object_command(base));
    // In turn: no object name after the package, two dots in a row, a dot inside a folder name, a
    // hyphen, an empty object name, and a root other than /Game.
    for (const char* mesh : {"/Game/Props/Crate", "/Game/Props/Cr..ate.Crate", "/Game/Props.Crate.Crate", "/Game/Props/Cr-ate.Crate",
                             "/Game/Props/Crate.", "/Engine/Props/Crate.Crate"}) {
        json bad = base;
        bad["mesh"] = mesh;
        EXPECT_FALSE(VekMP::validate_world_object_command(bad)) << mesh;
    }
    // The first three values are out of range, the last two have the wrong type: a number is not
    // taken as a boolean, nor a string as a number.
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
             {"x", 100001}, {"yaw", 36001}, {"sx", 0.001}, {"hidden", 1}, {"z", "1"}}) {
        json bad = base;
        bad[key] = value;
        EXPECT_FALSE(VekMP::validate_world_object_command(bad)) << key;
    }
}

// A malformed envelope or one without a connected pipe is dropped: no answer, no owner entry, no
// object, whatever its command would have done.
TEST_F(WorldObjects, MalformedEnvelopesAreDroppedWithoutAnEffect) {
    using VekMP::ScriptValue;
    // The command itself is valid, so if a broken envelope were let through, an actor would appear
    // and the checks below would notice.
    const std::string body = create("crate-1", 10).dump();
    struct Case {
        const char* what;
        VekMP::ScriptValueList arguments;
        bool connected;
    };
    // Each row breaks one thing in an otherwise sound envelope. The 1.0 rows hold a whole number
    // in a floating-point value and are refused for the type, not the amount. The owner of 97
    // characters is one past the limit of 96.
    const Case cases[] = {
        {"the pipe not connected", {ScriptValue(std::string("race")), ScriptValue(std::int64_t{1}), ScriptValue(std::int64_t{1}), ScriptValue(body)}, false},
        {"generation 0", {ScriptValue(std::string("race")), ScriptValue(std::int64_t{0}), ScriptValue(std::int64_t{1}), ScriptValue(body)}, true},
        {"a negative request id", {ScriptValue(std::string("race")), ScriptValue(std::int64_t{1}), ScriptValue(std::int64_t{-1}), ScriptValue(body)}, true},
        {"a generation that is no integer", {ScriptValue(std::string("race")), ScriptValue(1.0), ScriptValue(std::int64_t{1}), ScriptValue(body)}, true},
        {"a request id that is no integer", {ScriptValue(std::string("race")), ScriptValue(std::int64_t{1}), ScriptValue(1.0), ScriptValue(body)}, true},
        {"three arguments", {ScriptValue(std::string("race")), ScriptValue(std::int64_t{1}), ScriptValue(std::int64_t{1})}, true},
        {"five arguments", {ScriptValue(std::string("race")), ScriptValue(std::int64_t{1}), ScriptValue(std::int64_t{1}), ScriptValue(body), ScriptValue(true)}, true},
        {"a 97-character owner", {ScriptValue(std::string(97, 'a')), ScriptValue(std::int64_t{1}), ScriptValue(std::int64_t{1}), ScriptValue(body)}, true},
    };
    for (const Case& c : cases) {
        VekMP::Net::ResourceEventMessage message;
        message.resource = std::string(VekMP::Net::kInternalResourceName);
        message.event = "worldObjectCommand:v1";
        message.arguments = c.arguments;
        int answers = 0;
        // The handler is called directly because the fixture's helper cannot express these cases:
        // it always sends four arguments over a connected pipe.
        VekMP::handle_world_objects_command(message, Sample, &Policy, c.connected, [&](const std::vector<std::uint8_t>&) { ++answers; });
        EXPECT_EQ(answers, 0) << c.what;
        EXPECT_TRUE(VekMP::world_object_registry().owners.empty()) << c.what;
        EXPECT_TRUE(mesh_actors().empty()) << c.what;
    }
    // The same command in a sound envelope is carried out.
    ASSERT_TRUE(command("race", 1, 1, create("crate-1", 10))->ok);
    EXPECT_EQ(mesh_actors().size(), 1u);
}

// Forgetting the registry (a new client, the pipe down, a world change) destroys every spawned
// actor, empties every owner and forgets the remembered world.
TEST_F(WorldObjects, ClearingTheRegistryDestroysTheObjectsAndForgetsTheWorld) {
    ASSERT_TRUE(command("race", 1, 1, create("crate-1", 10))->ok);
    ASSERT_TRUE(command("quest", 1, 2, create("crate-2", 20))->ok);
    ASSERT_EQ(mesh_actors().size(), 2u);
    // Clearing empties this global registry in place, so the reference is still good for the
    // checks after the call.
    VekMP::WorldObjectRegistry& registry = VekMP::world_object_registry();
    ASSERT_NE(registry.world.handle, 0u);
    VekMP::clear_world_object_registry();
    EXPECT_TRUE(mesh_actors().empty());
    EXPECT_TRUE(registry.owners.empty());
    EXPECT_EQ(registry.world.handle, 0u);
    EXPECT_EQ(registry.world.object, nullptr);
    EXPECT_TRUE(registry.world.path_name.empty());
}

// Follows one crate through its life. The request ids only need to match their answers; the order
// of the commands matters, as each step uses what the one before left behind.
TEST_F(WorldObjects, CreateMoveRaycastAndDelete) {
    auto answer = command("race", 1, 7, create("crate-1", 10));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->error;
    EXPECT_EQ(answer->result, R"({"id":"crate-1"})");
    EXPECT_EQ(answer->owner, "race");
    ASSERT_EQ(mesh_actors().size(), 1u);
    // The actor and its root component are fetched once and used again after the update, so the
    // later check proves that the same object was moved and not replaced by a new one.
    AActor* actor = mesh_actors()[0];
    UObject* root = E::fields(actor).get<UObject*>(u"RootComponent");
    // 10 m times 100 units per metre.
    EXPECT_EQ(E::fields(root).get_vector(u"RelativeLocation").X, 1000);
    // A rotator is stored as pitch, yaw, roll, so read as a vector its yaw of 90 is found in Y.
    EXPECT_EQ(E::fields(root).get_vector(u"RelativeRotation").Y, 90);
    EXPECT_TRUE(E::fields(actor).get_bool(u"bActorEnableCollision"));
    EXPECT_TRUE(E::fields(actor).get_bool(u"bActorHasBegunPlay"));
    EXPECT_TRUE(Policy.owned_set.count(actor)) << "the policy leaves it alone";
    EXPECT_EQ(E::fields(root).get<uint8>(u"Mobility"), 2) << "movable";

    // An update carries the same fields as a create except the mesh. The object is sent a second
    // time at the end of the test, when the crate no longer exists.
    json move = create("crate-1", 20);
    move["op"] = "update";
    move.erase("mesh");
    EXPECT_TRUE(command("race", 1, 8, move)->ok);
    EXPECT_EQ(E::fields(root).get_vector(u"RelativeLocation").X, 2000);

    // A ray through the crate names it; a ray past it hits nothing.
    auto hit = command("race", 1, 9, json{{"op", "raycast"}, {"x", 15}, {"y", 0}, {"z", 1}, {"tx", 25}, {"ty", 0}, {"tz", 1}});
    ASSERT_TRUE(hit && hit->ok) << (hit ? hit->error : "");
    const json h = json::parse(hit->result);
    EXPECT_TRUE(h["hit"].get<bool>());
    EXPECT_EQ(h["id"], "crate-1");
    // The crate's centre is at x = 20 and its near face half a metre before it, so a ray coming
    // from x = 15 stops at 19.5. The normal of -1 points back to where the ray started.
    EXPECT_NEAR(h["x"].get<double>(), 19.5, 1e-9);
    EXPECT_EQ(h["nx"].get<double>(), -1);
    auto miss = command("race", 1, 10, json{{"op", "raycast"}, {"x", 15}, {"y", 5}, {"z", 1}, {"tx", 25}, {"ty", 5}, {"tz", 1}});
    EXPECT_EQ(json::parse(miss->result), json({{"hit", false}}));
    // Another owner's ray hits the crate but does not name it.
    auto other = command("other", 1, 11, json{{"op", "raycast"}, {"x", 15}, {"y", 0}, {"z", 1}, {"tx", 25}, {"ty", 0}, {"tz", 1}});
    EXPECT_EQ(json::parse(other->result)["id"], "");

    EXPECT_EQ(command("race", 1, 12, create("crate-1", 30))->error, "id-already-exists");
    EXPECT_TRUE(command("race", 1, 13, json{{"op", "delete"}, {"id", "crate-1"}})->ok);
    EXPECT_TRUE(mesh_actors().empty());
    // Deleting an id that is already gone succeeds, so a client may repeat a delete. An update of
    // the same missing id is an error, since it has nothing to move.
    EXPECT_TRUE(command("race", 1, 14, json{{"op", "delete"}, {"id", "crate-1"}})->ok);
    EXPECT_EQ(command("race", 1, 15, move)->error, "object-invalid-or-transform-failed");
}

TEST_F(WorldObjects, OwnersGenerationsAndRefusals) {
    ASSERT_TRUE(command("race", 5, 1, create("a", 10))->ok);
    // Generation 3 is older than the 5 this owner has already used, so the command is refused
    // before it can touch the owner's objects.
    EXPECT_EQ(command("race", 3, 2, json{{"op", "lease"}})->error, "stale-generation");
    // A newer generation removes the owner's objects first.
    EXPECT_TRUE(command("race", 6, 3, json{{"op", "lease"}})->ok);
    EXPECT_TRUE(mesh_actors().empty());

    // "race" is already an owner, so fifteen more make sixteen. The next new name is refused,
    // while a known one is still served.
    for (int i = 1; i < 16; ++i) ASSERT_TRUE(command("owner" + std::to_string(i), 1, 1, json{{"op", "lease"}})->ok);
    EXPECT_EQ(command("owner16", 1, 1, json{{"op", "lease"}})->error, "owner-limit");
    EXPECT_TRUE(command("owner3", 1, 1, json{{"op", "lease"}})->ok) << "the sixteen owners keep working";

    // Both paths give the same error, whether the asset turns out to be unusable or cannot be
    // found.
    EXPECT_EQ(command("race", 6, 4, create("b", 10, "/Game/Props/NotAMesh.NotAMesh"))->error, "mesh-load-or-spawn-failed");
    EXPECT_EQ(command("race", 6, 5, create("b", 10, "/Game/Props/Missing.Missing"))->error, "mesh-load-or-spawn-failed");
    EXPECT_TRUE(mesh_actors().empty()) << "no half-made actor is left";
    EXPECT_EQ(command("race", 6, 6, json{{"op", "clear"}, {"id", "x"}})->error, "invalid-command");
    EXPECT_FALSE(command("race", 6, 0, json{{"op", "jump"}})) << "request id 0 gets no answer";
    // A bad owner name makes the envelope itself malformed, so these two are dropped without an
    // answer, unlike the refusals above.
    EXPECT_FALSE(command("bad.name", 1, 1, json{{"op", "lease"}}));
    EXPECT_FALSE(command("", 1, 1, json{{"op", "lease"}}));
    // A 96-character name passes its rule (and meets the owner limit).
    EXPECT_EQ(command(std::string(96, 'a'), 1, 1, json{{"op", "clear"}})->error, "owner-limit");

    // Only work on the world needs a ready world: the create is refused, while a lease still
    // succeeds and keeps the owner alive.
    Sample.ready = false;
    EXPECT_EQ(command("race", 6, 7, create("c", 10))->error, "world-not-ready");
    EXPECT_TRUE(command("race", 6, 8, json{{"op", "lease"}})->ok);
    Sample.ready = true;
    // Emptied without scanning again, so the next create finds no engine references although the
    // world is ready.
    VekMP::engine_support_references() = {};
    EXPECT_EQ(command("race", 6, 9, create("c", 10))->error, "native-dependencies-pending");
}

// The lease is renewed by every command that gets past the generation check, whatever its outcome;
// "clear" takes the owner's objects; a refusal is logged only when it is answered.
TEST_F(WorldObjects, LeaseRenewalClearAndTheRejectionLine) {
    // The lease lasts 15 s. Commands at 100,000 ms give a deadline of 115,000, and one accepted
    // after the clock moves on by 1000 ms gives 116,000.
    VekMP::Platform::FakeClock clock;
    clock.tick_ms = 100'000;
    VekMP::Platform::ScopedClock scoped(clock);
    std::vector<std::u16string> lines;
    // The sink writes to a local vector, so it has to be taken out again before the test returns.
    VekMP::set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line); });
    auto deadline = [] { return VekMP::world_object_registry().owners.at("race").lease_deadline_ms; };

    ASSERT_TRUE(command("race", 2, 1, create("a", 10))->ok);
    ASSERT_TRUE(command("race", 2, 2, create("b", 40))->ok);
    EXPECT_EQ(deadline(), 115'000u);
    clock.advance_ms(1000);
    EXPECT_EQ(command("race", 1, 3, json{{"op", "lease"}})->error, "stale-generation");
    // The generation is right, but a lease takes no "x". The body is checked before the renewal,
    // so the deadline stays where it was.
    EXPECT_EQ(command("race", 2, 4, json{{"op", "lease"}, {"x", 1}})->error, "invalid-command");
    EXPECT_EQ(deadline(), 115'000u) << "neither a stale nor an invalid command renews the lease";
    Sample.ready = false;
    EXPECT_EQ(command("race", 2, 5, create("c", 10))->error, "world-not-ready");
    EXPECT_EQ(deadline(), 116'000u) << "a refused operation still renews it";
    Sample.ready = true;

    // Drops the lines of the refusals above, so the checks below see only their own commands.
    lines.clear();
    EXPECT_FALSE(command("race", 2, 0, json{{"op", "jump"}}));
    EXPECT_TRUE(lines.empty()) << "request id 0: no answer and no line";
    // The id "a" is still in use, so this is a refusal with a real request id and gives exactly
    // one log line.
    EXPECT_FALSE(command("race", 2, 6, create("a", 10))->ok);
    EXPECT_EQ(lines, std::vector<std::u16string>{u"WorldObjects: operation rejected (details in client result)"});
    lines.clear();
    EXPECT_TRUE(command("race", 2, 7, json{{"op", "lease"}})->ok);
    EXPECT_TRUE(lines.empty());

    // Only "a" and "b" exist; the create of "c" was refused while the world was not ready.
    ASSERT_EQ(mesh_actors().size(), 2u);
    const auto cleared = command("race", 2, 8, json{{"op", "clear"}});
    ASSERT_TRUE(cleared && cleared->ok);
    EXPECT_EQ(cleared->result, "{}");
    EXPECT_TRUE(mesh_actors().empty());
    // Clearing takes the objects but keeps the owner's entry, so its lookup still succeeds here.
    EXPECT_TRUE(VekMP::world_object_registry().owners.at("race").objects.empty());
    VekMP::set_main_log_sink({});
}

// The mesh is rooted only while the spawn runs, unless it was rooted before.
TEST_F(WorldObjects, TheMeshKeepsItsRootState) {
    RC::Unreal::FSoftObjectPath path;
    path.SetPath(RC::StringViewType(u"/Game/Props/Crate.Crate"));
    UObject* mesh = path.TryLoad();
    ASSERT_NE(mesh, nullptr);
    // The first half of the test means something only if the mesh starts unrooted. The second half
    // roots it by hand and checks that the spawn does not take that root away.
    ASSERT_FALSE(mesh->GetObjectItem()->IsRootSet());
    ASSERT_TRUE(command("race", 1, 1, create("a", 10))->ok);
    EXPECT_FALSE(mesh->GetObjectItem()->IsRootSet());
    mesh->GetObjectItem()->SetRootSet();
    ASSERT_TRUE(command("race", 1, 2, create("b", 40))->ok);
    EXPECT_TRUE(mesh->GetObjectItem()->IsRootSet());
    // The root set by hand is removed again, as nothing else here would release it.
    mesh->GetObjectItem()->UnsetRootSet();
    // A spawned object does not tick.
    for (AActor* actor : mesh_actors()) EXPECT_FALSE(E::fields(actor).get_bool(u"bTickEnabled"));
}

// "pick" traces from the cursor over the game's client area, through the overlay window when it has
// the focus; any other focus, a cursor outside, a minimised or hidden window give no trace.
TEST_F(WorldObjects, PickTracesFromTheCursorOnlyOverTheGame) {
    using namespace VekMP::Platform;
    // The simulated window system is shared by the process, so it is reset both before and after
    // the test.
    HeadlessWindowSystem& windows = headless_window_system();
    windows.reset();
    const std::uint32_t pid = current_process_id();
    const WindowHandle game = windows.create_window(u"VekSimGameWindow");
    windows.set_visible(game, true);
    // The values are left, top, right and bottom: a client area of 800 by 600 with its centre at
    // (500, 350).
    windows.set_rect(game, 100, 50, 900, 650);
    // The overlay runs in another process. What ties it to this game is its class, its owner
    // window and the property that carries the game's process id.
    const WindowHandle overlay = windows.create_window(u"VekMP-RmlUi-DX12-Overlay", 1, pid + 1);
    windows.set_owner_window(overlay, game);
    windows.set_property(overlay, u"VekMP.GuiCursor.GameProcess.v1", pid);
    const WindowHandle other = windows.create_window(u"VekMP-RmlUi-DX12-Overlay", 1, pid + 2);
    windows.set_owner_window(other, game);
    // Same class and same owner as the real overlay, but the property names another process, so
    // focus on it must not count as focus on this game.
    windows.set_property(other, u"VekMP.GuiCursor.GameProcess.v1", pid + 7);
    const WindowHandle stranger = windows.create_window(u"SomeEditor", 1, pid + 3);
    windows.set_visible(stranger, true);
    windows.set_rect(stranger, 100, 50, 900, 650);
    // Only its class tells it apart from the overlay.
    windows.set_property(stranger, u"VekMP.GuiCursor.GameProcess.v1", pid);
    windows.set_owner_window(stranger, game);

    // The view: from 1 m above the origin along +x, 90 degrees wide.
    UObject* manager = E::fields(World->player_controller()).get<UObject*>(u"PlayerCameraManager");
    auto* cache_property = CastField<FStructProperty>(manager->GetPropertyByNameInChain(u"CameraCachePrivate"));
    ASSERT_NE(cache_property, nullptr);
    // The view lies in a struct nested in the camera manager's cache. Both wrappers work on the
    // manager's own memory, so the values set below are those the pick reads.
    E::Parms cache(cache_property->GetStruct(), cache_property->ContainerPtrToValuePtr<void>(manager));
    auto* pov_property = CastField<FStructProperty>(cache.property(u"POV"));
    E::Parms pov(pov_property->GetStruct(), cache.value_ptr(u"POV"));
    pov.set_vector(u"Location", E::FVector{0, 0, 100});
    pov.set_vector(u"Rotation", E::FVector{0, 0, 0});
    pov.set<float>(u"FOV", 90.0f);
    ASSERT_TRUE(command("race", 1, 1, create("crate-1", 10))->ok);

    // One arrangement of focus, cursor and game window, with the outcome expected of a pick.
    struct Case {
        const char* what;
        WindowHandle focus;
        int cursor_x, cursor_y;
        bool iconic, visible;
        const char* answer;  // the result; nullptr for the crate hit
    };
    // From the centre the ray runs level at a height of 1 m and meets the crate at x = 9.5. At the
    // top edge it climbs 300/400 = 0.75 m per metre, so it is about 8 m high there and misses.
    // That miss is a successful answer; the rows with "null" never trace at all.
    const Case cases[] = {
        {"the game has the focus, cursor in the middle", game, 500, 350, false, true, nullptr},
        {"the overlay of this game has the focus", overlay, 500, 350, false, true, nullptr},
        {"the cursor high up: the ray passes over the crate", game, 500, 50, false, true, R"({"hit":false})"},
        {"an overlay naming another game", other, 500, 350, false, true, "null"},
        {"another program's window", stranger, 500, 350, false, true, "null"},
        {"nothing has the focus", 0, 500, 350, false, true, "null"},
        {"the cursor right of the client area", game, 950, 350, false, true, "null"},
        {"the cursor above the client area", overlay, 500, 20, false, true, "null"},
        {"the game minimised", overlay, 500, 350, true, true, "null"},
        {"the game hidden", game, 500, 350, false, false, "null"},
    };
    std::int64_t request = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        windows.set_foreground(c.focus);
        windows.set_cursor_position(c.cursor_x, c.cursor_y);
        // Both window states are set for every row, so a minimised or hidden window from one case
        // does not carry over into the next.
        windows.set_iconic(game, c.iconic);
        windows.set_visible(game, c.visible);
        const auto answer = command("race", 1, ++request, json{{"op", "pick"}});
        ASSERT_TRUE(answer);
        if (c.answer == nullptr) {
            ASSERT_TRUE(answer->ok) << answer->error;
            const json hit = json::parse(answer->result);
            EXPECT_EQ(hit["id"], "crate-1");
            EXPECT_NEAR(hit["x"].get<double>(), 9.5, 1e-6);
            EXPECT_NEAR(hit["z"].get<double>(), 1.0, 1e-6);
        } else if (std::string(c.answer) == "null") {
            // No trace is reported as an error, so the client can tell it from a ray that was cast
            // and hit nothing.
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->error, "raycast-unavailable");
            EXPECT_EQ(answer->result, "null");
        } else {
            EXPECT_TRUE(answer->ok) << answer->error;
            EXPECT_EQ(answer->result, c.answer);
        }
    }
    windows.reset();
}

// A support reference that no longer proves its object is searched for again.
TEST_F(WorldObjects, AStaleSupportReferenceIsFoundAgain) {
    VekMP::EngineSupportReferences& refs = VekMP::engine_support_references();
    const VekMP::EngineSupportReference found = refs.static_mesh_actor_class;
    ASSERT_NE(found.handle, 0u);
    // The handle still leads to the right class, but the recorded name no longer matches it. The
    // reference must fail on that alone.
    refs.static_mesh_actor_class.full_name = u"Class /Script/Engine.SomethingElse";
    EXPECT_EQ(command("race", 1, 1, create("a", 10))->error, "native-dependencies-pending");
    // The repeated search has to arrive at the same object as before, not merely at something that
    // passes.
    for (int i = 0; i < 100; ++i) VekMP::scan_world_object_engine_support();
    EXPECT_EQ(refs.static_mesh_actor_class.handle, found.handle);
    EXPECT_EQ(refs.static_mesh_actor_class.full_name, found.full_name);
    EXPECT_TRUE(command("race", 1, 2, create("a", 10))->ok);
}

// The support search walks at most 4096 objects a tick, from where it stopped, and wraps.
TEST_F(WorldObjects, TheSupportSearchWalksAtMost4096ObjectsATick) {
    // The end of the array before the filler is added. A search that starts here meets only filler
    // in its first slice.
    const std::uint32_t start = static_cast<std::uint32_t>(FUObjectArray::GetObjectArrayNum());
    std::vector<UObject*> filler;
    for (int i = 0; i < 5000; ++i) filler.push_back(NewObject<UObject>(World->level(), UObject::StaticClass()));
    // The array must reach beyond one full slice from the start, or the walk would come to its end
    // and wrap before the limit of 4096 is seen.
    ASSERT_GT(FUObjectArray::GetObjectArrayNum(), static_cast<std::int32_t>(start + 4096));
    VekMP::EngineSupportReferences& refs = VekMP::engine_support_references();
    refs = {};
    refs.scan_cursor = start;  // past the engine's own classes
    VekMP::scan_world_object_engine_support();
    // Exactly one slice further, and the class is still not found because it lies before the
    // starting point.
    EXPECT_EQ(refs.scan_cursor, start + 4096);
    EXPECT_EQ(refs.static_mesh_actor_class.handle, 0u);
    // The loop ends as soon as the last reference checked is found; the bound of ten calls keeps a
    // search that never wraps from running forever.
    for (int i = 0; i < 10 && refs.gameplay_statics_defaults.handle == 0; ++i) VekMP::scan_world_object_engine_support();
    EXPECT_NE(refs.static_mesh_actor_class.handle, 0u) << "the search wrapped to the start";
    EXPECT_NE(refs.gameplay_statics_defaults.handle, 0u);
}

}  // namespace
