// Server script events handled by the mod: the gate, player control (inventory, position, freeze),
// grants and mount trial requests, fed with the decoded type-18 events the receive pump hands over.
#include <gtest/gtest.h>

#include <string>

#include <fstream>

#include <filesystem>

#include "mod/base/line_fold.hpp"
#include "mod/base/native_log.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/hooks.hpp"

#include "mod/session/handlers/handlers.hpp"
#include "tests/mod/session/neutral_services.hpp"
#include "mod/session/server_session.hpp"
#include "mod/session/script_requests.hpp"
#include "mod/world/state/script_events.hpp"
#include "mod/world/world_policy.hpp"
#include "sim/sim_world.hpp"

namespace {

using namespace VekMP;
namespace E = RC::Unreal::Engine;

// Builds an event that passes the origin gate: the from-server flag is set and player_id keeps its
// default. Tests that need a refused origin change one of those two fields on the returned
// message.
Net::ResourceEventMessage event(const std::string& resource, const std::string& name, std::vector<Net::EventArgument> args) {
    Net::ResourceEventMessage m;
    m.flags = Net::kResourceEventFromServer;
    m.resource = resource;
    m.event = name;
    m.arguments = std::move(args);
    return m;
}

// Feeds events straight into the real handler, with the position callback wired to a real session
// and the log and freeze callbacks recorded in members. Each test gets a new fixture, but the
// inventory, mount, grant and notification state lives behind free functions and carries over
// between tests.
class ScriptEvents : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        World->load_map();
        // Empties the process-wide inventory queue and resets the mount requests, so that
        // leftovers from an earlier test can't alter the counts. The grant counters and
        // notification queues are not reset here; the tests using them take a starting value or
        // drain them first.
        take_authoritative_inventory_operations();
        mount_trial_requests() = {};
        Context.local_pawn = World->pawn();
        Context.log = [this](std::string_view line) { Lines.emplace_back(line); };
        // Goes through the real queueing function, so its refusals and the one-pending rule show
        // up in Session.position_command.
        Context.queue_position = [this](bool spawn, double id, double x, double y, double z, double yaw) {
            return queue_server_position_command(Session, spawn, id, x, y, z, yaw);
        };
        // Freeze is just recorded: a refused event leaves both members as they were, which lets a
        // test tell a refusal from a change.
        Context.set_freeze = [this](bool frozen, bool anchored, double x, double y, double z, double yaw) {
            Frozen = frozen;
            Anchor = {anchored, x, y, z, yaw};
        };
    }
    void send(const Net::ResourceEventMessage& m) { handle_server_script_event(Context, m); }
    // Matches the whole line exactly, so a changed wording or an added suffix makes the
    // expectation fail.
    bool logged(const std::string& line) const { return std::find(Lines.begin(), Lines.end(), line) != Lines.end(); }

    std::unique_ptr<VekSim::SimWorld> World;
    VekTest::NeutralSessionServices Services;
    // Constructed from Services, which therefore has to stay declared above it: members are built
    // in declaration order.
    ServerSession Session{Services};
    ScriptEventContext Context;
    std::vector<std::string> Lines;
    bool Frozen = false;
    FreezeAnchor Anchor;
};

