// The local movement snapshot: gait, flags, velocity from positions, rest and teleports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "mod/local/movement_snapshot.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "protocol/packet.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"
#include "tests/mod/session/neutral_services.hpp"

using namespace VekMP;

namespace {

// Feeds movement readings to build_movement_snapshot and decodes the resulting 67 bytes, then
// checks how real pawns are read and how send_movement_snapshot puts snapshots on an ENet link.
// MovementSnapshotState carries the history from one snapshot to the next, such as the last
// position, the held velocity and the send time, so steps within a test build on each other. The
// sequence number lives outside it, in a counter the caller passes, which for a session is
// snapshot_sequence. Sent holds the decoded fields that the tests compare.
struct Sent {
    std::uint32_t player, sequence;
    float x, yaw, vx, vz, speed;
    std::uint8_t state, gait;
    std::uint16_t flags;
};

// Copies the fields out by offset, because they are packed and mostly unaligned. The gaps between
// the offsets are fields no test here looks at. The flags at 65 take the last two bytes, 65 + 2 =
// 67.
Sent decode(const std::array<std::uint8_t, 67>& b) {
    Sent s{};
    std::memcpy(&s.player, b.data() + 7, 4);
    std::memcpy(&s.sequence, b.data() + 11, 4);
    std::memcpy(&s.x, b.data() + 23, 4);
    std::memcpy(&s.yaw, b.data() + 39, 4);
    std::memcpy(&s.vx, b.data() + 47, 4);
    std::memcpy(&s.vz, b.data() + 55, 4);
    std::memcpy(&s.speed, b.data() + 59, 4);
    s.state = b[63];
    s.gait = b[64];
    std::memcpy(&s.flags, b.data() + 65, 2);
    return s;
}

TEST(MovementSnapshot, GaitFlagsAndVelocityByPhase) {
    struct Step {
        const char* what;
        double dx;         // moved along x since the last send, 100 ms earlier
        std::uint8_t mode; // movement mode of the component
        double vz;         // the component's vertical velocity
        float speed;
        std::uint8_t state, gait;
        std::uint16_t flags;
    };
    // Speed is the distance over the 100 ms between sends: 3 units give 30, and 50 give 500. The
    // jump of 300 would be 3000 units a second and is sent as a standstill instead. The row with
    // the NaN has to stay last, since adding it leaves reading.x unusable for any row after it.
    const Step steps[] = {
        {"first send: no history", 0, 1, 0, 0, 1, 0, 0},
        {"walk 3 units", 3, 1, 0, 30, 1, 1, 3},
        {"run 6 units", 6, 1, 0, 60, 1, 2, 3},
        {"sprint 50 units", 50, 1, 0, 500, 1, 3, 3},
        {"standing", 0, 1, 0, 0, 1, 0, 0},
        {"falling", 0, 3, -400, 0, 3, 1, 1 | 2 | 8},
        {"teleport 300 units", 300, 1, 0, 0, 1, 0, 0},
        {"a position that is not a number", std::nan(""), 1, 0, 0, 1, 0, 0},
    };
    // Shared by the rows, as each distance is measured from the position the previous row left
    // here.
    MovementSnapshotState state;
    MovementReading reading;
    std::uint64_t counter = 0;
    reading.component_live = true;
    std::uint64_t t = 10000;
    std::uint32_t sequence = 0;
    for (const Step& s : steps) {
        reading.x += s.dx;
        reading.movement_mode = s.mode;
        reading.component_vz = s.vz;
        const Sent sent = decode(build_movement_snapshot(state, reading, 4, counter, t));
        EXPECT_EQ(sent.player, 4u) << s.what;
        // The first snapshot carries 1, so the counter is raised before it is written.
        EXPECT_EQ(sent.sequence, ++sequence) << s.what;
        EXPECT_NEAR(sent.speed, s.speed, 0.01) << s.what;
        EXPECT_TRUE(std::isfinite(sent.vx)) << s.what;
        EXPECT_EQ(sent.state, s.state) << s.what;
        EXPECT_EQ(sent.gait, s.gait) << s.what;
        EXPECT_EQ(sent.flags, s.flags) << s.what;
        t += 100;
    }
}

// The snapshots and the position commands share the session's sequence: a command queued after
// two snapshots carries revision 2, whatever transport sent them.
TEST(MovementSnapshot, SessionSequenceNumbersSnapshotsAndPositionCommands) {
    VekTest::NeutralSessionServices services;
    ServerSession session(services);
    session.player_id = 3;
    MovementSnapshotState state;
    MovementReading reading;
    // The build counts up the number it is given, so passing the session's own snapshot_sequence
    // makes these two snapshots 1 and 2 of the shared sequence.
    build_movement_snapshot(state, reading, session.player_id, session.snapshot_sequence, 1000);
    const Sent second = decode(build_movement_snapshot(state, reading, session.player_id, session.snapshot_sequence, 1100));
    EXPECT_EQ(second.sequence, 2u);
    ASSERT_TRUE(queue_server_position_command(session, false, 7, 10, 20, 30, 0));
    // The command draws no number of its own; it repeats the 2 that the second snapshot carried.
    EXPECT_EQ(session.position_command.revision, 2u);
}

TEST(MovementSnapshot, LocomotionModuleLadderAndMovementActions) {
    struct Step {
        const char* what;
        std::uint64_t after_ms;  // since the previous send
        double dz;               // climbed since the previous send
        bool ladder;
        double climb_input;
        std::uint8_t stance, action, walk_speed;
        float input;
        // expected
        std::uint8_t state, gait;
        std::uint16_t flags;
        float vz;
    };
    constexpr std::uint16_t kLadder = 1u << 9;  // climb type 1
    // The rows tell one story in time. Action 3 appears as 3 << 5 = 96; 100 ms after its release
    // 14 << 5 = 448 is sent, and 300 ms later the 260 ms are over. The first ladder row has not
    // moved, so its upward speed comes from the input. Then -10 units in 100 ms give -100, kept
    // 100 ms later because that is within 180 ms, and gone after 100 + 200 = 300 ms.
    const Step steps[] = {
        {"standing", 100, 0, false, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {"crouched with input: moving, walk gait", 100, 0, false, 0, 1, 0, 0, 0.5f, 1, 1, 1 | 2 | (1u << 13), 0},
        {"dodge in place: action 3 in bits 5-8, not active", 100, 0, false, 0, 0, 3, 0, 0, 1, 0, 3u << 5, 0},
        {"dodge released: held as 14 for 260 ms", 100, 0, false, 0, 0, 0, 0, 0, 1, 0, 14u << 5, 0},
        {"hold over", 300, 0, false, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {"ladder, climbing input only", 100, 0, true, 1, 0, 0, 1, 1, 9, 2, 1 | 2 | 4 | kLadder, 74.15270304176642f},
        {"ladder, climbed down 10 units in 100 ms", 100, -10, true, 0, 0, 0, 1, 0, 9, 2, 1 | 2 | 8 | kLadder, -100},
        {"ladder, still: the last direction for 180 ms", 100, 0, true, 0, 0, 0, 1, 0, 9, 2, 1 | 2 | 8 | kLadder, -100},
        {"ladder, still for longer", 200, 0, true, 0, 0, 0, 1, 0, 9, 2, 1 | kLadder, 0},
    };
    MovementSnapshotState state;
    MovementReading reading;
    std::uint64_t counter = 0;
    reading.component_live = true;
    reading.locomotion_live = true;
    std::uint64_t t = 1000;
    for (const Step& s : steps) {
        // The clock moves before the send, so after_ms is the gap that the speeds and the holds of
        // this row see.
        t += s.after_ms;
        reading.z += s.dz;
        reading.on_ladder = s.ladder;
        reading.climb_type = s.ladder ? 1 : 0;
        reading.climbing_input_z = s.climb_input;
        reading.stance = s.stance;
        reading.movement_action = s.action;
        reading.walk_speed = s.walk_speed;
        reading.input_amount = s.input;
        const Sent sent = decode(build_movement_snapshot(state, reading, 1, counter, t));
        EXPECT_EQ(sent.state, s.state) << s.what;
        EXPECT_EQ(sent.gait, s.gait) << s.what;
        EXPECT_EQ(sent.flags, s.flags) << s.what;
        EXPECT_NEAR(sent.vz, s.vz, 0.001) << s.what;
    }
}

TEST(MovementSnapshot, HeldVelocityBridgesAShortStopAndYawWraps) {
    MovementSnapshotState state;
    MovementReading reading;
    std::uint64_t counter = 0;
    std::uint64_t t = 5000;
    build_movement_snapshot(state, reading, 1, counter, t);
    reading.x += 20;  // 400 units/s
    t += 50;
    build_movement_snapshot(state, reading, 1, counter, t);
    reading.x += 0.5;  // 10 units/s, 50 ms later: the held 400 is sent
    t += 50;
    // Bridging keeps one slow reading from being sent as a near stop: the measured speed is 0.5 /
    // 0.05 = 10, yet 400 goes out.
    const Sent bridged = decode(build_movement_snapshot(state, reading, 1, counter, t));
    EXPECT_NEAR(bridged.speed, 400, 0.01);
    // 540 - 360 = 180, and 180 itself is kept rather than turned into -180; -190 + 360 = 170.
    EXPECT_EQ(normalize_yaw_degrees(540, 0), 180);
    EXPECT_EQ(normalize_yaw_degrees(-190, 0), 170);
    // The second argument is the answer for a yaw that cannot be used. 200000 is finite but out of
    // range: wrapping it would give -160, so the -10 shows that it is refused and not reduced.
    EXPECT_EQ(normalize_yaw_degrees(std::nan(""), 33), 33);
    EXPECT_EQ(normalize_yaw_degrees(200000, -10), -10);
}

}  // namespace

// The movement component is found among the sim character's components by its name, kept for the
// pawn, read for the mode, and dropped when the pawn changes.
TEST(MovementSnapshot, MovementComponentIsFoundByNameAndKeptPerPawn) {
    namespace E = RC::Unreal::Engine;
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    RC::Unreal::AActor* pawn = world.pawn();
    MovementSnapshotState state;
    RC::Unreal::UObject* found = bind_movement_component(state, pawn);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found->GetFullName().find(u"CharMoveComp"), std::u16string::npos);
    EXPECT_EQ(found, E::fields(pawn).get<RC::Unreal::UObject*>(u"CharacterMovement"));
    // Asking again for the same pawn has to give the same component, now from the state.
    EXPECT_EQ(bind_movement_component(state, pawn), found);

    E::fields(found).set<RC::Unreal::uint8>(u"MovementMode", 3);  // falling
    const auto reading = read_movement(pawn, found);
    ASSERT_TRUE(reading.has_value());
    EXPECT_TRUE(reading->component_live);
    EXPECT_EQ(reading->movement_mode, 3);
    // A missing component still yields a reading, with component_live false, so callers have to
    // check that flag and not just the optional.
    EXPECT_FALSE(read_movement(pawn, nullptr)->component_live);

    EXPECT_EQ(bind_movement_component(state, nullptr), nullptr);
    // Unbinding clears the owner too, so that the state holds no pointer to a pawn that may be
    // gone.
    EXPECT_EQ(state.movement_owner, nullptr);
}

// The sender on a welcomed link: nothing before the Welcome (the session is pumped instead), at
// most one snapshot per 8 ms, the first ones after the Welcome reliable on channel 1 and the rest
// unreliable on channel 0, numbered from 1.
TEST(MovementSnapshot, TheSenderWaitsForTheWelcomeAndTheRateAndSendsTheFirstOnesReliably) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    RC::Unreal::AActor* pawn = world.pawn();
    VekTest::Link link;
    // The pawn is live and placed from the start, so the missing player id is the one thing that
    // stops the first call.
    link.services.pawn_live = true;
    link.session.join_placement.pawn = pawn;
    link.session.join_placement.placementApplied = true;
    MovementSnapshotState state;

