// The mount sync session: inbound events of "vek_mount_native" (offer, grant, revoke, state),
// ready once per player id, a refused grant answered with its end, and the per-owner cap of the
// remote mount records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/mounts/mount_sync.hpp"
#include "mod/world/mounts/mount_sync_messages.hpp"
#include "mod/world/mounts/remote_mounts.hpp"
#include "mod/world/state/script_events.hpp"
#include "mod/engine/engine_properties.hpp"
#include "sim/sim_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace VekMP;
using Args = std::vector<Net::EventArgument>;

// Builds an event as the tests feed it to handle_mount_sync_event: the from-server flag is set and
// the resource is the one the session listens to, unless a test passes another name to see it
// turned away.
Net::ResourceEventMessage mount_sync_event(const std::string& name, Args args, const std::string& resource = "vek_mount_native") {
    Net::ResourceEventMessage m;
    m.flags = Net::kResourceEventFromServer;
    m.resource = resource;
    m.event = name;
    m.arguments = std::move(args);
    return m;
}

// The 30 values of an observation of grant `id`.
Args observation(std::int64_t id, std::int64_t revision, std::int64_t phase = 2) {
    // The parser tells integers from doubles, so each value needs its exact type. Indices 0 to 3
    // are integers, 4 to 21 the first 18 pose doubles, 22 the clock (0.5), 23 the integer variant
    // and 24 to 29 the last six doubles: 4 + 18 + 1 + 1 + 6 = 30.
    Args a{id, revision, phase, std::int64_t{0}};
    for (int i = 0; i < 18; ++i) a.emplace_back(0.0);
    a.emplace_back(0.5);
    a.emplace_back(std::int64_t{0});
    for (int i = 0; i < 6; ++i) a.emplace_back(0.0);
    return a;
}

// A relayed state is an observation followed by owner and visibility, 32 values. Both parameters
// are raw event arguments rather than an integer and a bool, so that a case can pass a value of
// the wrong type.
Args state(std::int64_t id, std::int64_t revision, Net::EventArgument owner, Net::EventArgument visible) {
    Args a = observation(id, revision);
    a.push_back(std::move(owner));
    a.push_back(std::move(visible));
    return a;
}

// The session, the trial requests and the remote mount records are reached through free functions
// and outlive a single test. The fixture therefore clears them both before and after each test,
// and swaps the real transport for a recorder.
class MountSync : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vek-mount-sync-XXXXXX";
        Folder = ::mkdtemp(pattern);
        set_mount_log_folder(Folder);
        reset();
        // Returning false stands for a transport that cannot send. Such a message is not recorded,
        // so Sent holds just the messages the session may count as delivered.
        set_mount_sync_sender([this](const Net::ResourceEventMessage& m) {
            if (!SendWorks) return false;
            Sent.push_back(m);
            return true;
        });
    }
    void TearDown() override {
        // The sender captures this fixture, so it must be gone before the fixture is destroyed;
        // otherwise a later update would call into a dead object.
        set_mount_sync_sender({});
        reset();
        set_mount_log_folder({});
        // With an error code, a folder that cannot be removed does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(Folder, ignored);
    }
    static void reset() {
        mount_sync_session() = MountSyncSession{};
        mount_trial_requests() = MountTrialRequests{};
        take_down_remote_mounts();
    }
    // Keeps the order of sending, so comparing the result with a list checks the names, their
    // order and their count at once.
    std::vector<std::string> sent_names() const {
        std::vector<std::string> names;
        for (const auto& m : Sent) names.push_back(m.event);
        return names;
    }

    fs::path Folder;
    // A test sets this to false to make sends fail, and back to true to let the retry through.
    bool SendWorks = true;
    std::vector<Net::ResourceEventMessage> Sent;
};

