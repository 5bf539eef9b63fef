// The local player's world item drops on the simulated game: candidates of item actors beside the
// player, the intent with the quantity that left the replicated inventory, and the inventory counts
// it is sampled from.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/replicated_inventory.hpp"
#include "mod/local/world_item_drops.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/world_items_fixture.hpp"

using namespace VekMP;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

namespace {

using VekTest::DropWorld;
using VekTest::kApple;
using VekTest::kBeer;
using VekTest::world_items_at;

// The quantity is the expected count minus the count read now: the candidate keeps the 5 of the
// baseline at 1000 ms, the sample at 1120 ms finds 2, so the intent says 3. The item actors show
// where a drop happened and don't decide how many left, which is why the line may carry
// actorCount=1 beside quantity=3.
TEST(WorldItemDrops, DroppingThreeOfFiveApplesReportsQuantityThreeAndTheCountHeldBefore) {
    DropWorld w;
    w.set_apples(5);
    DropContext c = w.context(1000);
    // With no earlier sample this call has nothing to compare and stores the counts of the moment.
    // It has to come before the first observation, since a candidate takes its expected count from
    // this baseline.
    send_world_item_drop_intent(c, w.pawn());  // the baseline
    ASSERT_TRUE(w.drops.baseline_valid);
    c.now_ms = 1100;
    observe_world_item_drop_candidate(c, w.dropped_apple(80));
    AActor* second = w.dropped_apple(90);
    observe_world_item_drop_candidate(c, second);  // the same stack refreshes the candidate
    ASSERT_EQ(w.drops.candidates.size(), 1u);
    EXPECT_EQ(w.drops.candidates[0].expected, 5);
    // The name is kept because the refresh replaces the candidate's actor as well; the log line
    // further down must end with the second actor, not the first.
    const std::u16string second_name = second->GetFullName();
    DropCandidate later = w.drops.candidates[0];  // another candidate of the same item goes with it
    // 9 differs from the first candidate's 5, so the logged expectedInventory=5 shows which of the
    // two was sent. The second must leave the queue too: its 9 still lies above the 2 now held,
    // and a later tick could take the same drop for another one.
    later.expected = 9;
    w.drops.candidates.push_back(later);
    w.set_apples(2);
    c.now_ms = 1120;
    // Taken after the setup, so the difference counts the packets of this one call.
    const std::uint32_t packets_before = w.link.session.packets_sent;
    send_world_item_drop_intent(c, w.pawn());
    const auto sent = w.intents();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(w.link.session.packets_sent - packets_before, 1u);
    EXPECT_EQ(w.link.session.world_items.drop_intents_sent, 1u);
    EXPECT_EQ(w.link.session.world_items.drop_intent_failures, 0u);
    const std::string& line = w.link.services.log_lines.back();
    EXPECT_TRUE(line.starts_with("world item drop intent sent: key=apple itemId=1435716984 quantity=3 expectedInventory=5 "
                                 "observedInventory=2 actorCount=1 replicatedCount=0 actor="))
        << line;
    EXPECT_TRUE(line.ends_with(" actor=" + std::string(second_name.begin(), second_name.end()))) << line;
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 7), 7u);
    // The message is checked by byte offset, each field four bytes wide: the sequence at 11, the
    // item id at 23, the quantity at 27 and the count held before at 31. A change of the message
    // layout has to be followed here and in the other tests that read these offsets.
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 11), 1u);
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 23), kApple);
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 27), 3u);
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 31), 5u);
    EXPECT_TRUE(w.drops.candidates.empty());
}