    link.session.player_id = 0;
    EXPECT_FALSE(send_movement_snapshot(link.session, state, pawn));
    // A call before the Welcome leaves the send time at 0, so it cannot delay the first real
    // snapshot.
    EXPECT_EQ(state.lastSnapshotMs, 0.0);
    link.session.player_id = 7;

    link.session.reliable_snapshots_remaining = 2;
    const std::uint32_t packets_before = link.session.packets_sent;
    struct Call {
        std::uint64_t after_ms;
        bool sent;
    };
    // The call after 5 ms is refused and does not restart the wait: 3 ms later 5 + 3 = 8 have
    // passed since the last send, and exactly 8 is enough. Four of the five calls send.
    const Call calls[] = {{0, true}, {5, false}, {3, true}, {8, true}, {20, true}};
    for (const Call& c : calls) {
        link.services.tick += c.after_ms;
        EXPECT_EQ(send_movement_snapshot(link.session, state, pawn), c.sent) << c.after_ms;
    }
    EXPECT_EQ(link.session.reliable_snapshots_remaining, 0);
    EXPECT_EQ(state.sent, 4u);
    EXPECT_EQ(link.session.reliable_snapshots_sent, 2u);
    // The session's packet count covers reliable and unreliable sends alike, 2 + 2.
    EXPECT_EQ(link.session.packets_sent, packets_before + 4u);
    EXPECT_EQ(state.snapshotIntervalMs, 20.0) << "the time between the last two sends";

