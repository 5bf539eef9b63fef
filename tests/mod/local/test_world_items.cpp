// World items of the local player on the simulated game: the pickups pass (visuals spawned,
// requests within reach repeated every 1500 ms, a request out of reach brings the visual back,
// removed items retired and reused).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mod/base/state_resets.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/local/world_item_pickups.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/world_items_fixture.hpp"

using namespace VekMP;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

namespace {

using VekTest::ItemWorld;
using VekTest::kApple;
using VekTest::kBeer;
using VekTest::world_items_at;

TEST(WorldItemPickups, ARequestWithinReachIsRepeatedEvery1500MsAndOneOutOfReachBringsTheVisualBack) {
    struct Case {
        double distance;
        bool sent;
    };
    for (const Case& c : {Case{280.0, true}, Case{280.01, false}}) {
        SCOPED_TRACE(c.distance);
        ItemWorld w;
        WorldItemEntry& e = w.place(11, 3, c.distance);
        w.pass(1000);
        AActor* actor = w.actor_of(e);
        ASSERT_NE(actor, nullptr) << "the visual is spawned";
        EXPECT_FALSE(E::fields(actor).get_bool(u"bHidden"));
        EXPECT_NEAR(E::fields(VekSim::root_component(actor)).get_vector(u"RelativeLocation").X, w.pawn_at().X + c.distance, 0.01);

        // The game takes the item: its visual ends play while the item is visible. A level
        // transition's EndPlay is not that.
        observe_world_item_end_play(w.link.session, actor, 1, 1100);
        EXPECT_NE(e.visual_actor, 0u);
        EXPECT_FALSE(e.request_due);
        observe_world_item_end_play(w.link.session, actor, 0, 1100);
        w.world.destroy_actor(actor);
        EXPECT_EQ(e.visual_actor, 0u);
        EXPECT_TRUE(e.request_due);
        w.pass(1110);
        auto sent = w.requests();
        if (!c.sent) {
            EXPECT_TRUE(sent.empty());
            w.pass(1609);
            EXPECT_EQ(w.actor_of(e), nullptr);
            w.pass(1610);
            EXPECT_NE(w.actor_of(e), nullptr) << "the visual comes back 500 ms later";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 7), 7u);
        EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 11), 1u);
        EXPECT_EQ(world_items_at<std::uint64_t>(sent[0], 23), 11u);
        EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 31), 3u);
        w.pass(2609);
        EXPECT_TRUE(w.requests().empty());
        w.pass(2610);
        sent = w.requests();
        ASSERT_EQ(sent.size(), 1u) << "repeated until the server answers";
        EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 11), 2u);
        EXPECT_EQ(w.link.session.world_items.pickup_requests_sent, 2u);
    }
}