TEST(WorldItemDrops, WhatIsNotACandidateAndWhatExpires) {
    struct Case {
        const char* what;
        double sample_age_ms, distance;
        std::int32_t own_spawns;
        bool candidate;
    };
    // The limits are inclusive for the sample's age: 250 ms passes and 251 does not. Each rejected
    // row breaks one condition and keeps the others well inside their limits, so a rejection can
    // be put down to that condition.
    const Case cases[] = {
        {"fresh and near", 250, 100, 0, true},
        {"sample 251 ms old", 251, 100, 0, false},
        {"more than 280 units away", 100, 281, 0, false},
        {"while the mod spawns a visual", 100, 100, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DropWorld w;
        w.set_apples(5);
        DropContext c = w.context(1000);
        send_world_item_drop_intent(c, w.pawn());
        // The baseline was sampled at 1000, so adding the age to it makes the sample exactly that
        // old when the actor is observed.
        c.now_ms = 1000 + k.sample_age_ms;
        c.own_spawns = k.own_spawns;
        observe_world_item_drop_candidate(c, w.dropped_apple(k.distance));
        EXPECT_EQ(w.drops.candidates.size(), k.candidate ? 1u : 0u);
        if (!k.candidate) continue;
        // A count that never goes down: the candidate expires after 1500 ms and nothing is sent.
        c.now_ms = 1000 + k.sample_age_ms + 1500;
        // For the accepted row the candidate was made at 1250, so this is 2750, exactly 1500 ms
        // later, and it still waits. The next millisecond, 2751, ends it. The apples stay at 5
        // throughout, so there is no difference to report at either time.
        send_world_item_drop_intent(c, w.pawn());
        EXPECT_EQ(w.drops.candidates.size(), 1u);
        c.now_ms += 1;
        send_world_item_drop_intent(c, w.pawn());
        EXPECT_TRUE(w.drops.candidates.empty());
        EXPECT_TRUE(w.intents().empty());
    }
}

// What makes an actor a candidate: its definition, or the replicated one when it has none; two
// definitions that disagree reject it; another actor class, a full queue or a busy inventory add
// nothing, and a busy inventory forgets the baseline.
TEST(WorldItemDrops, DefinitionsTheQueueAndTheInventoryGate) {
    DropWorld w;
    w.set_apples(5);
    std::vector<std::string>& log = w.link.services.log_lines;
    DropContext c = w.context(1000);
    send_world_item_drop_intent(c, w.pawn());
    c.now_ms = 1100;
    UClass* apple = VekSim::find_class(u"/Script/Angelscript.ItFo_Apple");
    UClass* beer = VekSim::find_class(u"/Script/Angelscript.ItFo_Potion_Beer");
    // Sets both places an actor can name its item: its own property and the one inside its
    // replicated struct. The struct lies within the actor, so it is written through a view over
    // that memory with the struct's own layout. Null stands for a definition that is not there.
    const auto definitions = [&](AActor* actor, UClass* own, UClass* replicated) {
        E::fields(actor).set<UObject*>(u"m_WorldItemDefinition", own);
        E::Parms data(VekSim::find_struct(u"/Script/Vek.ReplicatedWorldData"), E::fields(actor).value_ptr(u"m_ReplicatedWorldData"));
        data.set<UObject*>(u"m_WorldItemDefinition", replicated);
        return actor;
    };
    observe_world_item_drop_candidate(c, definitions(w.dropped_apple(80), apple, beer));
    EXPECT_TRUE(w.drops.candidates.empty());
    EXPECT_EQ(std::count(log.begin(), log.end(), "world item drop candidate rejected: definition mismatch"), 1);
    // Here the two definitions agree, so the mismatch check lets the actor through; it fails
    // because the baseline holds apples and no beer, which leaves no earlier count to measure a
    // drop from.
    observe_world_item_drop_candidate(c, definitions(w.dropped_apple(80), beer, beer));
    EXPECT_TRUE(w.drops.candidates.empty()) << "an item the inventory did not hold";
    observe_world_item_drop_candidate(c, definitions(w.dropped_apple(80), nullptr, apple));
    ASSERT_EQ(w.drops.candidates.size(), 1u) << "the replicated definition";
    EXPECT_EQ(w.drops.candidates[0].item, kApple);

    // The queue is emptied so that the following checks for no candidate can't be upset by the one
    // just accepted.
    w.drops.candidates.clear();
    // An actor that carries an item definition but is no world item visual.
    UClass* lookalike = E::ClassBuilder(u"/Script/Vek.TestItemLookalike", VekSim::find_class(u"/Script/Engine.Actor"))
                            .add(E::Prop::Class(u"m_WorldItemDefinition", nullptr))
                            .add(E::Prop::Int(u"m_ItemCount"))
                            .finish();
    const E::FVector p = w.pawn_at();
    // Placed 80 units away like the accepted apples and given a valid definition, so distance and
    // item can't be what rejects it; what remains is its class, a plain actor with item-like
    // properties.
    AActor* other = w.world.spawn_actor(lookalike, {p.X + 80, p.Y, p.Z}, {}, {}, true);
    E::fields(other).set<UObject*>(u"m_WorldItemDefinition", apple);
    observe_world_item_drop_candidate(c, other);
    EXPECT_TRUE(w.drops.candidates.empty()) << "no world item";
    // 300 units above the pawn is out of reach too.
    AActor* above = w.world.spawn_actor(static_cast<UClass*>(E::load_asset(u"/Game/Items/Food/BP_ItFo_Apple_World.BP_ItFo_Apple_World_C")),
                                        {p.X, p.Y, p.Z + 300}, {}, {}, true);
    // The horizontal distance is zero, so a check of X and Y alone would accept this actor. The
    // height has to count towards the 280 units.
    observe_world_item_drop_candidate(c, above);
    EXPECT_TRUE(w.drops.candidates.empty()) << "out of reach above the pawn";
    // A baseline of another pawn.
    const std::uint64_t own = w.drops.baseline_pawn;
    // The baseline's pawn is stored as a weak object handle, and this number stands for some other
    // pawn. The real handle is put back below, otherwise the queue check would be rejected for the
    // wrong reason.
    w.drops.baseline_pawn = 12345;
    observe_world_item_drop_candidate(c, w.dropped_apple(80));
    EXPECT_TRUE(w.drops.candidates.empty()) << "the baseline is another pawn's";
    w.drops.baseline_pawn = own;

    // Sixteen candidates fill the queue. Their expected counts run from 100 to 115 and none equals
    // the 5 of the baseline, so the apple observed next is a new stack that needs its own place
    // and not a refresh. The same item id alone is therefore not enough to merge two candidates.
    for (int i = 0; i < 16; ++i) {
        DropCandidate queued;
        queued.item = kApple;
        queued.expected = 100 + i;
        queued.observed_ms = 1100;
        w.drops.candidates.push_back(queued);
    }
    observe_world_item_drop_candidate(c, w.dropped_apple(80));
    EXPECT_EQ(w.drops.candidates.size(), 16u);
    EXPECT_EQ(log.back(), "world item drop candidate rejected: queue full");

    w.drops.candidates.clear();
    c.inventory_idle = false;
    observe_world_item_drop_candidate(c, w.dropped_apple(80));
    EXPECT_TRUE(w.drops.candidates.empty()) << "the inventory is being rebuilt";
    // Both functions look at the idle flag, but differently: the observation merely adds nothing,
    // while this call also throws the baseline away. Counts from before a rebuild must not be
    // compared with those after it, or the rebuild itself could pass for a drop.
    send_world_item_drop_intent(c, w.pawn());
    EXPECT_FALSE(w.drops.baseline_valid);
    EXPECT_TRUE(w.drops.baseline.empty());
}

// The intent goes reliably on channel 1; a failed inventory read keeps everything for the next
// tick; a drop of more than 1000 is rejected; a new pawn starts the tracking again.
TEST(WorldItemDrops, TheIntentAFailedReadALargeDropAndANewPawn) {
    DropWorld w;
    w.set_apples(5);
    std::vector<std::string>& log = w.link.services.log_lines;
    DropContext c = w.context(1000);
    send_world_item_drop_intent(c, w.pawn());
    c.now_ms = 1100;
    observe_world_item_drop_candidate(c, w.dropped_apple(80));
    ASSERT_EQ(w.drops.candidates.size(), 1u);
    // The drop happens before the failed read, so that there is something to lose if the failure
    // were to touch the baseline or the candidate.
    w.set_apples(4);
    // The inventory cannot be read this tick: nothing is sent, nothing forgotten.
    UObject* state = E::fields(w.pawn()).get<UObject*>(u"m_CharacterState");
    // The replicated inventory is reached through the character state, so taking that pointer away
    // makes the read fail. It is put back right after the call.
    E::fields(w.pawn()).set<UObject*>(u"m_CharacterState", nullptr);
    c.now_ms = 1150;
    send_world_item_drop_intent(c, w.pawn());
    E::fields(w.pawn()).set<UObject*>(u"m_CharacterState", state);
    EXPECT_TRUE(w.link.received(100).empty());
    ASSERT_EQ(w.drops.candidates.size(), 1u);
    // The old 5 and its sample time must survive the failure. Had an unreadable inventory been
    // stored as an empty or new baseline, the drop from 5 to 4 could not be reported correctly at
    // 1200.
    EXPECT_EQ(w.drops.baseline.at(kApple), 5);
    EXPECT_EQ(w.drops.sample_ms, 1000);
    c.now_ms = 1200;
    send_world_item_drop_intent(c, w.pawn());
    const auto packets = w.link.received_packets(150);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes[6], 61);
    EXPECT_EQ(packets[0].channel, 1);
    EXPECT_TRUE(packets[0].reliable);
    EXPECT_EQ(world_items_at<std::uint32_t>(packets[0].bytes, 27), 1u);
    EXPECT_EQ(w.drops.baseline.at(kApple), 4) << "the sample is the new baseline";
    EXPECT_EQ(w.drops.sample_ms, 1200);

    // A baseline that claims 1005 apples: the drop to 4 is implausible.
    w.drops.baseline[kApple] = 1005;
    // The last sample is from 1200, so at 1250 it is fresh enough and the candidate takes 1005 as
    // its expected count. With 4 held, the difference is 1001, one more than the largest drop
    // accepted.
    c.now_ms = 1250;
    observe_world_item_drop_candidate(c, w.dropped_apple(80));
    ASSERT_EQ(w.drops.candidates.size(), 1u);
    c.now_ms = 1300;
    send_world_item_drop_intent(c, w.pawn());
    // An implausible difference removes the candidate at once, with no retry and no wait for its
    // expiry.
    EXPECT_TRUE(w.drops.candidates.empty());
    EXPECT_EQ(log.back(), "world item drop candidate rejected: inventory delta out of range");
    EXPECT_TRUE(w.intents().empty());

    // Another pawn's baseline: everything starts again from this sample.
    DropCandidate old;
    // This leftover would look like a believable drop from 9 to 4 at a time when it has not
    // expired. The change of pawn alone must discard it, since its count belongs to another
    // character's inventory.
    old.item = kApple;
    old.expected = 9;
    old.observed_ms = 1300;
    w.drops.candidates.push_back(old);
    w.drops.baseline_pawn = 12345;
    c.now_ms = 1350;
    send_world_item_drop_intent(c, w.pawn());
    EXPECT_TRUE(w.drops.candidates.empty());
    EXPECT_TRUE(w.intents().empty());
    EXPECT_EQ(w.drops.baseline_pawn, make_weak_object_handle(w.pawn()));
}