    std::vector<std::pair<std::uint8_t, std::uint32_t>> arrived;  // channel, sequence
    ENetEvent event;
    // Waits in short rounds, at most 300 / 5 = 60 of them, so a snapshot that never arrives ends
    // in a failed comparison and not in a hang.
    for (int waited = 0; waited < 300 && arrived.size() < 4; waited += 5) {
        enet_host_flush(link.session.enet_host);
        // Serviced with no wait, to let the client side handle the server's acknowledgements;
        // whatever event it returns is not looked at.
        enet_host_service(link.session.enet_host, &event, 0);
        while (enet_host_service(link.server, &event, 5) > 0) {
            if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
            // Length 67 with a 3 in byte 6 picks out the snapshots; other traffic on the link is
            // ignored.
            if (event.packet->dataLength == 67 && event.packet->data[6] == 3) {
                std::uint32_t sequence = 0;
                std::memcpy(&sequence, event.packet->data + 11, 4);
                arrived.emplace_back(event.channelID, sequence);
            }
            // A received packet belongs to whoever took the event, so it is destroyed whether it
            // was a snapshot or not.
            enet_packet_destroy(event.packet);
        }
    }
    // ENet keeps order within a channel but not between two, so the arrivals are put in sequence
    // order before they are compared.
    std::sort(arrived.begin(), arrived.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> expected = {{1, 1}, {1, 2}, {0, 3}, {0, 4}};
    EXPECT_EQ(arrived, expected);
}

// The locomotion readings come from the pawn's data module component when the animation instance
// names no locomotion module.
TEST(MovementSnapshot, TheLocomotionModuleFallsBackToThePawnsDataModuleComponent) {
    namespace E = RC::Unreal::Engine;
    using RC::Unreal::UObject;
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    RC::Unreal::AActor* pawn = world.pawn();
    UObject* anim = E::fields(E::fields(pawn).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance");
    UObject* locomotion = E::fields(anim).get<UObject*>(u"m_DataModule_Locomotion");
    ASSERT_NE(locomotion, nullptr);
    // Values set by hand, so that finding 1 and 3 in the reading at the end shows they came from
    // this very module.
    E::fields(locomotion).set<RC::Unreal::uint8>(u"m_Stance", 1);
    E::fields(locomotion).set<RC::Unreal::uint8>(u"m_MovementState", 3);
    // Cuts the direct path through the animation instance; the module object itself lives on and
    // is hung in a new place below.
    E::fields(anim).set<UObject*>(u"m_DataModule_Locomotion", nullptr);
    EXPECT_FALSE(read_movement(pawn, nullptr)->locomotion_live) << "no module anywhere yet";

    // Created with the pawn as its outer, but the pawn does not list it until it is added to
    // InstanceComponents below.
    UObject* holder = RC::Unreal::NewObject(pawn, VekSim::find_class(u"/Script/Vek.DataModuleComponent"),
                                            RC::Unreal::FName(u"DataModuleComponent"));
    auto& modules = E::fields(holder).ref<RC::Unreal::FScriptArray>(u"m_DataModules");
    // Add makes room for one pointer without setting it, so the element is written straight after.
    // GetData is called after Add because growing the array may move its storage.
    const auto module_at = modules.Add(1, sizeof(UObject*));
    static_cast<UObject**>(modules.GetData())[module_at] = locomotion;
    auto& components = E::fields(pawn).ref<RC::Unreal::FScriptArray>(u"InstanceComponents");
    const auto component_at = components.Add(1, sizeof(UObject*));
    static_cast<UObject**>(components.GetData())[component_at] = holder;
    // The null movement component shows that the locomotion readings do not depend on it.
    const auto reading = read_movement(pawn, nullptr);
    ASSERT_TRUE(reading.has_value());
    EXPECT_TRUE(reading->locomotion_live);
    EXPECT_EQ(reading->stance, 1);
    EXPECT_EQ(reading->movement_state, 3);
}

// A send ENet refuses: while the peer stays connected the session keeps it (its state recorded);
// a peer that is no longer connected is lost as the connection check loses it.
TEST(MovementSnapshot, ARefusedSendRecordsThePeerAndLosesOneNoLongerConnected) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    RC::Unreal::AActor* pawn = world.pawn();
    VekTest::Link link;
    link.services.pawn_live = true;
    link.session.join_placement.pawn = pawn;
    link.session.join_placement.placementApplied = true;
    // Another player has to be known to the session, or the loss at the end would have no stream
    // to reset.
    link.session.registry.find_or_create_player_state(9);
    MovementSnapshotState state;

    // Refused while connected (a host that takes no message this large).
    const std::size_t largest = link.session.enet_host->maximumPacketSize;
    // A snapshot takes 67 bytes, so ENet refuses it for its size while the peer itself stays
    // connected.
    link.session.enet_host->maximumPacketSize = 16;
    // Cleared first, so that the connected state found afterwards must have been recorded by the
    // failed send.
    link.session.peer_state = 0;
    const std::uint32_t dropped_before = link.session.dropped_packets;
    EXPECT_FALSE(send_movement_snapshot(link.session, state, pawn));
    EXPECT_EQ(state.failures, 1u);
    EXPECT_EQ(link.session.dropped_packets, dropped_before + 1u) << "a failure of the shared count";
    EXPECT_EQ(link.session.peer_state, static_cast<std::uint32_t>(ENET_PEER_STATE_CONNECTED));
    ASSERT_NE(link.session.enet_peer, nullptr);
    EXPECT_TRUE(link.session.connected);
    EXPECT_EQ(link.session.player_id, 7u);
    EXPECT_EQ(link.session.stream_resets, 0u);
    // The old limit returns, so that the next refusal can come only from the state of the peer.
    link.session.enet_host->maximumPacketSize = largest;

    // Refused because the peer left the connected state after the sender's checks.
    link.services.tick += 20;
    // The hook runs when the sender asks for the time, which is after it has looked at the
    // connection, so the peer changes state in the middle of the call.
    link.services.on_now_ms = [&link] { link.session.enet_peer->state = ENET_PEER_STATE_ZOMBIE; };
    EXPECT_FALSE(send_movement_snapshot(link.session, state, pawn));
    // Removed at once: the session has let go of its peer, and the hook would follow a null
    // pointer the next time the clock is read.
    link.services.on_now_ms = nullptr;
    EXPECT_EQ(state.failures, 2u);
    EXPECT_EQ(link.session.enet_peer, nullptr);
    EXPECT_FALSE(link.session.connected);
    EXPECT_EQ(link.session.player_id, 0u);
    // Records the loss as the time of the latest connection attempt, the moment from which a new
    // one can be timed.
    EXPECT_EQ(link.session.connect_attempt_ms, link.services.tick);
    EXPECT_EQ(link.session.stream_resets, 1u) << "the remote player's stream is reset";
}

// A snapshot leaves at once: the server receives it without the client's host being serviced again.
TEST(MovementSnapshot, ASentSnapshotIsFlushedAtOnce) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    RC::Unreal::AActor* pawn = world.pawn();
    VekTest::Link link;
    link.services.pawn_live = true;
    link.session.join_placement.pawn = pawn;
    link.session.join_placement.placementApplied = true;
    MovementSnapshotState state;
    ASSERT_TRUE(send_movement_snapshot(link.session, state, pawn));
    bool arrived = false;
    ENetEvent event;
    for (int waited = 0; waited < 300 && !arrived; waited += 5) {
        // Only the server is serviced here. A snapshot still waiting in the client's queue would
        // stay there, and the loop would run out after 300 ms.
        while (enet_host_service(link.server, &event, 5) > 0) {
            if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
            arrived |= event.packet->dataLength == 67 && event.packet->data[6] == 3;
            enet_packet_destroy(event.packet);
        }
    }
    EXPECT_TRUE(arrived);
}

// No snapshot goes over ENet when the session's transport is another or it was ended for good.
TEST(MovementSnapshot, NoSnapshotOutsideAUsableEnetConnection) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    RC::Unreal::AActor* pawn = world.pawn();
    VekTest::Link link;
    link.services.pawn_live = true;
    link.session.join_placement.pawn = pawn;
    link.session.join_placement.placementApplied = true;
    MovementSnapshotState state;
    // The rest is set up as for a snapshot that succeeds, so this flag alone is the reason for the
    // refusal.
    link.session.terminal_disconnect = true;
    EXPECT_FALSE(send_movement_snapshot(link.session, state, pawn));
    EXPECT_EQ(state.sent, 0u);
}