// Sends four valid operations followed by invalid ones, then drains the queue once. Exactly four
// entries in the original order show that the refused events queued nothing and disturbed nothing.
TEST_F(ScriptEvents, InventoryOperationsReachTheirQueue) {
    const std::string control = "vek:playerControl:v1";
    send(event("shop", control, {std::string("inventory_reset")}));
    send(event("shop", control, {std::string("inventory_adjust"), std::string("itfo_apple"), std::int64_t{-3}}));
    // A count may arrive as a double as long as it is whole: 12.0 is queued as 12, while the 1.5
    // further down is refused.
    send(event("shop", control, {std::string("inventory_set"), std::string("itfo_apple"), 12.0}));
    send(event("shop", control, {std::string("set_equipment"), std::string("armor"), std::string("")}));
    // Refused: unknown key, count out of range, wrong slot, a double count with a fraction.
    send(event("shop", control, {std::string("inventory_adjust"), std::string("no_such_item"), std::int64_t{1}}));
    send(event("shop", control, {std::string("inventory_set"), std::string("itfo_apple"), std::int64_t{100001}}));
    send(event("shop", control, {std::string("set_equipment"), std::string("boots"), std::string("x")}));
    send(event("shop", control, {std::string("inventory_set"), std::string("itfo_apple"), 1.5}));
    // A negative count is refused for an absolute set, although the adjustment above accepts -3
    // because it is a difference.
    send(event("shop", control, {std::string("inventory_set"), std::string("itfo_apple"), std::int64_t{-1}}));
    // This value and the next lie one step outside the signed 32-bit range. A plain narrowing
    // would wrap them to -2147483648 and 2147483647, so the range has to be checked before the
    // count is converted.
    send(event("shop", control, {std::string("inventory_adjust"), std::string("itfo_apple"), std::int64_t{2147483648LL}}));
    send(event("shop", control, {std::string("inventory_adjust"), std::string("itfo_apple"), std::int64_t{-2147483649LL}}));
    // Not from the game server, or from another origin: nothing happens.
    auto relayed = event("shop", control, {std::string("inventory_reset")});
    relayed.flags = 0;
    send(relayed);
    // Built afresh so that the server flag is set again; the refusal then rests on player_id
    // alone.
    relayed = event("shop", control, {std::string("inventory_reset")});
    relayed.player_id = 7;
    send(relayed);

    const auto ops = take_authoritative_inventory_operations();
    // An assertion that stops the test, because the lines below index the vector. Taking the
    // operations also empties the queue, so the weapon part starts from zero.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].kind, 0);
    EXPECT_EQ(ops[1].kind, 1);
    EXPECT_EQ(ops[1].count, -3);
    EXPECT_EQ(ops[2].kind, 2);
    EXPECT_EQ(ops[2].count, 12);
    EXPECT_EQ(ops[3].slot, "armor");
    // The weapon request of the second form carries its id; an empty key is an unequip.
    send(event("shop", control, {std::string("set_weapon_v2"), std::int64_t{9}, std::string("")}));
    // A weapon request id of 0 is refused even with the otherwise valid empty key, which leaves
    // the request with id 9 as the single entry.
    send(event("shop", control, {std::string("set_weapon_v2"), std::int64_t{0}, std::string("")}));
    send(event("shop", control, {std::string("set_weapon_v2"), std::int64_t{10}, std::string("itfo_apple")}));  // not a weapon
    const auto weapon = take_authoritative_inventory_operations();
    ASSERT_EQ(weapon.size(), 1u);
    EXPECT_EQ(weapon[0].slot, "weapon");
    EXPECT_EQ(weapon[0].weapon_request_id, 9u);
    EXPECT_TRUE(logged("server authoritative inventory reset queued"));
    EXPECT_TRUE(logged("server Lua inventory adjustment failed"));
    EXPECT_TRUE(logged("server Lua absolute inventory update failed"));
    EXPECT_TRUE(logged("server Lua equipment change failed"));
    // Each use names the resource it came from; the refused origins wrote nothing.
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(),
                         "server script control event=vek:playerControl:v1 operation=inventory_reset resource=shop"),
              1);
}