// Two items dropped at once: one intent a tick, the sequence counting up.
TEST(WorldItemDrops, OneIntentATickWithItsOwnSequence) {
    DropWorld w;
    w.set_apples(5);
    UClass* beer = VekSim::find_class(u"/Script/Angelscript.ItFo_Potion_Beer");
    auto& items = E::fields(w.inventory()).ref<FScriptArray>(u"m_Items");
    for (int n = 0; n < 2; ++n) {
        // The script array is untyped: the caller passes the element size and writes the pointer
        // into the new place itself.
        const int32 i = items.Add(1, sizeof(UObject*));
        static_cast<UObject**>(items.GetData())[i] = NewObject(w.inventory(), beer);
    }
    // The counts are read from the replicated inventory, not from this item array, so a game tick
    // has to carry the two bottles over before the baseline is taken.
    w.world.tick(1.0f / 60);
    DropContext c = w.context(1000);
    send_world_item_drop_intent(c, w.pawn());
    ASSERT_EQ(w.drops.baseline.at(kBeer), 2);
    c.now_ms = 1100;
    observe_world_item_drop_candidate(c, w.dropped_apple(80));
    // An apple visual is turned into a bottle by overwriting both definitions. Changing one of
    // them would make the pair disagree, and the observation would reject the actor.
    AActor* bottle = w.dropped_apple(80);
    E::fields(bottle).set<UObject*>(u"m_WorldItemDefinition", beer);
    E::Parms(VekSim::find_struct(u"/Script/Vek.ReplicatedWorldData"), E::fields(bottle).value_ptr(u"m_ReplicatedWorldData"))
        .set<UObject*>(u"m_WorldItemDefinition", beer);
    observe_world_item_drop_candidate(c, bottle);
    ASSERT_EQ(w.drops.candidates.size(), 2u);
    w.set_apples(4);  // also drops one beer:
    // Searches from the end and stops after the first bottle removed, so the beer count goes from
    // 2 to 1 and exactly two items have left: one apple and one beer.
    for (int32 i = items.Num() - 1; i >= 0; --i)
        if (static_cast<UObject**>(items.GetData())[i]->GetClassPrivate() == beer) {
            items.Remove(i, 1, sizeof(UObject*));
            break;
        }
    w.world.tick(1.0f / 60);
    c.now_ms = 1200;
    send_world_item_drop_intent(c, w.pawn());
    auto sent = w.intents();
    ASSERT_EQ(sent.size(), 1u) << "one a tick";
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 11), 1u);
    EXPECT_EQ(w.drops.candidates.size(), 1u);
    // The beer candidate kept its own expected count of 2, so the drop to 1 is still seen on this
    // later tick although the sample has moved on. The check for a single intent again also relies
    // on the fixture not handing back the one already read.
    c.now_ms = 1250;
    send_world_item_drop_intent(c, w.pawn());
    sent = w.intents();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 11), 2u);
    EXPECT_EQ(world_items_at<std::uint32_t>(sent[0], 23), kBeer);
}