// The rows share one session and each starts from the state the row before left, so their order
// matters. Grant 7 is taken only after the offer and the malformed grants; grant 8 and the revoke
// of 8 then leave 7 in place, and the revoke of 7 brings the id back to 0 while the offer stays.
TEST_F(MountSync, InboundEventsChangeTheGrantOnlyWhenTheyHoldExactly) {
    // The result tells whether the event belongs to this session, not whether it was accepted:
    // another resource gives false, while the malformed events in the loop below still give true.
    EXPECT_FALSE(handle_mount_sync_event(mount_sync_event("vek:mountSync:offer:v2", {}, "other_resource")));
    struct Case {
        const char* name;
        Args args;
        const char* event;
        // 0 means that no grant is held, which is why a grant with id 0 cannot be a real one.
        std::int64_t grant_after;
        bool offered_after;
    };
    const Case cases[] = {
        {"offer with an argument", {std::int64_t{1}}, "vek:mountSync:offer:v2", 0, false},
        {"offer", {}, "vek:mountSync:offer:v2", 0, true},
        {"grant id 0", {std::int64_t{0}, std::string("owner")}, "vek:mountSync:grant:v2", 0, true},
        {"grant id negative", {std::int64_t{-4}, std::string("owner")}, "vek:mountSync:grant:v2", 0, true},
        {"grant without owner", {std::int64_t{7}, std::string()}, "vek:mountSync:grant:v2", 0, true},
        {"grant id as a double", {7.0, std::string("owner")}, "vek:mountSync:grant:v2", 0, true},
        {"grant", {std::int64_t{7}, std::string("owner")}, "vek:mountSync:grant:v2", 7, true},
        {"second grant while one is held", {std::int64_t{8}, std::string("owner")}, "vek:mountSync:grant:v2", 7, true},
        {"revoke of another grant", {std::int64_t{8}}, "vek:mountSync:revoke:v2", 7, true},
        {"revoke", {std::int64_t{7}}, "vek:mountSync:revoke:v2", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(handle_mount_sync_event(mount_sync_event(c.event, c.args)));
        EXPECT_EQ(mount_sync_session().grant_id, c.grant_after);
        EXPECT_EQ(mount_sync_session().offer_received, c.offered_after);
    }
    // The grant asked the trial to spawn for its owner; the revoke asked it to clean up.
    EXPECT_EQ(mount_trial_requests().pending_spawn_command, "spawn");
    // Both requests can still be read here because nothing in this test runs the trial that would
    // take them.
    EXPECT_EQ(mount_trial_requests().mount_trial_cleanup_requested, 1);
    // A grant refused because another is held is dropped silently. An end is sent when the trial
    // itself refuses, as the next test shows.
    EXPECT_TRUE(Sent.empty());
}

TEST_F(MountSync, AGrantTheTrialRefusesIsEnded) {
    // Occupies the trial for another owner first. Grant 9 is well formed, so what refuses it is
    // the trial and not the argument checks.
    ASSERT_TRUE(request_mount_spawn_trial("someone_else", "spawn"));
    handle_mount_sync_event(mount_sync_event("vek:mountSync:grant:v2", {std::int64_t{9}, std::string("owner")}));
    EXPECT_EQ(mount_sync_session().grant_id, 0);
    // This must stop the test on failure, since the lines below read Sent[0].
    ASSERT_EQ(sent_names(), std::vector<std::string>{"vek:mountSync:end:v2"});
    EXPECT_EQ(std::get<std::int64_t>(Sent[0].arguments.at(0)), 9);
    EXPECT_EQ(Sent[0].resource, "vek_mount_native");
    EXPECT_EQ(Sent[0].flags, 0);
}

TEST_F(MountSync, ReadyGoesOutOncePerPlayerIdAndAgainAfterAReconnect) {
    // The arguments are the pawn, whether the connection is up, the player id and a rising tick.
    // No mount is observed in this test, so the pawn can be null.
    update_mount_sync(nullptr, true, 3, 1);
    EXPECT_TRUE(Sent.empty()) << "no offer yet";
    handle_mount_sync_event(mount_sync_event("vek:mountSync:offer:v2", {}));
    SendWorks = false;
    // A failed send must not mark player 3 as served, or the retry two lines further on would
    // never go out.
    update_mount_sync(nullptr, true, 3, 2);
    EXPECT_TRUE(Sent.empty());
    SendWorks = true;
    update_mount_sync(nullptr, true, 3, 3);  // retried
    update_mount_sync(nullptr, true, 3, 4);
    EXPECT_EQ(sent_names(), std::vector<std::string>{"vek:mountSync:ready:v2"});
    // A disconnect forgets the offer; a new offer after the new Welcome sends ready again.
    update_mount_sync(nullptr, false, 3, 5);
    update_mount_sync(nullptr, true, 3, 6);
    EXPECT_EQ(Sent.size(), 1u);
    handle_mount_sync_event(mount_sync_event("vek:mountSync:offer:v2", {}));
    // The player id is still 3, so this second ready also proves that the disconnect cleared the
    // id the first one was sent for, not just the offer.
    update_mount_sync(nullptr, true, 3, 7);
    EXPECT_EQ(Sent.size(), 2u);
}

// A session reset is taken at the next tick: the grant and the ready go, the offer stays while the
// connection is up (ready goes out again) and goes when that tick finds the connection down.
TEST_F(MountSync, AResetRequestIsTakenByTheNextTick) {
    handle_mount_sync_event(mount_sync_event("vek:mountSync:offer:v2", {}));
    update_mount_sync(nullptr, true, 3, 1);
    handle_mount_sync_event(mount_sync_event("vek:mountSync:grant:v2", {std::int64_t{7}, std::string("owner")}));
    ASSERT_EQ(mount_sync_session().grant_id, 7);
    // The request only raises a flag; the checks below see the grant, the offer and the ready id
    // untouched until update_mount_sync runs.
    request_mount_sync_reset();
    EXPECT_EQ(mount_sync_session().grant_id, 7) << "nothing changes before the tick";
    EXPECT_TRUE(mount_sync_session().offer_received);
    EXPECT_EQ(mount_sync_session().ready_sent_for, 3u);
    update_mount_sync(nullptr, true, 3, 2);
    EXPECT_FALSE(mount_sync_session().reset_requested);
    EXPECT_EQ(mount_sync_session().grant_id, 0);
    EXPECT_TRUE(mount_sync_session().offer_received);
    // The tick that takes the reset also sends ready again, because the offer survived and the id
    // it was sent for was cleared.
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"vek:mountSync:ready:v2", "vek:mountSync:ready:v2"}));
    request_mount_sync_reset();
    // Reset and lost connection meet in the same tick, so here the offer goes too and the ready id
    // falls back to 0, meaning none sent.
    update_mount_sync(nullptr, false, 3, 3);
    EXPECT_FALSE(mount_sync_session().reset_requested);
    EXPECT_FALSE(mount_sync_session().offer_received);
    EXPECT_EQ(mount_sync_session().ready_sent_for, 0u);
    update_mount_sync(nullptr, true, 3, 4);
    EXPECT_EQ(Sent.size(), 2u) << "no ready without a new offer";
}