// A flood of inventory operations keeps the newest 4096: the oldest are dropped, one for each
// operation past 4096, and a queue of 4096 drops none.
TEST_F(ScriptEvents, AFloodOfInventoryOperationsKeepsTheNewest) {
    const std::filesystem::path log = std::filesystem::path(::testing::TempDir()) / "inventory-flood-native-debug.log";
    // Lines left in the file by an earlier run would be counted as overflows of this one.
    std::filesystem::remove(log);
    // Discards whatever the fold still holds from earlier tests, before the log path changes, so
    // no held-back line ends up in the new file.
    main_log_fold().flush_all([](const std::string&) {});
    set_native_debug_log_path(log);
    // The main log is UTF-16; its lines here are ASCII, so the high bytes are dropped.
    const auto overflow_lines = [&] {
        // Read in binary so that no newline translation touches the UTF-16 bytes before the zero
        // bytes are dropped.
        std::ifstream in(log, std::ios::binary);
        std::string text;
        for (char c; in.get(c);)
            if (c != '\0') text += c;
        int n = 0;
        for (std::size_t at = text.find("authoritative inventory queue overflow: oldest operation dropped"); at != std::string::npos;
             at = text.find("authoritative inventory queue overflow: oldest operation dropped", at + 1))
            ++n;
        return n;
    };
    // Fills the queue directly, without the handler. Kind 1 is an adjustment, and the count
    // doubles as a serial number, so the first and last counts show which operations survived.
    for (std::int32_t n = 1; n <= 4096; ++n) queue_authoritative_inventory_operation({1, "itfo_apple", "", n, 0});
    auto ops = take_authoritative_inventory_operations();
    ASSERT_EQ(ops.size(), 4096u);
    EXPECT_EQ(ops.front().count, 1);
    EXPECT_EQ(overflow_lines(), 0) << "a full queue drops nothing";
    // The queue was drained above, so these start from empty. 5000 - 4096 = 904 operations are
    // dropped, numbers 1 to 904, and the oldest one left is 905.
    for (std::int32_t n = 1; n <= 5000; ++n) queue_authoritative_inventory_operation({1, "itfo_apple", "", n, 0});
    ops = take_authoritative_inventory_operations();
    ASSERT_EQ(ops.size(), 4096u);
    EXPECT_EQ(ops.back().count, 5000);
    EXPECT_EQ(ops.front().count, 905);
    // Just a lower bound: the log folds repeated lines, so the 904 drops need not appear as 904
    // lines.
    EXPECT_GE(overflow_lines(), 1) << "the drops go to the main log (folded)";
}

// A flood of script event lines: one line repeated within a second is written once and then
// counted; many different lines are written up to the budget of a second and summed up after it.

TEST(ScriptEventLines, AFloodIsFoldedAndBudgeted) {
    FoldedLines lines;
    std::vector<std::string> out;
    // Collects the output of each call. One call can return several lines, such as a summary
    // followed by the new line, and the time is passed in, so the test needs no waiting.
    const auto take = [&](const std::string& line, std::uint64_t now) {
        for (auto& text : lines.take(line, now)) out.push_back(std::move(text));
    };
    const std::string damage = "server Lua damage visual context received";
    // The times run from 5000 to 5899 and then start again at 5000, all within one second of the
    // first. The first of the 1000 calls writes the line and the other 999 are counted.
    for (int i = 0; i < 1000; ++i) take(damage, 5000 + std::uint64_t(i) % 900);
    EXPECT_EQ(out, std::vector<std::string>{damage});
    // Exactly 1000 ms after the first write the line is due again. It carries the 999 held-back
    // repeats and doesn't count itself.
    take(damage, 6000);
    EXPECT_EQ(out.back(), damage + " (999 similar lines left out)");

    out.clear();
    // All 500 lines differ, so folding can't merge them and the budget alone limits the output.
    for (int i = 0; i < 500; ++i) take("line " + std::to_string(i), 10000);
    EXPECT_EQ(out.size(), FoldedLines::kLinesPerSecond);
    // The next second first reports what was left out and then writes the new line, hence two more
    // entries. 500 lines less the 480 reported means 20 were written.
    take("another", 11000);
    ASSERT_EQ(out.size(), FoldedLines::kLinesPerSecond + 2);
    EXPECT_EQ(out[FoldedLines::kLinesPerSecond], "server script event lines left out: 480");
    EXPECT_EQ(out.back(), "another");
}

