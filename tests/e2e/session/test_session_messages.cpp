// The session's message handlers through real programs: two vek-sim-game players and
// vekmp-devserver. A's combat messages (injected at the server as A's own) reach B's handlers with
// A's id, a position command moves A's pawn and is acknowledged, and hostile bodies of every
// handled type leave both games running.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/packet.hpp"
#include "tests/common/test_message.hpp"
#include "protocol/resource_event.hpp"
#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using VekMP::MessageType;
using Msg = vektest::TestMessage;


TEST(SessionMessages, RelaysPositionCommandsAndHostileBodies) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    auto a = session.start("Alice", {"--seconds", "90"}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "90"}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(bob), "remote player joined registry player=1") > 0; }, 20000));

    // A's action, equipment, ranged release and cast, as the server receives them from A.
    const std::uint32_t kAlice = 1;
    Msg action(MessageType::Action, 92);
    action.put(7, kAlice).put(11, std::uint32_t{5}).put(35, std::uint8_t{3}).put(36, std::uint8_t{3});
    action.put(37, std::uint8_t{1}).put(41, std::uint16_t{0x30}).put(47, std::uint32_t{99});
    Msg equipment(MessageType::EquipmentState, 36);
    equipment.put(7, kAlice).put(11, std::uint32_t{1}).put(23, std::uint8_t{1}).put(24, std::uint8_t{1});
    equipment.put(26, std::uint16_t{6}).put(28, std::uint32_t{77});
    Msg release(MessageType::RangedRelease, 77);
    release.put(7, kAlice).put(11, std::uint32_t{3}).put(15, std::uint32_t{4}).put(19, std::uint32_t{1});
    release.put(31, std::uint8_t{7}).put(32, std::uint8_t{10}).put(35, std::uint16_t{3}).put(61, 1.0f);
    Msg cast(MessageType::MagicCastIntent, 82);
    cast.put(7, kAlice).put(11, std::uint32_t{6}).put(15, std::uint32_t{1}).put(27, std::uint16_t{2});
    cast.put(29, std::uint8_t{2}).put(31, std::uint8_t{1}).put(34, VekMP::kCatalogueCheckValue);
    for (const Msg* m : {&action, &equipment, &release, &cast}) {
        ASSERT_EQ(control(control_port, "inject 1 " + m->hex()), "ok") << server.output();
    }
    const auto seen = [&](const char* log, const std::string& text) { return count_of(event_log(bob, log), text) > 0; };
    // The accepted action in A's action trace of B's combat dump.
    EXPECT_TRUE(wait_for(
        [&] {
            return read_text(bob / "VekMultiplayer" / "runtime" / "native-combat-debug.json")
                       .find("\"stage\": \"accepted\", \"playerId\": 1, \"actionId\": 5, \"type\": \"Attack\"") != std::string::npos;
        },
        15000));
    EXPECT_TRUE(wait_for([&] { return seen("equipment-presentation.log", "stage=remote-equipment-receive player=1"); },
                         15000));
    EXPECT_TRUE(wait_for([&] { return seen("ranged-sync.log", "stage=remote-release-state player=1 actionId=3"); }, 15000));
    EXPECT_TRUE(wait_for([&] { return seen("remote-visual-trace.log", "event=remote-cast-state player=1 cast=6"); },
                         15000));

    // A position command from the server moves A's pawn; the read-back is acknowledged.
    VekMP::Net::ResourceEventMessage command;
    command.flags = VekMP::Net::kResourceEventFromServer;
    command.resource = "spawner";
    command.event = "vek:playerControl:v1";
    command.arguments = {std::string("set_position"), std::int64_t{7}, 1234.0, 567.0, 89.0, 90.0};
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(VekMP::Net::encode_resource_event_message(command, bytes));
    Msg event(MessageType::ResourceEvent, bytes.size());
    event.bytes = bytes;
    ASSERT_EQ(control(control_port, "send 1 " + event.hex()), "ok");
    EXPECT_TRUE(server.saw("position-ack player=1 command=7 x=1234 y=567", 15000)) << server.output();
    EXPECT_TRUE(wait_for([&] { return count_of(main_log(alice), "server Lua teleport applied and acknowledgement sent") == 1; },
                         5000));

    // Hostile bodies of every handled type, to both players: all bytes 0xFF, and A's id with
    // every other byte 0xFF (NaN floats, huge counters).
    const std::pair<MessageType, std::size_t> types[] = {
        {MessageType::RemoteSnapshot, 67},  {MessageType::Action, 92},          {MessageType::EquipmentState, 36},
        {MessageType::ActionRelay, 92},     {MessageType::HitResult, 78},       {MessageType::ProgressionDelta, 39},
        {MessageType::ProgressionSnapshot, 521}, {MessageType::WeaponLoadout, 33}, {MessageType::SpellCastState, 96},
        {MessageType::SpellProjectileSpawn, 65}, {MessageType::SpellProjectileSnapshot, 47},
        {MessageType::SpellProjectileDespawn, 20}, {MessageType::SpellImpact, 73}, {MessageType::StateSync, 67},
        {MessageType::ConsumableResult, 56}, {MessageType::ArmorIntent, 35},    {MessageType::LifeState, 47},
        {MessageType::RangedState, 91},     {MessageType::RangedProjectile, 87}, {MessageType::RangedShotUpdate, 47},
        {MessageType::RangedShotClear, 20}, {MessageType::RangedImpact, 79},    {MessageType::RangedSync, 95},
        {MessageType::WorldItemState, 63},  {MessageType::ScriptedAnimation, 31}, {MessageType::WorldEnvironment, 37},
        {MessageType::PlayerJoined, 19},    {MessageType::PlayerLeft, 19}};
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [type, size] : types) {
        Msg ones(type, size);
        std::memset(ones.bytes.data() + 7, 0xFF, size - 7);
        Msg named = ones;
        named.put(7, kAlice).put(11, kAlice);
        for (const char* player : {"1", "2"}) {
            for (const Msg* m : {&ones, &named}) {
                ASSERT_EQ(control(control_port, std::string("send ") + player + " " + m->hex() + " 20"), "ok");
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    // Still joined: the server lists both players as welcomed.
    const std::string list = control(control_port, "list");
    EXPECT_NE(list.find("1:welcomed:Alice"), std::string::npos) << list;
    EXPECT_NE(list.find("2:welcomed:Bob"), std::string::npos) << list;
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    for (const fs::path& home : {alice, bob}) {
        const auto log = main_log(home);
        // Refusals the server can cause per message reach the log at most once a second.
        const std::size_t refusals = count_of(log, "scripted animation packet rejected: invalid payload");
        EXPECT_GE(refusals, 1u);
        EXPECT_LE(refusals, static_cast<std::size_t>(seconds) + 2) << home;
        EXPECT_LE(count_of(log, "authoritative world item state rejected"), static_cast<std::size_t>(seconds) + 2);
    }
    EXPECT_TRUE(sanitizer_clean(read_text(alice / "sim-output.txt")));
    EXPECT_TRUE(sanitizer_clean(read_text(bob / "sim-output.txt")));
}

// Floods of messages whose handling writes a line each: a Welcome flood, a flood of inventory
// operations past the queue's bound, a burst of A's spell releases whose projectiles B shows, and
// a burst of announced players whose spell presentation reports its status. Each line reaches the main log folded: a few lines, one of them with the count of those left out.
TEST(SessionMessages, FloodsOfRepeatedLinesAreFolded) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path bob = session.home("Bob");
    auto a = session.start("Alice", {"--seconds", "90"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "90"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    const auto folded = [&](const std::string& line) {
        return wait_for([&] {
            for (const std::string& l : main_log(bob))
                if (l.find(line) != std::string::npos && l.find("similar lines left out)") != std::string::npos) return true;
            return false;
        }, 20000);
    };

    // 3,000 Welcomes of Bob's own id.
    Msg welcome(MessageType::Welcome, 31);
    welcome.put(7, std::uint32_t{2}).put(23, std::uint64_t{1});
    ASSERT_EQ(control(control_port, "send 2 " + welcome.hex() + " 3000"), "ok");
    EXPECT_TRUE(folded("ENet welcome player=2")) << server.output();
    EXPECT_LT(count_of(main_log(bob), "ENet welcome player="), 60u);

    // 10,000 inventory operations in one burst: more than the queue holds.
    VekMP::Net::ResourceEventMessage set;
    set.flags = VekMP::Net::kResourceEventFromServer;
    set.resource = "core";
    set.event = "vek:playerControl:v1";
    set.arguments = {std::string("inventory_set"), std::string("itfo_apple"), std::int64_t{3}};
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(VekMP::Net::encode_resource_event_message(set, bytes));
    Msg event(MessageType::ResourceEvent, bytes.size());
    event.bytes = bytes;
    ASSERT_EQ(control(control_port, "send 2 " + event.hex() + " 10000"), "ok");
    EXPECT_TRUE(folded("authoritative inventory queue overflow: oldest operation dropped"));
    EXPECT_LT(count_of(main_log(bob), "authoritative inventory queue overflow"), 60u);

    // 200 spell releases of A: the server launches a projectile for each, which B shows.
    for (std::uint32_t i = 0; i < 200; ++i) {
        Msg cast(MessageType::MagicCastIntent, 82);
        cast.put(7, std::uint32_t{1}).put(11, 100 + i).put(15, std::uint32_t{1}).put(27, std::uint16_t{2});
        // Phase 5, the release: from above the start along x.
        cast.put(29, std::uint8_t{5}).put(31, std::uint8_t{1}).put(34, VekMP::kCatalogueCheckValue);
        cast.put(42, 0.0f).put(46, 0.0f).put(50, 150.0f).put(54, 1.0f).put(58, 0.0f).put(62, 0.0f);
        ASSERT_EQ(control(control_port, "inject 1 " + cast.hex()), "ok");
    }
    EXPECT_TRUE(server.saw("spell-projectile player=1", 10000)) << server.output();
    EXPECT_TRUE(folded("magic: projectile visual spawned")) << server.output();
    EXPECT_LT(count_of(main_log(bob), "magic: projectile visual spawned"), 60u);

    // 60 players announced with new ids: each record starts with no spell owner, and its first
    // presentation pass reports it, one status line per player.
    const std::string no_owner = "runeVisual=destroyed-no-presentation-owner";
    for (std::uint32_t id = 100; id < 160; ++id) {
        Msg joined(MessageType::PlayerJoined, 19);
        joined.put(7, id);
        ASSERT_EQ(control(control_port, "send 2 " + joined.hex()), "ok");
    }
    EXPECT_TRUE(folded(no_owner)) << count_of(main_log(bob), no_owner);
    EXPECT_LT(count_of(main_log(bob), no_owner), 20u);
    EXPECT_TRUE(b->running()) << b->output();
}

// A server that floods monsters with new keys and world items: both stop at their caps, each
// refusal folded into one line a second, and the game keeps running. Once every proxy and visual
// is shown and nothing changes, B's game keeps the frame rate it had before the flood (from its own
// dumps' frames and times, less the time it waited for a processor): a settled world at the caps
// does not stall the game's frames.
TEST(SessionMessages, MonsterAndWorldItemFloodsStopAtTheirCaps) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path bob = session.home("Bob"), dumps_b = session.dumps("b");
    auto a = session.start("Alice", {"--seconds", "200"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "200", "--script-text", dump_script(dumps_b, 60, 12000, 240)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));

    // Frames a second of B's game over its dumps written from `from` on (0 when fewer than 3). The
    // dumps are 4 s apart: writing one of the flooded world costs the game frames too.
    DumpCache cache_b(dumps_b);
    const auto frame_rate = [&](double from) {
        const WorldDump* first = nullptr;
        const WorldDump* last = nullptr;
        int n = 0;
        for (const WorldDump& dump : cache_b.dumps()) {
            if (dump.at_ms < from) continue;
            if (first == nullptr) first = &dump;
            last = &dump;
            ++n;
        }
        if (n < 3 || last->at_ms <= first->at_ms) return 0.0;
        return (last->frame - first->frame) * 1000.0 / (last->at_ms - first->at_ms);
    };
    // The same over fifteen seconds of B's frames from now; with `unstarved`, counting only the time
    // B's game thread had a processor or did not want one: on a loaded machine it also waits,
    // runnable, for a processor, which says nothing of the world's cost (its share of that wait over
    // the window). The rate before the flood is the game's own cap, and is taken as it is.
    const auto frame_rate_of_next = [&](bool unstarved, std::string& detail) {
        const double from = monotonic_ms();
        const std::uint64_t waited_before = run_queue_wait_ns(b->pid());
        wait_for_frames(cache_b, 900, [] { return false; });
        const double wall_ms = monotonic_ms() - from;
        const double waited_ms = double(run_queue_wait_ns(b->pid()) - waited_before) / 1e6;
        const double starved = std::clamp(waited_ms / std::max(wall_ms, 1.0), 0.0, 0.9);
        const double rate = frame_rate(from);
        detail += std::to_string(rate) + " frames a second, " + std::to_string(starved) + " of the time waiting for a processor; ";
        return unstarved ? rate / (1.0 - starved) : rate;
    };
    std::string detail;
    const double quiet_rate = frame_rate_of_next(false, detail);
    ASSERT_GT(quiet_rate, 0) << "B's dumps before the flood";

    for (int key = 1; key <= 300; ++key) {
        const std::string at = std::to_string(200 + (key % 20) * 150) + " " + std::to_string(200 + (key / 20) * 150) + " 0";
        ASSERT_EQ(control(control_port, "monster " + std::to_string(key) + " 1 " + at).rfind("ok", 0), 0u);
    }
    for (int n = 0; n < 1100; ++n) {
        const std::string at = std::to_string(-3000 + (n % 40) * 60) + " " + std::to_string(-3000 + (n / 40) * 60) + " 0";
        ASSERT_EQ(control(control_port, "world-item itfo_apple " + at).rfind("ok", 0), 0u);
    }
    const auto lines_with = [&](const std::string& text) { return count_of(main_log(bob), text); };
    EXPECT_TRUE(wait_for([&] { return lines_with("server monster refused: cap of 256 monsters reached") > 0; }, 30000)) << server.output();
    EXPECT_TRUE(wait_for([&] { return lines_with("world item state refused: cap of 1024 items reached") > 0; }, 30000));

    // Every proxy and visual in B's world.
    const auto counts = [](const WorldDump& dump) {
        std::pair<int, int> n{0, 0};
        for (const nlohmann::json& actor : dump.actors) {
            const std::string cls = actor.value("class", "");
            if (cls == "/Game/Items/Food/BP_ItFo_Apple_World.BP_ItFo_Apple_World_C") ++n.second;
            if (cls == "/Script/Engine.Character" && actor["mesh"].is_object() &&
                actor["mesh"].value("asset", "").find("Scavenger") != std::string::npos)
                ++n.first;
        }
        return n;
    };
    std::pair<int, int> shown{0, 0};
    const bool all_shown = wait_for_frames(cache_b, 60 * 60, [&] {
        const auto& dumps = cache_b.dumps();
        if (!dumps.empty()) shown = counts(dumps.back());
        return shown.first == 256 && shown.second == 1024;
    });
    EXPECT_TRUE(all_shown) << shown.first << " monsters, " << shown.second << " items";

    // Folded: a few lines for 44 and 76 refusals, at least one of them with the count (written once
    // its second is over, on a later frame of B's).
    const auto counted = [&] {
        for (const std::string& line : main_log(bob))
            if (line.find("refused: cap of") != std::string::npos && line.find("similar lines left out)") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(wait_for(counted, 30000));
    const auto log = main_log(bob);
    EXPECT_LE(count_of(log, "server monster refused: cap of 256 monsters reached"), 8u);
    EXPECT_LE(count_of(log, "world item state refused: cap of 1024 items reached"), 8u);

    // The settled world: fifteen seconds of B's frames once all is shown, at B's frame rate before the
    // flood (less a margin for a loaded machine).
    if (all_shown) {
        const double settled_rate = frame_rate_of_next(true, detail);
        EXPECT_GE(settled_rate, 0.7 * quiet_rate) << "before the flood, then settled: " << detail;
    }
    EXPECT_TRUE(b->running()) << b->output();
}

}  // namespace

namespace {

TEST(SessionMessages, AMovingPawnsSnapshotStreamReachesTheOtherPlayer) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    // Alice stands, then runs at 300 units/s from tick 400 to tick 700.
    auto a = session.start("Alice", {"--seconds", "40", "--script-text", "400 move 300 0 0;700 stop"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "40"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    EXPECT_TRUE(wait_for([&] { return count_of(main_log(bob), "ENet first remote snapshot accepted player=1") == 1; },
                         30000));
    std::string summary;
    const bool ran = wait_for(
        [&] {
            summary = control(control_port, "snapshots 1");
            return summary.find("gaits=0,3 flags=0,3") != std::string::npos && summary.find("count=0 ") == std::string::npos;
        },
        40000);
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    EXPECT_TRUE(ran) << summary;
    // Three reliable after the Welcome and three more after Bob joined.
    EXPECT_NE(summary.find("reliable=6 "), std::string::npos) << summary;
    // Standing first (gait 0, flags 0), then running (gait 3: above 92 units/s; flags 3: active and
    // moving).
    EXPECT_NE(summary.find("gaits=0,3 flags=0,3"), std::string::npos) << summary;
    EXPECT_TRUE(sanitizer_clean(read_text(alice / "sim-output.txt")));
}

}  // namespace