TEST_F(MountSync, RelayedStatesAreCheckedAndOneOwnersRecordsAreCapped) {
    struct Case {
        const char* name;
        Args args;
        std::size_t records;
    };
    // The first four rows must leave no record, so the count of 1 after the valid row comes from
    // that row alone. 4294967296 is one more than an unsigned 32-bit owner can hold.
    const Case cases[] = {
        {"owner 0", state(100, 1, std::int64_t{0}, true), 0},
        {"owner above 32 bits", state(100, 1, std::int64_t{4294967296}, true), 0},
        {"visible not a bool", state(100, 1, std::int64_t{2}, std::int64_t{1}), 0},
        {"31 values", [] { Args a = state(100, 1, std::int64_t{2}, true); a.pop_back(); return a; }(), 0},
        {"valid", state(100, 1, std::int64_t{2}, true), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(handle_mount_sync_event(mount_sync_event("vek:mountSync:state:v2", c.args)));
        EXPECT_EQ(remote_mount_records().size(), c.records);
    }
    // Another owner for the same id, or an older revision, is refused.
    EXPECT_FALSE(apply_remote_mount_state(parse_mount_sync_arguments(observation(100, 2)), 3, true, 10));
    // The stored record is at revision 1 from owner 2. Jumping to 5 is accepted, so gaps are
    // allowed; 4 is then refused although it arrives at a later time.
    EXPECT_TRUE(apply_remote_mount_state(parse_mount_sync_arguments(observation(100, 5)), 2, true, 10));
    EXPECT_FALSE(apply_remote_mount_state(parse_mount_sync_arguments(observation(100, 4)), 2, true, 11));
    EXPECT_EQ(remote_mount_records().at(100).last_revision, 5u);
    // One owner's records: beyond the cap the oldest goes.
    for (std::int64_t id = 101; id <= 104; ++id) {
        // The times run from 201 to 204, all later than the 10 of record 100, which makes 100 the
        // oldest. The loop brings the owner to five ids, so raising the cap to five or more means
        // adding ids here.
        ASSERT_TRUE(apply_remote_mount_state(parse_mount_sync_arguments(observation(id, 1)), 2, true, static_cast<std::uint64_t>(100 + id)));
    }
    EXPECT_EQ(remote_mount_records().size(), kRemoteMountsPerOwner);
    EXPECT_EQ(remote_mount_records().count(100), 0u) << "the oldest record of the owner was dropped";
    EXPECT_EQ(remote_mount_records().count(104), 1u);
    // Another owner's records do not count against it.
    ASSERT_TRUE(apply_remote_mount_state(parse_mount_sync_arguments(observation(200, 1)), 5, true, 500));
    EXPECT_EQ(remote_mount_records().size(), kRemoteMountsPerOwner + 1);
    EXPECT_TRUE(is_player_on_synced_mount(2));
    EXPECT_FALSE(is_player_on_synced_mount(9));
    // A player who leaves takes its mounts along; the other owner's stay.
    EXPECT_EQ(remove_remote_mounts_of(2), kRemoteMountsPerOwner);
    EXPECT_EQ(remote_mount_records().size(), 1u);
    EXPECT_EQ(remote_mount_records().count(200), 1u);
    EXPECT_FALSE(is_player_on_synced_mount(2));
    EXPECT_EQ(remove_remote_mounts_of(2), 0u);
}

// The single-node poser holds an asset without a length as one second long: a pose half a second
// in stays there instead of being cut to a millisecond.
TEST(SingleNodePoser, AnAssetWithoutALengthCountsAsOneSecond) {
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    RC::Unreal::AActor* character = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 0, 0}, {0, 0, 0});
    RC::Unreal::UObject* mesh = VekSim::E::fields(character).get<RC::Unreal::UObject*>(u"Mesh");
    // An object of a class without "SequenceLength".
    RC::Unreal::UObject* asset = RC::Unreal::NewObject(mesh, VekSim::find_class(u"/Script/Engine.SceneComponent"));
    // Guards the premise: if the class ever gained this property, the test would no longer reach
    // the fallback length.
    ASSERT_FALSE(read_float_property(asset, u"SequenceLength").has_value());
    SingleNodePoseCache driver;
    // The last argument is the tick. The call that switches the mesh to single-node mode poses
    // nothing, nor does another on the same tick; the first pose comes on tick 2.
    EXPECT_FALSE(pose_mesh_at_sequence_time(driver, mesh, asset, 0.5, false, 1)) << "the tick of the mode switch";
    EXPECT_FALSE(pose_mesh_at_sequence_time(driver, mesh, asset, 0.5, false, 1)) << "a second call on the tick of the switch";
    ASSERT_TRUE(pose_mesh_at_sequence_time(driver, mesh, asset, 0.5, false, 2));
    RC::Unreal::UObject* instance = VekSim::E::fields(mesh).get<RC::Unreal::UObject*>(u"AnimScriptInstance");
    EXPECT_FLOAT_EQ(VekSim::E::fields(instance).get<float>(u"CurrentTime"), 0.5f);
    EXPECT_EQ(VekSim::E::fields(instance).get<std::uint8_t>(u"RootMotionMode"), 1) << "root motion ignored";
    // The call returns false here but still empties the cache: the animation no longer resolves
    // and no mode switch is pending.
    EXPECT_FALSE(destroy_referenced_actor(driver));
    EXPECT_EQ(resolve_object_reference(driver.animation), nullptr);
    EXPECT_FALSE(driver.switching);
}