TEST_F(ScriptEvents, PositionIsQueuedOnceAndFreezeAnchorsThePawn) {
    const std::string control = "vek:playerControl:v1";
    // Refused while nothing is pending: five or seven arguments, an id of 0 or beyond 32 bits.
    for (const auto& args : {std::vector<Net::EventArgument>{std::string("set_position"), std::int64_t{4}, 1.0, 2.0, 3.0},
                             std::vector<Net::EventArgument>{std::string("set_position"), std::int64_t{4}, 1.0, 2.0, 3.0, 0.0, 0.0},
                             std::vector<Net::EventArgument>{std::string("set_position"), std::int64_t{0}, 1.0, 2.0, 3.0, 0.0},
                             std::vector<Net::EventArgument>{std::string("spawn"), std::int64_t{4294967296LL}, 1.0, 2.0, 3.0, 0.0}}) {
        // Checked after each send: had one of these been accepted, the pending command would
        // itself block the later ones and hide whether their arguments were refused. The id
        // 4294967296 is 2^32, which would become 0 if cut to 32 bits.
        send(event("core", control, args));
        EXPECT_FALSE(Session.position_command.pending) << std::get<std::string>(args[0]) << " " << args.size();
    }
    EXPECT_TRUE(logged("server Lua player position rejected: invalid coordinates"));
    // The yaw is normalised when queued: 540 - 360 = 180, which is stored as -180, so the upper
    // end of the range maps to the lower one.
    send(event("core", control, {std::string("set_position"), std::int64_t{5}, 10.0, 20.0, 30.0, 540.0}));
    ASSERT_TRUE(Session.position_command.pending);
    EXPECT_EQ(Session.position_command.command_id, 5u);
    EXPECT_EQ(Session.position_command.yaw, -180.0);
    // Spawn and set_position share the one pending slot, so a valid spawn can't replace the
    // waiting command either.
    send(event("core", control, {std::string("spawn"), std::int64_t{6}, 1.0, 2.0, 3.0, 0.0}));
    EXPECT_EQ(Session.position_command.command_id, 5u) << "a second command is refused while one is pending";
    send(event("core", control, {std::string("set_position"), std::int64_t{7}, 1.0, 2.0}));

    // Gives the pawn a known place, which the freeze must pick up as its anchor; the event itself
    // carries no coordinates.
    E::fields(E::fields(World->pawn()).get<RC::Unreal::UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {100, 200, 300});
    send(event("core", control, {std::string("freeze"), true}));
    EXPECT_TRUE(Frozen);
    EXPECT_TRUE(Anchor.valid);
    EXPECT_EQ(Anchor.x, 100);
    EXPECT_EQ(Anchor.z, 300);
    send(event("core", control, {std::string("freeze"), std::string("yes")}));
    EXPECT_TRUE(Frozen) << "a string argument is ignored";
    send(event("core", control, {std::string("freeze"), false}));
    EXPECT_FALSE(Frozen);
    // Unfreezing also withdraws the anchor, so an old position can't be mistaken for a current
    // one.
    EXPECT_FALSE(Anchor.valid);
    EXPECT_TRUE(logged("server Lua freeze enabled"));
    EXPECT_TRUE(logged("server Lua freeze disabled"));

    Context.local_pawn = nullptr;
    send(event("core", control, {std::string("freeze"), true}));
    EXPECT_TRUE(logged("server Lua player control rejected: pawn unavailable"));
    // A first argument that isn't a string gives no operation name. The pawn is still null here,
    // so the missing operation is reported even without a pawn.
    send(event("core", control, {std::int64_t{1}}));
    EXPECT_TRUE(logged("server Lua player control rejected: operation unavailable"));
}