// The candidate's line carries the actor's own and replicated counts; a second actor of the stack
// refreshes the candidate's time and counts; an expired candidate says so; and the gates of the
// session, the sample and the actor.
TEST(WorldItemDrops, TheCandidateLineItsRefreshAndExpiryAndTheGates) {
    DropWorld w;
    w.set_apples(5);
    std::vector<std::string>& log = w.link.services.log_lines;
    DropContext c = w.context(1000);
    send_world_item_drop_intent(c, w.pawn());
    const auto counted = [](AActor* actor, std::int32_t own, std::int32_t replicated) {
        E::fields(actor).set<int32>(u"m_ItemCount", own);
        E::Parms(VekSim::find_struct(u"/Script/Vek.ReplicatedWorldData"), E::fields(actor).value_ptr(u"m_ReplicatedWorldData"))
            .set<int32>(u"m_ItemCount", replicated);
        return actor;
    };
    c.now_ms = 1100;
    // A replicated count of 100001 does not reject the candidate; it is written as 0 in the line
    // below, while the actor's own count of 3 is kept.
    observe_world_item_drop_candidate(c, counted(w.dropped_apple(80), 3, 100001));
    ASSERT_EQ(w.drops.candidates.size(), 1u);
    EXPECT_EQ(log.back(), "world item drop candidate: key=apple itemId=1435716984 expectedInventory=5 actorCount=3 replicatedCount=0");
    // The baseline is now exactly 250 ms old, the last moment at which an observation is taken.
    // Without the refresh the candidate from 1100 would wait until 2600; with it the limit moves
    // to 1250 + 1500 = 2750.
    c.now_ms = 1250;
    observe_world_item_drop_candidate(c, counted(w.dropped_apple(90), 2, 2));
    ASSERT_EQ(w.drops.candidates.size(), 1u);
    EXPECT_EQ(w.drops.candidates[0].actor_count, 2);
    EXPECT_EQ(w.drops.candidates[0].replicated_count, 2);
    // 1500 ms after the refresh it is still waiting; a millisecond later it expires.
    c.now_ms = 2750;
    send_world_item_drop_intent(c, w.pawn());
    ASSERT_EQ(w.drops.candidates.size(), 1u) << "the refresh renewed its time";
    c.now_ms = 2751;
    send_world_item_drop_intent(c, w.pawn());
    EXPECT_TRUE(w.drops.candidates.empty());
    EXPECT_EQ(log.back(), "world item drop candidate expired: itemId=1435716984 expectedInventory=5");

    // What is no candidate although it lies beside the pawn.
    UObject* other_world = NewObject<UObject>(E::find_or_create_package(u"/Game/Maps/OtherMap"), VekSim::find_class(u"/Script/Engine.World"), FName(u"OtherMap"));
    struct Case {
        const char* what;
        // Each case may alter the context it is given and returns the actor to observe. It runs
        // inside the loop, after the fresh sample, so a case that reads the sample time sees 3000
        // and sets the clock to 2900.
        std::function<AActor*(DropContext&)> arrange;
    };
    const Case cases[] = {
        {"gameplay not started", [&](DropContext& k) { k.gameplay_started = false; return w.dropped_apple(80); }},
        {"the sample is newer than now", [&](DropContext& k) { k.now_ms = w.drops.sample_ms - 100; return w.dropped_apple(80); }},
        {"an archetype",
         [&](DropContext&) {
             AActor* actor = w.dropped_apple(80);
             actor->SetFlags(RF_ArchetypeObject);
             return actor;
         }},
        {"another world",
         [&](DropContext&) {
             UClass* cls = static_cast<UClass*>(E::load_asset(u"/Game/Items/Food/BP_ItFo_Apple_World.BP_ItFo_Apple_World_C"));
             auto* actor = NewObject<AActor>(other_world, cls);
             const E::FVector p = w.pawn_at();
             // This actor is created as an object and not spawned by the world, so its position is
             // written straight into its root component. At 80 units from the pawn, distance can't
             // be the reason for the rejection.
             E::fields(VekSim::root_component(actor)).set_vector(u"RelativeLocation", {p.X + 80, p.Y, p.Z});
             return actor;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c.now_ms = 3000;
        send_world_item_drop_intent(c, w.pawn());  // a fresh sample
        DropContext at = w.context(3100);
        AActor* actor = k.arrange(at);
        observe_world_item_drop_candidate(at, actor);
        EXPECT_TRUE(w.drops.candidates.empty());
        // The same actor is a candidate once the gate is open (the archetype and the other world aside).
        if (std::string_view(k.what) == "gameplay not started" || std::string_view(k.what) == "the sample is newer than now") {
            // An untouched context at the same time accepts the same actor, which shows that the
            // closed gate was what stopped it. The two other cases are marked by the actor itself,
            // so a new context would not change their outcome.
            DropContext open = w.context(3100);
            observe_world_item_drop_candidate(open, actor);
            EXPECT_EQ(w.drops.candidates.size(), 1u);
        }
        // An accepted candidate left here would fail the next case's check for an empty queue.
        w.drops.candidates.clear();
    }
}

// A send that fails on the connected peer counts a failure and is tried again 250 ms later, not at
// the next tick.
TEST(WorldItemDrops, AFailedSendIsTriedAgainAfter250Ms) {
    DropWorld w(1);  // no channel 1: every send fails
    w.set_apples(5);
    DropContext c = w.context(1000);
    send_world_item_drop_intent(c, w.pawn());
    c.now_ms = 1100;
    observe_world_item_drop_candidate(c, w.dropped_apple(80));
    w.set_apples(4);
    const std::uint32_t dropped_before = w.link.session.dropped_packets;
    const auto attempts = [&] { return w.link.session.world_items.drop_intent_failures; };
    // The first attempt at 1200 fails and sets the next one to 1450, so 1300 and 1449 leave the
    // counter at 1. The attempt at 1450 fails too and moves the next to 1700, which is why 1500
    // adds nothing.
    for (const auto& [now, tried] : std::vector<std::pair<double, std::uint32_t>>{{1200, 1}, {1300, 1}, {1449, 1}, {1450, 2}, {1500, 2}}) {
        c.now_ms = now;
        send_world_item_drop_intent(c, w.pawn());
        EXPECT_EQ(attempts(), tried) << "at " << now;
    }
    EXPECT_EQ(w.link.session.dropped_packets - dropped_before, 2u);
    EXPECT_EQ(w.link.session.world_items.drop_intents_sent, 0u);
    EXPECT_EQ(w.link.session.world_items.drop_intent_sequence, 2u) << "each attempt takes a sequence";
    // Observed at 1100, the candidate may wait until 2600, so a failed send leaves time for more
    // attempts.
    ASSERT_EQ(w.drops.candidates.size(), 1u) << "kept until it expires";
    EXPECT_EQ(w.drops.candidates[0].next_attempt_ms, 1700);
    EXPECT_TRUE(w.intents().empty());
}

// The counts the drops are measured against: every container of the replicated inventory, each
// item's slots added up, and the bounds that make a sample fail.
TEST(ReplicatedInventoryCounts, ContainersSlotsAndTheirBounds) {
    DropWorld w;
    w.set_apples(1);  // the game has replicated the inventory once
    UObject* pawn = w.pawn();
    UObject* state = E::fields(pawn).get<UObject*>(u"m_CharacterState");
    UObject* modules = E::fields(state).get<UObject*>(u"DataModuleComponent");
    ASSERT_NE(modules, nullptr);
    UObject* module = static_cast<UObject**>(E::fields(modules).ref<FScriptArray>(u"m_DataModules").GetData())[0];
    UClass* apple = VekSim::find_class(u"/Script/Angelscript.ItFo_Apple");
    UClass* beer = VekSim::find_class(u"/Script/Angelscript.ItFo_Potion_Beer");
    UClass* unknown = E::ClassBuilder(u"/Script/Angelscript.ItXx_NotCatalogued", VekSim::find_class(u"/Script/Vek.ItemDefinition")).finish();

    struct Slot {
        UClass* item;
        std::int32_t count;
    };
    using Containers = std::vector<std::vector<Slot>>;
    // Writes the inventory as the game replicates it: containers of slots, each an item class and a count.
    const auto replicate = [&](const Containers& containers) {
        // The inventory is nested: a map struct holds a values struct, which holds the array of
        // containers, each with its own array of slots. The memory is untyped, so every level is
        // reached through a view with that level's struct, and elements are found by multiplying
        // the index by the struct's size.
        UScriptStruct* map = VekSim::find_struct(u"/Script/Vek.ReplicatedInventoryMap");
        UScriptStruct* values = VekSim::find_struct(u"/Script/Vek.ContainerVirtualDataArray");
        UScriptStruct* container = VekSim::find_struct(u"/Script/Vek.ContainerVirtualData");
        UScriptStruct* item = VekSim::find_struct(u"/Script/Vek.ItemVirtualData");
        UScriptStruct* slot = VekSim::find_struct(u"/Script/Vek.ItemSlot");
        auto& items = E::Parms(values, E::Parms(map, E::fields(module).value_ptr(u"m_Inventory")).value_ptr(u"m_Values")).ref<FScriptArray>(u"Items");
        const int32 container_size = container->GetPropertiesSize(), item_size = item->GetPropertiesSize();
        // The outer array doesn't know that its elements own arrays, so the slots of the previous
        // case are released one container at a time before the containers themselves go.
        for (int32 i = 0; i < items.Num(); ++i)
            E::Parms(container, static_cast<uint8*>(items.GetData()) + i * container_size).ref<FScriptArray>(u"m_Slots").Empty();
        items.Empty();
        if (!containers.empty()) items.Add(static_cast<int32>(containers.size()), container_size);
        std::int32_t id = 100;
        for (std::size_t c = 0; c < containers.size(); ++c) {
            E::Parms bag(container, static_cast<uint8*>(items.GetData()) + c * container_size);
            bag.set<uint8>(u"m_InventoryType", 1);
            auto& slots = bag.ref<FScriptArray>(u"m_Slots");
            if (!containers[c].empty()) slots.Add(static_cast<int32>(containers[c].size()), item_size);
            for (std::size_t s = 0; s < containers[c].size(); ++s) {
                E::Parms entry(item, static_cast<uint8*>(slots.GetData()) + s * item_size);
                // The ids go on across containers, so no two slots of one inventory share an id.
                entry.set<int32>(u"m_Id", id++);
                E::Parms data(slot, entry.value_ptr(u"m_SlotData"));
                data.set<UObject*>(u"m_ItemDefinition", containers[c][s].item);
                data.set<int32>(u"m_ItemCount", containers[c][s].count);
            }
        }
    };
    const auto apples = [&](std::size_t n) { return std::vector<Slot>(n, Slot{apple, 1}); };

    struct Case {
        const char* what;
        Containers containers;
        bool ok;
        std::int32_t apples, beers;
    };
    // The limits are 100000 for a slot and for an item's sum, 64 containers, and 8192 slots over
    // all containers. Sums are checked apart from slots: 60000 and 40001 each pass, but together
    // make 100001 and fail the sample. An uncatalogued item is normally skipped, yet its slot of
    // 100001 still fails the read, so the slot limit applies before the catalogue. A negative slot
    // is skipped and not subtracted: 0, -5 and 2 apples give 2.
    const Case cases[] = {
        {"an item's slots in two containers add up", {{{apple, 3}}, {{beer, 2}, {apple, 4}}}, true, 7, 2},
        {"a slot of 100000", {{{apple, 100000}}}, true, 100000, 0},
        {"a slot of 100001", {{{apple, 100001}}}, false, 0, 0},
        {"slots adding up to 100000", {{{apple, 60000}, {beer, 1}}, {{apple, 40000}}}, true, 100000, 1},
        {"slots adding up to 100001", {{{apple, 60000}}, {{apple, 40001}}}, false, 0, 0},
        {"64 containers", Containers(64, {{apple, 1}}), true, 64, 0},
        {"65 containers", Containers(65, {{apple, 1}}), false, 0, 0},
        {"no container", {}, false, 0, 0},
        {"8192 slots in all", {apples(4096), apples(4096)}, true, 8192, 0},
        {"8193 slots in all", {apples(4096), apples(4097)}, false, 0, 0},
        {"8193 slots in one container", {apples(8193)}, false, 0, 0},
        {"an uncatalogued slot above 100000", {{{unknown, 100001}, {apple, 1}}}, false, 0, 0},
        {"empty, negative, classless and uncatalogued slots skipped",
         {{{apple, 0}, {apple, -5}, {nullptr, 7}, {unknown, 9}, {apple, 2}}},
         true,
         2,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The cases share one world and one pawn, so each call has to replace the whole inventory
        // of the case before.
        replicate(k.containers);
        const InventoryCounts counts = read_replicated_inventory_counts(pawn);
        EXPECT_EQ(counts.ok, k.ok);
        // A failed read must come back with an empty map, not with what was added up before the
        // limit was hit, such as the 60000 apples of a first container. A count of 0 in the table
        // means that the item has no entry at all.
        std::unordered_map<std::uint32_t, std::int32_t> expected;
        if (k.apples != 0) expected[kApple] = k.apples;
        if (k.beers != 0) expected[kBeer] = k.beers;
        EXPECT_EQ(counts.counts, expected);
    }
}

}  // namespace