// A single-node instance whose root motion mode cannot be written is not posed: the cache is
// reset and the next call starts over.
TEST(SingleNodePoser, AnInstanceWithoutARootMotionModeIsNotPosed) {
    namespace E = VekSim::E;
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    RC::Unreal::AActor* character = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 0, 0}, {0, 0, 0});
    RC::Unreal::UObject* mesh = E::fields(character).get<RC::Unreal::UObject*>(u"Mesh");
    // Static, so the class is built once even when the test is repeated in one process. It offers
    // the time and both functions but no RootMotionMode, leaving that as the reason for the
    // refusal.
    static RC::Unreal::UClass* bare = [] {
        RC::Unreal::UClass* c = E::ClassBuilder(u"/Script/Test.BareAnimSingleNodeInstance", VekSim::find_class(u"/Script/Engine.AnimInstance"))
                                    .add(E::Prop::Float(u"CurrentTime"))
                                    .finish();
        E::FunctionBuilder(c, u"SetPlayRate").param(E::Prop::Float(u"InPlayRate")).body([](RC::Unreal::UObject*, E::Parms&) {}).finish();
        // This really writes CurrentTime, so a pose made by mistake would show as 0.5 in the last
        // check instead of 0.
        E::FunctionBuilder(c, u"SetPositionWithPreviousTime")
            .param(E::Prop::Float(u"InPosition"))
            .param(E::Prop::Float(u"InPreviousTime"))
            .param(E::Prop::Bool(u"bFireNotifies"))
            .body([](RC::Unreal::UObject* self, E::Parms& p) { E::fields(self).set<float>(u"CurrentTime", p.get<float>(u"InPosition")); })
            .finish();
        return c;
    }();
    RC::Unreal::UObject* instance = RC::Unreal::NewObject(mesh, bare);
    E::fields(mesh).set<RC::Unreal::UObject*>(u"AnimScriptInstance", instance);
    RC::Unreal::UObject* asset = RC::Unreal::NewObject(mesh, VekSim::find_class(u"/Script/Engine.SceneComponent"));
    SingleNodePoseCache cache;
    EXPECT_FALSE(pose_mesh_at_sequence_time(cache, mesh, asset, 0.5, false, 1));
    // On a complete instance the call on the next tick succeeds, as in the test above; here it has
    // to fail again.
    EXPECT_FALSE(pose_mesh_at_sequence_time(cache, mesh, asset, 0.5, false, 2));
    EXPECT_EQ(resolve_object_reference(cache.animation), nullptr);
    EXPECT_EQ(resolve_object_reference(cache.instance), nullptr);
    EXPECT_FLOAT_EQ(E::fields(instance).get<float>(u"CurrentTime"), 0.0f);
}

}  // namespace