TEST_F(ScriptEvents, GrantsAreCountedAndMountTrialsFollowTheirOwner) {
    // These counters are shared by the whole process and not reset by SetUp, so the checks compare
    // against values read just before.
    ProgressionGrantRequests& g = progression_grant_requests();
    const int mana = g.mana_potions.load();
    // kind is the index into the queued and rejected counters: 0 for mana potions, 1 for armors, 2
    // for weapons, 3 for runes.
    struct Case {
        std::string name;
        Net::EventArgument arg;
        int kind;
        bool accepted;
    };
    // Mana takes an amount: 100 passes, 0 and 101 don't. The others must name the expected catalog
    // size, so 27 runes and 24 armors pass while 102 weapons are refused. Whole doubles count as
    // integers here too.
    for (const Case& c : {Case{"vek:grantManaPotions:v1", std::int64_t{0}, 0, false}, Case{"vek:grantManaPotions:v1", 100.0, 0, true},
                          Case{"vek:grantManaPotions:v1", std::int64_t{101}, 0, false}, Case{"vek:grantAllRunes:v1", 27.0, 3, true},
                          Case{"vek:grantAllRunes:v1", 27.5, 3, false}, Case{"vek:grantTestArmors:v1", std::int64_t{24}, 1, true},
                          Case{"vek:grantTestWeapons:v1", std::int64_t{102}, 2, false}}) {
        const int queued = g.queued[c.kind], rejected = g.rejected[c.kind];
        send(event("core", c.name, {c.arg}));
        // Each event must move exactly one of the two counters, by one.
        EXPECT_EQ(g.queued[c.kind], queued + (c.accepted ? 1 : 0)) << c.name;
        EXPECT_EQ(g.rejected[c.kind], rejected + (c.accepted ? 0 : 1)) << c.name;
    }
    // One mana case was accepted, so the total grows by its 100 and the refused 0 and 101 add
    // nothing.
    EXPECT_EQ(g.mana_potions.load(), mana + 100);
    // The masks hold one bit per item: 0x7FFFFFF is 27 set bits. Masking first leaves any higher
    // bits out of the comparison.
    EXPECT_EQ(g.rune_mask.load() & 0x7FFFFFF, 0x7FFFFFF);
    EXPECT_EQ(g.armor_mask.load() & 0xFFFFFF, 0xFFFFFF) << "all 24 armors";
    const int rejected = g.rejected[3];
    send(event("core", "vek:grantAllRunes:v1", {std::int64_t{27}, std::int64_t{1}}));
    EXPECT_EQ(g.rejected[3], rejected + 1) << "two arguments are a mismatch";
    // The counter stays at the value reached by the mismatch before, and last_result still holds
    // that mismatch: an event from another resource is dropped without being counted as a
    // rejection.
    send(event("other", "vek:grantAllRunes:v1", {std::int64_t{27}}));
    EXPECT_EQ(g.rejected[3], rejected + 1) << "ignored for another resource";
    EXPECT_EQ(g.last_result, u"grant-all-runes-catalog-mismatch");

    send(event("ranch", "vek:mountSpawnTrial:v1", {std::string("spawn")}));
    send(event("ranch", "vek:mountSpawnTrial:v1", {std::string("status")}));
    EXPECT_EQ(mount_trial_requests().pending_spawn_command, "spawn") << "one spawn command at a time";
    // Clear is accepted even while a spawn is pending: it drops that command and asks for a
    // cleanup, but the owner stays.
    send(event("ranch", "vek:mountSpawnTrial:v1", {std::string("clear")}));
    EXPECT_EQ(mount_trial_requests().mount_trial_cleanup_requested, 1);
    EXPECT_EQ(mount_trial_requests().spawn_trial_owner, "ranch");
    EXPECT_TRUE(mount_trial_requests().pending_spawn_command.empty());
    // Nothing is pending at this point, so the refusal can't come from the one-command rule; it
    // comes from the owner recorded for "ranch".
    send(event("other", "vek:mountSpawnTrial:v1", {std::string("spawn")}));
    EXPECT_EQ(mount_trial_requests().spawn_trial_owner, "ranch") << "the trial belongs to its first resource";
    EXPECT_TRUE(mount_trial_requests().pending_spawn_command.empty());
    // Ride requests are checked against the same owner as spawn requests, though they have a
    // pending slot of their own.
    send(event("other", "vek:mountRideTrial:v1", {std::string("ride")}));
    EXPECT_TRUE(mount_trial_requests().pending_ride_command.empty());
    send(event("ranch", "vek:mountRideTrial:v1", {std::string("ride")}));
    EXPECT_EQ(mount_trial_requests().pending_ride_command, "ride");
    send(event("ranch", "vek:mountRideTrial:v1", {std::string("dismount")}));
    EXPECT_EQ(mount_trial_requests().pending_ride_command, "ride") << "one ride command at a time";

    // Diagnostics take no arguments; a preflight asks for the diagnostics too.
    send(event("ranch", "vek:mountDiagnostics:v1", {std::string("now")}));
    EXPECT_EQ(mount_trial_requests().mount_diagnostics_requested, 0);
    send(event("ranch", "vek:mountPreflight:v1", {}));
    EXPECT_EQ(mount_trial_requests().mount_preflight_requested, 1);
    EXPECT_EQ(mount_trial_requests().mount_diagnostics_requested, 1);
}