// A request the session cannot send is dropped (a failed send counted) and the visual comes back
// 500 ms later: not linked, no Welcome yet, a state of revision 0, a send the link refuses.
TEST(WorldItemPickups, ARequestThatCannotBeSentIsDroppedAndTheVisualComesBack) {
    struct Case {
        const char* name;
        std::size_t channels;
        std::uint32_t revision;
        void (*prepare)(ServerSession&);
        std::uint32_t failures;
    };
    const Case cases[] = {
        {"not connected", 3, 3, [](ServerSession& s) { s.connected = false; }, 0},
        {"before the Welcome", 3, 3, [](ServerSession& s) { s.player_id = 0; }, 0},
        {"revision 0", 3, 0, [](ServerSession&) {}, 0},
        {"the link has no channel 1", 1, 3, [](ServerSession&) {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ItemWorld w(c.channels);
        ASSERT_EQ(w.link.session.enet_peer->state, ENET_PEER_STATE_CONNECTED);
        WorldItemEntry& e = w.place(12, c.revision, 100);
        w.pass(1000);
        AActor* actor = w.actor_of(e);
        ASSERT_NE(actor, nullptr);
        c.prepare(w.link.session);
        const std::uint32_t failures_before = w.link.session.dropped_packets;
        observe_world_item_end_play(w.link.session, actor, 0, 1100);
        w.world.destroy_actor(actor);
        w.pass(1110);
        EXPECT_TRUE(w.requests().empty());
        EXPECT_EQ(w.link.session.world_items.pickup_requests_sent, 0u);
        EXPECT_EQ(w.link.session.dropped_packets - failures_before, c.failures);
        EXPECT_FALSE(e.request_due);
        EXPECT_FALSE(e.request_sent);
        w.pass(1609);
        EXPECT_EQ(w.actor_of(e), nullptr);
        w.pass(1610);
        EXPECT_TRUE(is_live_object(w.actor_of(e))) << "the item is shown again";
    }
}

// Where a new visual goes: its yaw wrapped into (-180, 180]; a raised item spawned 250 above its
// place and, with nothing below, put 82 under it. A spawn the game fails is tried again after
// 1000 ms; an item outside the catalogue after 5000 ms.
TEST(WorldItemPickups, PlacementYawAndTheRetryTimesOfASpawn) {
    struct Case {
        float yaw;
        double wrapped;
    };
    for (const Case& c : {Case{370.0f, 10.0}, Case{190.0f, -170.0}, Case{-200.0f, 160.0}, Case{45.0f, 45.0}}) {
        SCOPED_TRACE(c.yaw);
        ItemWorld w;
        w.watch_spawns();
        WorldItemEntry& e = w.place(13, 1, 100, 7);
        std::memcpy(e.state.data() + 55, &c.yaw, sizeof c.yaw);
        const double z = w.pawn_at().Z;
        w.pass(1000);
        ASSERT_EQ(w.spawns.size(), 1u);
        EXPECT_NEAR(w.spawns[0].rotation.Yaw, c.wrapped, 1e-3);
        EXPECT_NEAR(w.spawns[0].at.Z, z + 250, 0.01) << "a raised item starts above its place";
        AActor* actor = w.actor_of(e);
        ASSERT_NE(actor, nullptr);
        EXPECT_NEAR(E::fields(VekSim::root_component(actor)).get_vector(u"RelativeLocation").Z, z - 82, 0.01);
        EXPECT_NEAR(E::fields(VekSim::root_component(actor)).get_vector(u"RelativeRotation").Y, c.wrapped, 1e-3);
    }
    {
        SCOPED_TRACE("the game fails the spawn");
        ItemWorld w;
        w.watch_spawns();
        w.refuse_spawns = true;
        WorldItemEntry& e = w.place(14, 1, 100);
        w.pass(1000);
        w.pass(1999);
        EXPECT_EQ(w.spawns.size(), 1u);
        w.refuse_spawns = false;
        w.pass(2000);
        EXPECT_EQ(w.spawns.size(), 2u);
        EXPECT_NE(w.actor_of(e), nullptr);
    }
    {
        SCOPED_TRACE("an item outside the catalogue");
        ItemWorld w;
        WorldItemEntry& e = w.place(15, 1, 100, 5, 0x7fff1234u);
        w.pass(1000);
        EXPECT_EQ(e.visual_actor, 0u);
        EXPECT_TRUE(e.spawnPending);
        EXPECT_EQ(e.earliest_spawn_ms, 6000);
    }
}

// Settled items are looked at a few a tick, in turn: a burst of states spawns 16 visuals a tick,
// and a visual that goes without its EndPlay being seen comes back within one round of turns.
TEST(WorldItemPickups, SpawnsArePacedAndSettledItemsAreCheckedInTurn) {
    ItemWorld w;
    constexpr int kItems = 100;
    for (int n = 1; n <= kItems; ++n) w.place(static_cast<std::uint64_t>(n), 1, 2000.0 + 10.0 * n);
    // A destroyed actor's handle still resolves until the engine collects it: count live ones.
    const auto live = [&] {
        int count = 0;
        for (auto& [key, e] : w.link.session.world_items.items) count += is_live_object(w.actor_of(e)) ? 1 : 0;
        return count;
    };
    double now = 1000;
    w.pass(now);
    EXPECT_EQ(live(), static_cast<int>(kWorldItemSpawnsPerTick));
    for (int tick = 0; tick < 10; ++tick) w.pass(now += 16);
    ASSERT_EQ(live(), kItems);
    // One visual destroyed behind the mod's back (no EndPlay seen): back within a round of turns.
    // An item far past the first turn's 16 in the pass's order: only a turn that moves on reaches it.
    auto far = w.link.session.world_items.items.begin();
    std::advance(far, kItems / 2);
    WorldItemEntry& gone = far->second;
    AActor* destroyed = w.actor_of(gone);
    w.world.destroy_actor(destroyed);
    ASSERT_FALSE(is_live_object(destroyed));
    EXPECT_EQ(live(), kItems - 1);
    const int rounds = (kItems + static_cast<int>(kSettledWorldItemChecksPerTick) - 1) / static_cast<int>(kSettledWorldItemChecksPerTick);
    for (int tick = 0; tick < rounds + 40; ++tick) w.pass(now += 16);
    AActor* back = w.actor_of(gone);
    EXPECT_NE(back, destroyed) << "a new visual, not the destroyed one";
    EXPECT_TRUE(is_live_object(back));
    EXPECT_EQ(live(), kItems);
}

TEST(WorldItemPickups, ARemovedItemIsRetiredAndItsVisualReusedOrDestroyed) {
    ItemWorld w;
    WorldItemEntry& first = w.place(21, 1, 100);
    w.pass(1000);
    AActor* actor = w.actor_of(first);
    ASSERT_NE(actor, nullptr);
    // The server removes it: hidden, retired, the entry erased.
    w.place(21, 2, 100, 4);
    w.pass(1100);
    EXPECT_TRUE(w.link.session.world_items.items.empty());
    EXPECT_TRUE(E::fields(actor).get_bool(u"bHidden"));
    EXPECT_FALSE(E::fields(actor).get_bool(u"bTickEnabled"));
    EXPECT_FALSE(w.collision(actor));
    ASSERT_EQ(w.state.retired.size(), 1u);
    EXPECT_EQ(w.state.visuals_retired, 1u);
    // The same item placed again within the linger takes the hidden actor back, with its tick.
    WorldItemEntry& again = w.place(22, 1, -150);
    w.pass(1150);
    EXPECT_EQ(w.actor_of(again), actor);
    EXPECT_EQ(w.state.visuals_reused, 1u);
    EXPECT_FALSE(E::fields(actor).get_bool(u"bHidden"));
    EXPECT_TRUE(E::fields(actor).get_bool(u"bTickEnabled"));
    EXPECT_TRUE(w.collision(actor));
    EXPECT_NEAR(E::fields(VekSim::root_component(actor)).get_vector(u"RelativeLocation").X, w.pawn_at().X - 150, 0.01);

    // Removed again and not taken back: destroyed once its linger is over, one per scan.
    w.place(22, 2, -150, 4);
    w.pass(2000);
    ASSERT_EQ(w.state.retired.size(), 1u);
    const double linger = retired_visual_linger_ms(7, w.state.retired.front().actor, kApple);
    EXPECT_GE(linger, 125);
    EXPECT_LE(linger, 265);
    w.pass(2000 + linger - 1);
    EXPECT_EQ(w.state.retired.size(), 1u);
    w.pass(2000 + linger + 60);
    EXPECT_TRUE(w.state.retired.empty());
    EXPECT_TRUE(actor->IsGarbage() || !is_live_object(actor));

    // A retired visual the game destroyed is dropped by the next spawn's look for one to reuse,
    // before the retire scan is due.
    w.place(23, 1, 60);
    w.pass(3000);
    w.place(23, 2, 60, 4);
    w.pass(3016);
    ASSERT_EQ(w.state.retired.size(), 1u);
    w.world.destroy_actor(static_cast<AActor*>(resolve_weak_object_handle(w.state.retired.front().actor)));
    WorldItemEntry& beer = w.place(24, 1, 80, 5, kBeer);
    w.pass(3030);
    EXPECT_NE(w.actor_of(beer), nullptr);
    EXPECT_TRUE(w.state.retired.empty());
}

// The mod's world policy is handed every visual the pass places, a new one and a reused one, so
// that it never takes them for the game's own.
TEST(WorldItemPickups, EveryPlacedVisualIsHandedToTheWorldPolicy) {
    ItemWorld w;
    std::vector<UObject*> handed;
    const ProtectOwnedActor protect = [&](UObject* actor) { handed.push_back(actor); };
    WorldItemEntry& first = w.place(31, 1, 600);
    update_world_item_pickups(w.link.session, w.state, w.pawn(), protect, 1000);
    AActor* actor = w.actor_of(first);
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(handed, std::vector<UObject*>{actor});
    w.place(31, 2, 600, 4);
    update_world_item_pickups(w.link.session, w.state, w.pawn(), protect, 1100);
    WorldItemEntry& again = w.place(32, 1, 700);
    update_world_item_pickups(w.link.session, w.state, w.pawn(), protect, 1150);
    ASSERT_EQ(w.actor_of(again), actor) << "the retired visual is reused";
    EXPECT_EQ(handed, (std::vector<UObject*>{actor, actor}));
}

// Retired visuals linger 125 to 265 ms by player, actor and item, and the scan, every 50 ms,
// destroys at most one of those whose time is over.
TEST(WorldItemPickups, RetiredVisualsAreDestroyedOneAScanAfterTheirLinger) {
    struct Linger {
        std::uint32_t player;
        std::uint64_t actor;
        std::uint32_t item;
        double ms;
    };
    for (const Linger& l : {Linger{0, 0, 0, 125}, Linger{0, 3, 0, 230}, Linger{0, 0, 4, 265}, Linger{7, 0, 0, 160},
                            Linger{1, 2, 0, 195}})
        EXPECT_EQ(retired_visual_linger_ms(l.player, l.actor, l.item), l.ms) << l.player << " " << l.actor << " " << l.item;

    ItemWorld w;
    w.place(41, 1, 100);
    w.place(42, 1, 120);
    w.pass(1000);
    w.place(41, 2, 100, 4);
    w.place(42, 2, 120, 4);
    w.pass(1016);
    ASSERT_EQ(w.state.retired.size(), 2u);
    w.pass(1100);
    EXPECT_EQ(w.state.retired.size(), 2u) << "nothing before its linger";
    w.pass(1300);
    EXPECT_EQ(w.state.retired.size(), 1u) << "one a scan";
    w.pass(1316);
    EXPECT_EQ(w.state.retired.size(), 1u) << "the next scan 50 ms later";
    w.pass(1350);
    EXPECT_TRUE(w.state.retired.empty());
}

// What the pickup trace gets from the pass and the EndPlay observation: a pass 25 ms or more
// after the previous one is a "frame_gap" record while a pickup mark keeps every record; an
// observed EndPlay of a visual is an "endplay_observe" record with the item's details.
TEST(WorldItemPickups, TheTraceGetsFrameGapsAndObservedEndPlays) {
    PickupTraceRing& ring = pickup_trace_ring();
    ItemWorld w;
    const std::uint8_t gap = pickup_trace_stage_of("frame_gap");
    const auto gaps = [&] {
        std::lock_guard<std::mutex> lock(ring.mutex);
        int n = 0;
        for (std::uint64_t i = 0; i < ring.count && i < PickupTraceRing::kSlots; ++i) n += ring.records[i].stage == gap;
        return n;
    };
    const auto clear = [&] {
        std::lock_guard<std::mutex> lock(ring.mutex);
        ring.count = 0;
    };
    clear();
    ring.enabled = 1;
    ring.record_everything_until_us = pickup_trace_clock_us() + 60000000;
    w.pass(1000);
    w.pass(1001);
    const int before = gaps();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w.pass(1030);
    const int after = gaps();
    EXPECT_EQ(after - before, 1);

    WorldItemEntry& e = w.place(51, 6, 100);
    w.pass(1100);
    AActor* actor = w.actor_of(e);
    ASSERT_NE(actor, nullptr);
    observe_world_item_end_play(w.link.session, actor, 0, 1200);
    {
        std::lock_guard<std::mutex> lock(ring.mutex);
        ASSERT_GT(ring.count, 0u);
        const PickupTraceRecord& r = ring.records[(ring.count - 1) % PickupTraceRing::kSlots];
        EXPECT_EQ(r.stage, pickup_trace_stage_of("endplay_observe"));
        EXPECT_EQ(r.object, 51u);
        EXPECT_EQ(r.revision, 6u);
        EXPECT_EQ(r.item, kApple);
    }
    ring.enabled = 0;
    ring.record_everything_until_us = 0;
    clear();
}

// The session's start and reset: every visual is retired, the table emptied, and the next
// pickup request carries sequence 1 again.
TEST(WorldItemPickups, ASessionResetRetiresEveryVisualAndRestartsTheSequence) {
    ItemWorld w;
    WorldItemEntry& e = w.place(61, 1, 100);
    w.pass(1000);
    AActor* first = w.actor_of(e);
    ASSERT_NE(first, nullptr);
    observe_world_item_end_play(w.link.session, first, 0, 1100);
    w.world.destroy_actor(first);
    w.pass(1110);
    ASSERT_EQ(w.requests().size(), 1u);
    WorldItemEntry& other = w.place(62, 1, 150);
    w.pass(1200);
    AActor* shown = w.actor_of(other);
    ASSERT_NE(shown, nullptr);

    reset_world_item_entries(w.link.session.world_items);
    w.pass(1300);
    EXPECT_TRUE(w.link.session.world_items.items.empty());
    EXPECT_TRUE(E::fields(shown).get_bool(u"bHidden"));

    WorldItemEntry& again = w.place(63, 1, 100);
    w.pass(1400);
    AActor* next = w.actor_of(again);
    ASSERT_NE(next, nullptr);
    observe_world_item_end_play(w.link.session, next, 0, 1500);
    w.world.destroy_actor(next);
    w.pass(1510);
    const auto sent = w.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 11), 1u);
}