TEST_F(ScriptEvents, ApplyProbeNotificationsCameraAndTestItem) {
    VekMP::MultiplayerWorldPolicy policy;
    // The policy is local to this test, so the pointer holds until the test body ends.
    Context.policy = &policy;
    const std::string probe = "vek:mechanism:applyProbe:v1";
    send(event("thaloz_rp", probe, {std::string("open")}));
    EXPECT_EQ(policy.apply_probe_request, -1) << "before the welcome";
    Context.connected = true;
    Context.player_id = 1;
    send(event("core", probe, {std::string("open")}));
    // The argument is compared with case, so "OPEN" is refused although resource and connection
    // are now right. The request stays at -1, its value before any request.
    send(event("thaloz_rp", probe, {std::string("OPEN")}));
    EXPECT_EQ(policy.apply_probe_request, -1);
    send(event("thaloz_rp", probe, {std::string("close")}));
    EXPECT_EQ(policy.apply_probe_request, 0);

    const std::string control = "vek:playerControl:v1";
    // SetUp doesn't drain the two notification queues, so earlier entries are removed here before
    // counting.
    area_notification_queue().take_all();
    chapter_notification_queue().take_all();
    send(event("maps", control, {std::string("area_show"), std::string("Welcome"), std::string("Old Mill"), 1500.0}));
    // Texts the widget cannot build are still queued (their creation fails later).
    send(event("maps", control, {std::string("area_show"), std::string(""), std::string("Old Mill"), 2000.0}));
    send(event("maps", control, {std::string("chapter_show"), std::string("Chapter II"), std::string(300, 'x'), 2000.0}));
    // From here four shows and a hide are refused, each for one reason: a first text of 257
    // characters, both texts empty, 999 ms, a fractional duration, and a hide with an extra
    // argument.
    send(event("maps", control, {std::string("area_show"), std::string(257, 't'), std::string("Old Mill"), 1500.0}));
    send(event("maps", control, {std::string("area_show"), std::string(""), std::string(""), 1500.0}));
    send(event("maps", control, {std::string("area_show"), std::string(""), std::string("Old Mill"), 999.0}));
    send(event("maps", control, {std::string("area_show"), std::string(""), std::string("Old Mill"), 1500.5}));
    send(event("maps", control, {std::string("area_hide"), std::int64_t{1}}));
    // A hide travels through the same queue as the shows, as an entry with show false. That is why
    // two chapter entries are expected and their order matters.
    send(event("maps", control, {std::string("chapter_hide")}));
    const auto areas = area_notification_queue().take_all();
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0].owner_resource, "maps");
    EXPECT_EQ(areas[0].second_text, "Old Mill");
    EXPECT_EQ(areas[0].duration_ms, 1500u);
    EXPECT_EQ(areas[1].first_text, "");
    EXPECT_EQ(areas[1].duration_ms, 2000u);
    const auto chapters = chapter_notification_queue().take_all();
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_EQ(chapters[0].second_text.size(), 300u);
    EXPECT_FALSE(chapters[1].show);

    // Without a camera controller the camera operations are ignored: only their use is logged.
    const std::size_t lines = Lines.size();
    send(event("maps", control, {std::string("camera_command"), std::string("{}")}));
    send(event("maps", control, {std::string("camera_reset")}));
    ASSERT_EQ(Lines.size(), lines + 2);
    EXPECT_EQ(Lines[lines], "server script control event=vek:playerControl:v1 operation=camera_command resource=maps");
    EXPECT_EQ(Lines[lines + 1], "server script control event=vek:playerControl:v1 operation=camera_reset resource=maps");
    // With one, a command takes exactly its JSON.
    std::vector<std::string> commands;
    Context.camera_available = true;
    Context.camera_command = [&](const std::string& owner, const std::string& json) { commands.push_back(owner + " " + json); };
    // The extra argument makes this a refusal, so the recorded list must hold the second command
    // alone.
    send(event("maps", control, {std::string("camera_command"), std::string("{}"), std::string("extra")}));
    send(event("maps", control, {std::string("camera_command"), std::string("{\"fov\":70}")}));
    EXPECT_EQ(commands, std::vector<std::string>{"maps {\"fov\":70}"});
    Context.camera_available = false;

    send(event("core", control, {std::string("spawn_test_item"), std::int64_t{3}, std::string("pear"), 0.0, 0.0, 0.0, 0.0, false}));
    EXPECT_TRUE(logged("server test world item rejected: invalid payload"));
    // Differs from the refused event in its item name, "apple" for "pear", and in its placement.
    // The yaw of 370 is stored as 370 - 360 = 10.
    send(event("core", control, {std::string("spawn_test_item"), std::int64_t{3}, std::string("apple"), 120.0, 40.0, 60.0, 370.0, false}));
    EXPECT_TRUE(logged("server synchronized test apple spawned"));
    RC::Unreal::AActor* apple = nullptr;
    for (auto* actor : World->actors()) {
        if (actor != nullptr && actor->GetClassPrivate()->GetName() == u"BP_ItFo_Apple_World_C") apple = actor;
    }
    ASSERT_NE(apple, nullptr);
    // The spawned actor must be entered in the policy's owned set.
    EXPECT_EQ(policy.owned_set.count(apple), 1u) << "the policy leaves the mod's own item alone";
    const auto root = E::fields(apple).get<RC::Unreal::UObject*>(u"RootComponent");
    EXPECT_EQ(E::fields(root).get_vector(u"RelativeLocation").Z, 60.0);
    // The rotation is read as a plain vector, whose Y component holds the yaw.
    EXPECT_EQ(E::fields(root).get_vector(u"RelativeRotation").Y, 10.0);

    // A dropped item begins 250 units above the given place, counted as the mod's own spawn, and
    // falls; nothing below it in the sim, so it ends 82 units under the place.
    static double begun_at_z = 0;
    // Static, so the callback can write it without a capture and it outlives the test body. The -1
    // shows whether the callback ran at all, since 0 is a possible count.
    static int own_spawns_at_begin = -1;
    // Registered after the first apple, so it sees the dropped one. It reads the height at begin
    // play, before the fall changes it: 60 + 250 = 310.
    RC::Unreal::Hook::RegisterBeginPlayPostCallback([](RC::Unreal::AActor* actor) {
        if (actor->GetClassPrivate()->GetName() != u"BP_ItFo_Apple_World_C") return;
        begun_at_z = E::fields(E::fields(actor).get<RC::Unreal::UObject*>(u"RootComponent")).get_vector(u"RelativeLocation").Z;
        own_spawns_at_begin = own_spawn_counter();
    });
    send(event("core", control, {std::string("spawn_test_item"), std::int64_t{4}, std::string("apple"), 500.0, 40.0, 60.0, 0.0, true}));
    EXPECT_EQ(begun_at_z, 310.0);
    EXPECT_EQ(own_spawns_at_begin, 1);
    // The counter is 1 during begin play and back at 0 once the handler returns, so it has to be
    // raised before the spawn and lowered after it. A count left raised would mark later spawns as
    // the mod's own.
    EXPECT_EQ(own_spawn_counter(), 0);
}

}  // namespace