// A newer state of the same key that names another item: the old visual goes (never taken back
// for the new item) and the new item's visual is shown.
TEST(WorldItemPickups, ANewerStateNamingAnotherItemShowsThatItem) {
    ItemWorld w;
    WorldItemEntry& e = w.place(31, 1, 100);
    w.pass(1000);
    AActor* apple = w.actor_of(e);
    ASSERT_NE(apple, nullptr);
    w.place(31, 2, 100, 5, kBeer);
    w.pass(1016);
    AActor* beer = w.actor_of(e);
    ASSERT_NE(beer, nullptr);
    EXPECT_NE(beer, apple);
    const std::uint64_t loads = E::asset_load_count();
    EXPECT_EQ(beer->GetClassPrivate(), find_item_definition_by_id(w.state, kBeer));
    EXPECT_EQ(E::asset_load_count(), loads) << "the class is loaded once and then cached";
    EXPECT_TRUE(E::fields(apple).get_bool(u"bHidden"));
    ASSERT_EQ(w.state.retired.size(), 1u);
    EXPECT_EQ(w.state.retired.front().reuse_item, kApple) << "the hidden apple is kept for an apple only";
    // The change is handled once: the beer stays as it is.
    w.pass(1020);
    EXPECT_EQ(w.actor_of(e), beer);
    EXPECT_EQ(w.state.visuals_retired, 1u);
    EXPECT_EQ(w.state.visuals_reused, 0u);
    // Back to an apple: the hidden apple actor is taken again.
    w.place(31, 3, 100, 5, kApple);
    w.pass(1032);
    EXPECT_EQ(w.actor_of(e), apple);
    EXPECT_FALSE(E::fields(apple).get_bool(u"bHidden"));
}

// Without a pawn, or with one in its world whose location is not finite.
TEST(WorldItemPickups, NoPawnPositionMeansNoSpawnAndNoRequestButRemovalsStillRetire) {
    for (const bool with_pawn : {false, true}) {
        SCOPED_TRACE(with_pawn ? "a pawn at a location that is not finite" : "no pawn");
        ItemWorld w;
        WorldItemEntry& e = w.place(31, 1, 50);
        e.request_due = true;
        UObject* pawn = with_pawn ? w.pawn() : nullptr;
        if (with_pawn)
            E::fields(VekSim::root_component(pawn)).set_vector(u"RelativeLocation", {std::numeric_limits<double>::quiet_NaN(), 0, 0});
        update_world_item_pickups(w.link.session, w.state, pawn, nullptr, 1000);
        EXPECT_TRUE(w.requests().empty());
        update_world_item_pickups(w.link.session, w.state, pawn, nullptr, 1600);  // past the retry time
        EXPECT_EQ(e.visual_actor, 0u);
        w.place(31, 2, 50, 4);
        update_world_item_pickups(w.link.session, w.state, pawn, nullptr, 1700);
        EXPECT_TRUE(w.link.session.world_items.items.empty());
    }
}

// The drop tracking on a character whose replicated inventory the game keeps (its container
}  // namespace
