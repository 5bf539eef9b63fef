// The receive pump's message rules (fed without a network), the plain-UDP transport against an
// in-process socket, the file exchange, the resets and the shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "mod/session/json_fields.hpp"
#include "mod/session/server_session.hpp"
#include "platform/net/udp.hpp"
#include "protocol/session_checks.hpp"
#include "session_test_support.hpp"

// Every allocation of this program is counted (the global allocation functions are replaced here).
namespace {
// Relaxed order is enough for a plain count: no other memory is published through it.
std::atomic<std::size_t> g_allocations{0};
// operator new must return a pointer even for size 0, while malloc may answer 0 with null, so one
// byte is asked for. Failure has to throw, as callers of new do not check for null.
void* counted_alloc(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
}  // namespace
// The single and the array form share one allocator, and the delete forms below all end in free,
// so memory from malloc is given back by its own counterpart.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
// Compilers may call these sized forms instead of the plain ones; free does not need the size, so
// it is ignored.
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }

using namespace VekMP;
using vektest::RecordingServices;

namespace {

// Feeds messages straight into the dispatch, as if they had just been received, and builds the
// common ones. No socket is opened for this.
struct Fixture {
    // Must stand before the session, which is constructed from it: members are built in this order
    // and destroyed in reverse.
    RecordingServices services;
    ServerSession session{services};

    Fixture() {
        session.transport = "enet";
        session.server_id = vektest::kServerId;
    }
    template <typename T>
    void feed(const T& message) {
        // The packet struct is passed as its raw bytes, header included, so the header and size
        // checks of the real path apply to it.
        session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&message), sizeof message, 1, nullptr);
    }
    void feed_bytes(const std::vector<std::uint8_t>& bytes) {
        session.dispatch_received_message(bytes.data(), bytes.size(), 1, nullptr);
    }
    // A session that sent its proof and got the Welcome with id `id`.
    void welcome(std::uint32_t id) {
        // Set by hand in place of the challenge exchange, because a Welcome without a proof sent
        // is refused and disconnects.
        session.device_proof_sent = true;
        auto w = make_message<WelcomePacket>();
        w.player_id = id;
        // The server's clock at the Welcome; tests that check the clock offset rely on this 1000.
        w.server_time_ms = 1000;
        feed(w);
    }
    void join(std::int32_t id) {
        auto j = make_message<PlayerJoinedPacket>();
        // Player ids are signed in the join, leave, name and label packets and unsigned in the
        // snapshots and tables, so a negative id turns up there as a very large one.
        j.player_id = id;
        feed(j);
    }
    void leave(std::int32_t id) {
        auto l = make_message<PlayerLeftPacket>();
        l.player_id = id;
        feed(l);
    }
    void name(std::int32_t id, const std::string& text) {
        auto n = make_message<PlayerNamePacket>();
        n.player_id = id;
        // A longer text is cut to the field, and one that fills the field has no terminator.
        std::memcpy(n.name, text.data(), std::min(text.size(), sizeof n.name));
        feed(n);
    }
    void snapshot(std::uint32_t id, std::uint32_t sequence) {
        auto s = make_message<RemoteSnapshotPacket>();
        s.player_id = id;
        s.sequence = sequence;
        feed(s);
    }
};

// The flag is set only for a text that is not empty; an empty label is a message of its own. The
// text must fit the packet's field, because it is copied at its full length.
PlayerLabelPacket label(std::int32_t id, std::uint32_t sequence, const std::string& text) {
    auto l = make_message<PlayerLabelPacket>();
    l.player_id = id;
    l.sequence = sequence;
    l.flags = text.empty() ? 0 : kLabelHasText;
    std::memcpy(l.text, text.data(), text.size());
    return l;
}

}  // namespace

TEST(ReceivePump, BeforeTheWelcomeOnlyWelcomeReasonAndChallengePass) {
    Fixture f;
    // A snapshot is a well-formed message, but it is not one of the three types allowed before the
    // Welcome, so it counts as a violation.
    f.snapshot(4, 1);
    EXPECT_EQ(f.session.protocol_violations, 1u);
    EXPECT_TRUE(f.services.logged("pre-Welcome packet rejected; disconnecting"));
    // Wrong version or magic is dropped silently, not a violation.
    auto bad = make_message<RemoteSnapshotPacket>();
    // The header is checked before the type, so this packet is dropped before the rule about early
    // messages can count it.
    bad.header.version = 37;
    f.feed(bad);
    // These six bytes hold the magic and the version, but the type byte at offset 6 is missing.
    std::vector<std::uint8_t> short_message = {'Q', 'A', 'V', 'O', 38, 0};
    f.feed_bytes(short_message);
    EXPECT_EQ(f.session.protocol_violations, 1u);
    // A challenge of the right size is allowed; with no identity it is refused and disconnects.
    f.feed(make_message<DeviceIdentityChallengePacket>());
    // The size check lets the challenge through to its handler. The second violation comes from
    // there, because this session has no identity to answer with.
    EXPECT_EQ(f.session.protocol_violations, 2u);
    EXPECT_TRUE(f.services.logged("device identity challenge rejected; disconnecting"));
    // A Welcome before a proof disconnects.
    auto w = make_message<WelcomePacket>();
    // No proof was sent in this fixture, so the id must not be taken over.
    w.player_id = 3;
    f.feed(w);
    EXPECT_TRUE(f.services.logged("unauthenticated welcome rejected; disconnecting"));
    EXPECT_EQ(f.session.player_id, 0u);
}

TEST(ReceivePump, WelcomeSetsTheSessionAndClock) {
    Fixture f;
    f.services.fixed_tick = 5000;
    // This and the next two lines put in leftovers of an earlier session, so that the Welcome has
    // something to replace.
    f.session.reliable_snapshots_remaining = 0;
    f.session.voice_muted = true;
    f.session.departed_player_ids.insert(9, 0);
    f.welcome(7);
    EXPECT_EQ(f.session.player_id, 7u);
    EXPECT_TRUE(f.session.connected);
    EXPECT_TRUE(f.session.server_clock_known);
    // The offset is the local tick minus the server's time: 5000 - 1000 = 4000.
    EXPECT_EQ(f.session.server_clock_offset_ms, 4000.0);
    EXPECT_EQ(f.session.reliable_snapshots_remaining, 3);
    EXPECT_EQ(f.session.warmup_state_requests, 4);
    EXPECT_FALSE(f.session.voice_muted);
    EXPECT_TRUE(f.session.departed_player_ids.empty());
    EXPECT_EQ(f.services.welcomes, 1);
    // No consumable intent of an earlier session stays pending, no effect of it stays spawned.
    EXPECT_EQ(f.services.consumable_resets, 1);
    EXPECT_EQ(f.services.effect_slot_clears, 1);

    // A second Welcome with another id removes every remote player first.
    f.join(4);
    f.join(5);
    auto w = make_message<WelcomePacket>();
    // The proof still counts as sent, so this Welcome is accepted. Ids 4 and 5 belonged to the
    // session of player 7, and their visuals must go before player 8 starts with an empty
    // registry.
    w.player_id = 8;
    f.feed(w);
    EXPECT_EQ(f.services.removed_visuals, (std::vector<std::uint32_t>{4, 5}));
    EXPECT_TRUE(f.session.registry.list_remote_player_ids().empty());
}

TEST(ReceivePump, SnapshotsCoalescePerPassAndNeverGoBackwards) {
    Fixture f;
    f.welcome(1);
    // Within a pass the snapshots are only collected. apply_newest_snapshots then applies the
    // newest one of each sender.
    f.session.begin_receive_pass();
    f.snapshot(2, 5);  // before the join (reliable, on another channel): the snapshot makes the record
    f.session.apply_newest_snapshots();
    ASSERT_EQ(f.services.applied.size(), 1u);
    EXPECT_EQ(f.session.registry.list_remote_player_ids(), (std::vector<std::uint32_t>{2}));
    f.join(2);
    f.session.begin_receive_pass();
    // Of 7, 9 and 8 only 9 is applied. The 7 is replaced without being counted, while the 8
    // arrives after a newer one and counts as out of order.
    f.snapshot(2, 7);
    f.snapshot(2, 9);
    f.snapshot(2, 8);
    f.snapshot(1, 50);  // own id
    // Id 0 names no player. It is counted together with the packets that carry the own id, which
    // makes two.
    f.snapshot(0, 50);
    f.session.apply_newest_snapshots();
    // One from the first pass and one from this one.
    ASSERT_EQ(f.services.applied.size(), 2u);
    EXPECT_EQ(f.services.applied[1].record_id, 2u);
    EXPECT_EQ(f.services.applied[1].sequence, 9u);
    EXPECT_EQ(f.session.out_of_order_packets, 1u);
    EXPECT_EQ(f.session.self_packets, 2u);

    f.session.begin_receive_pass();
    // The sequence applied last is remembered across passes, so an equal one is refused in a new
    // pass too.
    f.snapshot(2, 9);
    f.session.apply_newest_snapshots();
    EXPECT_EQ(f.services.applied.size(), 2u);
    EXPECT_EQ(f.session.out_of_order_packets, 2u);

    // A departed player's snapshots wait for its next join.
    f.leave(2);
    f.session.begin_receive_pass();
    // Sequence 20 is newer than 9, so only the departure can hold it back. Without this rule a
    // late snapshot would bring the record of a player who left back to life.
    f.snapshot(2, 20);
    f.session.apply_newest_snapshots();
    EXPECT_EQ(f.services.applied.size(), 2u);
    f.join(2);
    f.session.begin_receive_pass();
    f.snapshot(2, 21);
    f.session.apply_newest_snapshots();
    EXPECT_EQ(f.services.applied.size(), 3u);
}

// The snapshots one pass applies arrived together: they share one reading of the clocks, though
// the clock moves on each read; the next pass reads it again.
TEST(ReceivePump, OnePassStampsItsSnapshotsWithOneReading) {
    // The test clock moves with each reading, so two readings can never give the same time, and
    // equal times prove a shared one.
    Fixture f;
    f.welcome(1);
    for (std::int32_t id = 2; id <= 4; ++id) f.join(id);
    f.services.fixed_now = 1000.0;
    f.services.now_step = 5.0;
    f.services.fixed_tick = 7000;
    // One pass with a snapshot for each of the players 2, 3 and 4.
    const auto pass = [&](std::uint32_t sequence) {
        f.session.begin_receive_pass();
        for (std::uint32_t id = 2; id <= 4; ++id) f.snapshot(id, sequence);
        f.session.apply_newest_snapshots();
    };
    const auto received = [&](std::uint32_t id) { return f.session.registry.find_player_state(id)->last_receive_ms; };
    pass(1);
    const double first = received(2);
    EXPECT_EQ(received(3), first);
    EXPECT_EQ(received(4), first);
    // The tick clock is a second, separate clock. It stands still here, so only its value is
    // checked.
    EXPECT_EQ(f.session.registry.find_player_state(4)->last_receive_tick, 7000u);
    pass(2);
    EXPECT_GT(received(2), first);
    EXPECT_EQ(received(3), received(2));
    EXPECT_EQ(received(4), received(2));
    // A snapshot applied outside a pass reads the clock itself.
    auto alone = make_message<RemoteSnapshotPacket>();
    alone.player_id = 3;
    alone.sequence = 3;
    // Applied directly, with no pass that could lend its reading, so its time must be later than
    // that of the second pass.
    ASSERT_TRUE(f.session.apply_remote_snapshot(alone));
    EXPECT_GT(received(3), received(2));
}

// Passes of 64 known players' snapshots, as a pump receives them at 20 Hz: received, coalesced and
// applied without one allocation (the table of a pass's newest snapshots is fixed); a pass that
// meets more players than the table holds applies what it has early and loses none.
TEST(ReceivePump, SnapshotPassesOfKnownPlayersAllocateNothing) {
    Fixture f;
    f.welcome(1);
    // Ids 2 to 65 are 64 players; id 1 is the session's own.
    for (std::int32_t id = 2; id <= 65; ++id) f.join(id);
    // The recording vector of the test would grow during the counted passes, and its allocations
    // would be charged to the session.
    f.services.applied.reserve(4096);
    std::uint32_t sequence = 1;
    const auto pass = [&] {
        f.session.begin_receive_pass();
        // All first snapshots come before all second ones, so each player's entry has to be found
        // again and replaced after 63 others.
        for (std::uint32_t id = 2; id <= 65; ++id) f.snapshot(id, sequence);
        for (std::uint32_t id = 2; id <= 65; ++id) f.snapshot(id, sequence + 1);  // the newer one wins
        f.session.apply_newest_snapshots();
        sequence += 2;
    };
    // Run before the counter is read, because the first snapshot of a player writes log lines and
    // these allocate.
    pass();  // the players' first snapshots (their first lines)
    const std::size_t applied = f.services.applied.size();
    const std::size_t before = g_allocations.load();
    for (int n = 0; n < 5; ++n) pass();
    EXPECT_EQ(g_allocations.load() - before, 0u);
    // Each of the five passes receives 128 snapshots and applies 64, one per player.
    ASSERT_EQ(f.services.applied.size(), applied + 5 * 64);
    // A pass starting at sequence s applies s + 1 and then moves on to s + 2, so the last one
    // applied is one below the current value.
    EXPECT_EQ(f.services.applied.back().sequence, sequence - 1);
    EXPECT_EQ(f.session.out_of_order_packets, 0u);

    // More players in one pass than the table's 128 entries: the remote ids churn (leave, a new
    // id joins) within the pass; every newest snapshot of a present player is applied once.
    for (std::int32_t id = 2; id <= 65; ++id) f.leave(id);
    // The departures come first and outside the pass, so the places in the registry are free for
    // the new ids.
    f.session.begin_receive_pass();
    const std::size_t churn_start = f.services.applied.size();
    std::vector<std::uint32_t> expected;
    // Three rounds of 60 are 180 ids in one pass, more than the 128 entries. At most 60 of them
    // are in the session at a time, because the first two rounds leave again.
    for (std::uint32_t round = 0; round < 3; ++round) {
        for (std::uint32_t k = 0; k < 60; ++k) {
            const std::uint32_t id = 100 + round * 60 + k;
            f.join(static_cast<std::int32_t>(id));
            f.snapshot(id, 1);
            f.snapshot(id, 2);
            // Only the ids of the last round, 220 to 279, are still present at the end, so only
            // they may have been applied.
            if (round < 2) f.leave(static_cast<std::int32_t>(id));
            else expected.push_back(id);
        }
    }
    f.session.apply_newest_snapshots();
    std::vector<std::uint32_t> got;
    // Starts behind the records of the earlier passes. Sequence 2 in each record shows that making
    // room early did not apply an older snapshot.
    for (std::size_t i = churn_start; i < f.services.applied.size(); ++i) {
        EXPECT_EQ(f.services.applied[i].sequence, 2u);
        got.push_back(f.services.applied[i].record_id);
    }
    // Early and late applications may mix the order, which is not part of the rule; the set of ids
    // is.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

// Negative ids may have a name and a label, but they are no players: no record in the registry and
// no lifecycle entry may come from them.
TEST(ReceivePump, NegativeIdsNeverCreateRecords) {
    Fixture f;
    f.welcome(1);
    // Stored unsigned, -5 is 4294967291; the casts below look it up under that key.
    f.join(-5);
    f.name(-5, "Wolf");
    f.feed(label(-5, 1, "Pack leader"));
    f.session.begin_receive_pass();
    f.snapshot(static_cast<std::uint32_t>(-5), 3);
    f.session.apply_newest_snapshots();
    EXPECT_TRUE(f.session.registry.list_remote_player_ids().empty());
    EXPECT_EQ(f.session.player_names[static_cast<std::uint32_t>(-5)], u"Wolf");
    EXPECT_EQ(f.session.player_labels.count(static_cast<std::uint32_t>(-5)), 1u);
    EXPECT_EQ(f.session.player_lifecycle.count(static_cast<std::uint32_t>(-5)), 0u);
    // A leave still clears the name, although no join ever created an entry for this id.
    f.leave(-5);
    EXPECT_EQ(f.session.player_names.count(static_cast<std::uint32_t>(-5)), 0u);
    EXPECT_TRUE(f.services.applied.empty());
}

TEST(ReceivePump, JoinNameLabelAndLeave) {
    Fixture f;
    f.welcome(1);
    // A positive id has to join before its name is taken, unlike the negative ids of the test
    // above.
    f.name(3, "Ghost");  // never joined: ignored
    EXPECT_TRUE(f.session.player_names.empty());
    f.join(3);
    ASSERT_NE(f.session.registry.find_player_state(3), nullptr);
    EXPECT_NE(f.session.registry.find_player_state(3)->lifecycle_spawn_tick, 0u);
    EXPECT_TRUE(f.services.logged("ENet remote lifecycle spawn player=3"));
    // The spaces around the name are cut off before it is stored.
    f.name(3, "  Bob  ");
    EXPECT_EQ(f.session.player_names[3], u"Bob");
    EXPECT_TRUE(f.session.player_lifecycle[3].name_valid);
    // This text does not make a name. It also removes the one stored before, so the old name does
    // not stay on as if it were current.
    f.name(3, "__");
    EXPECT_EQ(f.session.player_names.count(3), 0u);
    EXPECT_FALSE(f.session.player_lifecycle[3].name_valid);

    f.feed(label(3, 4, "Healer"));
    ASSERT_TRUE(f.session.player_lifecycle[3].label_known);
    // A repeat with the same sequence and the same text contradicts nothing, so the label stays.
    f.feed(label(3, 4, "Healer"));  // identical repeat
    EXPECT_TRUE(f.session.player_lifecycle[3].label_known);
    // Two different texts under one sequence cannot be put in order, so neither is kept until a
    // newer sequence arrives.
    f.feed(label(3, 4, "Tank"));  // same sequence, other text: cleared
    EXPECT_FALSE(f.session.player_lifecycle[3].label_known);
    EXPECT_EQ(f.session.player_labels.count(3), 0u);
    // The label is gone but its sequence 4 is remembered, so 3 is still too old.
    f.feed(label(3, 3, "Old"));  // older: ignored
    EXPECT_EQ(f.session.player_labels.count(3), 0u);
    f.feed(label(3, 5, "Tank"));
    EXPECT_TRUE(f.session.player_lifecycle[3].label_known);
    // The sequence moves on to 6 even though the text is refused. Otherwise an older label could
    // be accepted afterwards.
    f.feed(label(3, 6, "<b>"));  // newer but invalid: erased
    EXPECT_EQ(f.session.player_labels.count(3), 0u);
    EXPECT_EQ(f.session.player_lifecycle[3].label_sequence, 6u);

    // The record, the name and the label go, while the lifecycle entry stays and keeps the last
    // label sequence for a return.
    f.leave(3);
    EXPECT_EQ(f.session.registry.find_player_state(3), nullptr);
    EXPECT_EQ(f.session.departed_player_ids.count(3), 1u);
    ASSERT_EQ(f.session.player_lifecycle.count(3), 1u) << "the entry stays with its label sequence";
    EXPECT_FALSE(f.session.player_lifecycle[3].active);
    EXPECT_FALSE(f.session.player_lifecycle[3].name_valid);
    EXPECT_FALSE(f.session.player_lifecycle[3].label_known);
    f.name(3, "Bob");
    EXPECT_EQ(f.session.player_names.count(3), 0u) << "departed";
    // Back again: a label older than the one taken before the leave is not taken.
    f.join(3);
    // Sequence 5 is below the 6 taken before the leave, so the rejoin does not open the door to
    // late labels; 7 is the first that counts.
    f.feed(label(3, 5, "Stale"));
    EXPECT_EQ(f.session.player_labels.count(3), 0u);
    f.feed(label(3, 7, "Tank"));
    EXPECT_EQ(f.session.player_labels.count(3), 1u);
}

TEST(ReceivePump, NamesLabelsAndVoiceStatesOfIdsThatNeverJoinStayBounded) {
    Fixture f;
    f.welcome(1);
    f.join(2);
    auto voice = make_message<VoicePeerStatePacket>();
    voice.flags = 0x1;
    voice.gain = 1.0f;
    // Far more ids than the tables may hold, so a table that grew with each message would show in
    // the sizes below.
    constexpr std::int32_t kIds = 200000;
    for (std::int32_t n = 1; n <= kIds; ++n) {
        f.name(-n, "Wolf");
        f.feed(label(-n, 1, ""));
        // Even n gives a negative id and odd n gives 11, 13 and so on. Neither ever meets the own
        // id 1 or the joined player 2.
        voice.player_id = n % 2 == 0 ? -n : n + 10;  // server entities and players who never join
        f.feed(voice);
    }
    // The three tables share one bound but fill separately, and each writes its own refusal line.
    const std::size_t cap = ServerSession::kMaxSessionTableEntries;
    EXPECT_EQ(f.session.player_names.size(), cap);
    EXPECT_EQ(f.session.player_labels.size(), cap);
    EXPECT_EQ(f.session.voice_peer_states.size(), cap);
    for (const char* what : {"player name", "player label", "voice peer state"})
        EXPECT_TRUE(f.services.logged(std::string(what) + " refused: session table full")) << what;
    // A player in the session still gets its entries; a known id is updated in place.
    f.name(2, "Bob");
    // Player 2 joined before the flood, so its entries must be taken although strangers have
    // filled the tables.
    f.feed(label(2, 1, "Healer"));
    voice.player_id = 2;
    f.feed(voice);
    EXPECT_EQ(f.session.player_names.count(2), 1u);
    EXPECT_EQ(f.session.player_labels.count(2), 1u);
    EXPECT_EQ(f.session.voice_peer_states.count(2), 1u);
    // Id -1 was the first to be stored, so it is in the table. Replacing its name needs no new
    // entry and is allowed when the table is full.
    f.name(-1, "Bear");
    EXPECT_EQ(f.session.player_names[static_cast<std::uint32_t>(-1)], u"Bear");
}

// A player who left keeps its roster entry (inactive) after its departure has aged out of the
// departed list (10 minutes, or 1,024 later departures): a full table takes no state of it.
TEST(ReceivePump, AFullTableTakesNoVoiceStateOfAPlayerWhoseDepartureAgedOut) {
    // The two ways a departure can age out, by the number of later ones and by time, must lead to
    // the same refusal.
    for (const bool by_count : {false, true}) {
        SCOPED_TRACE(by_count ? "1,024 later departures" : "10 minutes");
        Fixture f;
        f.services.fixed_tick = 100000;
        f.welcome(1);
        constexpr std::int32_t kLeavers = 8;
        for (std::int32_t id = 2; id < 2 + kLeavers; ++id) {
            // Join and leave at once: each of the eight gets a roster entry that then stays as
            // inactive.
            f.join(id);
            f.leave(id);
        }
        // Later departures push them out of the departed list.
        if (by_count) {
            // Leaves of ids that never joined count as departures as well, so 1,024 of them fill
            // the list and push out the eight.
            for (std::int32_t n = 0; n < 1024; ++n) f.leave(5000 + n);
        } else {
            *f.services.fixed_tick += 10 * 60 * 1000 + 1;
            // The time has passed by now; this further departure gives the list the occasion to
            // drop what is too old.
            f.join(90000);
            f.leave(90000);
        }
        for (std::int32_t id = 2; id < 2 + kLeavers; ++id) {
            // These three are the conditions the test depends on: out of the departed list, still
            // in the roster, and not active. Being in the roster alone must not count as being in
            // the session.
            ASSERT_EQ(f.session.departed_player_ids.count(static_cast<std::uint32_t>(id)), 0u) << id;
            ASSERT_EQ(f.session.player_lifecycle.count(static_cast<std::uint32_t>(id)), 1u) << id;
            ASSERT_FALSE(f.session.player_lifecycle[static_cast<std::uint32_t>(id)].active) << id;
        }
        auto voice = make_message<VoicePeerStatePacket>();
        voice.flags = 0x1;
        voice.gain = 1.0f;
        const std::size_t cap = ServerSession::kMaxSessionTableEntries;
        // Negative ids fill the table up to its bound, so that the next new entry depends on who
        // asks for it.
        for (std::int32_t n = 1; f.session.voice_peer_states.size() < cap; ++n) {
            voice.player_id = -n;
            f.feed(voice);
        }
        for (std::int32_t id = 2; id < 2 + kLeavers; ++id) {
            voice.player_id = id;
            f.feed(voice);
            // None of the eight is active, so they are treated like strangers and the size stays
            // at the bound.
            EXPECT_EQ(f.session.voice_peer_states.count(static_cast<std::uint32_t>(id)), 0u) << id;
        }
        EXPECT_EQ(f.session.voice_peer_states.size(), cap);
    }
}

TEST(ReceivePump, JoinsOfEverNewIdsStopAtTheRosterBound) {
    Fixture f;
    f.services.fixed_tick = 100000;
    f.welcome(1);
    // Ids start at 2, so the roster is full after the join of id 1 + bound; the 500 ids after that
    // are refused.
    const auto bound = static_cast<std::int32_t>(ServerSession::kMaxRosterPlayers);
    // 500 refused joins over 2.5 s: folded to a line a second, and every refusal is counted once
    // the flood has stopped.
    for (std::int32_t id = 2; id < 2 + bound + 500; ++id) {
        // The clock moves only for the refused joins: 500 times 5 ms are the 2.5 s.
        if (id >= 2 + bound) *f.services.fixed_tick += 5;
        f.join(id);
    }
    EXPECT_EQ(f.session.player_lifecycle.size(), ServerSession::kMaxRosterPlayers);
    *f.services.fixed_tick += 1000;
    // Writes out the refusals that were folded since the last line and would otherwise wait for a
    // further refusal.
    f.session.flush_limited_logs();
    const std::string refused = "remote player join refused: roster full";
    int lines = 0, reported = 0;
    for (const std::string& line : f.services.logs) {
        if (line.rfind(refused, 0) != 0) continue;
        ++lines;
        // A line stands for one refusal itself, and the number after " (" adds those folded into
        // it.
        reported += 1;
        if (const auto open = line.find(" ("); open != std::string::npos) reported += std::stoi(line.substr(open + 2));
    }
    // One line at the first refusal, one after each of the two full seconds, and one from the
    // flush. Together with the folded ones they must give the 500.
    EXPECT_EQ(lines, 4);
    EXPECT_EQ(reported, 500);
    // A departure makes room again.
    f.leave(2);
    // The entry of player 2 is inactive after its leave, and the new player may take its place in
    // the roster.
    f.join(100000);
    EXPECT_EQ(f.session.player_lifecycle.count(100000), 1u);
}

TEST(ReceivePump, RecordsOfIdsThatNeverJoinedGiveWayToJoinsAndExpire) {
    Fixture f;
    f.services.fixed_tick = 100000;
    f.welcome(1);
    f.join(2);
    // Hit results naming ids 2000-2099 and snapshots of ids 5000-5099 fill the registry.
    std::vector<std::uint8_t> hit(78, 0);
    const PacketHeader header = make_header(MessageType::HitResult);
    std::memcpy(hit.data(), &header, sizeof header);
    // The clock moves 1 ms per message, so the ids are heard in a strict order and 2000 is the one
    // heard longest ago.
    for (std::uint32_t id = 2000; id < 2100; ++id) {
        std::memcpy(hit.data() + 11, &id, sizeof id);
        f.feed_bytes(hit);
        *f.services.fixed_tick += 1;
    }
    // There are more strangers than places, so the registry ends exactly at its bound. One place
    // is the joined player 2's, which explains the count one below it.
    for (std::uint32_t id = 5000; id < 5100; ++id) f.snapshot(id, 1);
    ASSERT_EQ(f.session.registry.size(), kMaxRemotePlayers);
    EXPECT_EQ(f.session.unannounced_record_count(), kMaxRemotePlayers - 1);

    // A player who joins gets a record: the stranger heard least recently gives way, with a line.
    f.join(3);
    f.name(3, "Carol");
    ASSERT_NE(f.session.registry.find_player_state(3), nullptr);
    // Id 2000 was heard first of all strangers, so its record makes room, and its visual is
    // removed with it.
    EXPECT_EQ(f.session.registry.find_player_state(2000), nullptr);
    EXPECT_EQ(f.services.removed_visuals, (std::vector<std::uint32_t>{2000}));
    EXPECT_TRUE(f.services.logged("remote player record of unannounced player=2000 given up for joined player=3"));
    // A stranger never takes a joined player's place, and a record named before the join stays.
    f.snapshot(7000, 1);
    // The registry is full again, and a snapshot from a stranger does not push anyone out.
    EXPECT_EQ(f.session.registry.find_player_state(7000), nullptr);
    // Player 2001 already has a record from its hit result. The join makes it a player's record in
    // place, so the size does not change and nobody else has to go.
    f.join(2001);
    EXPECT_NE(f.session.registry.find_player_state(2001), nullptr);
    EXPECT_EQ(f.session.registry.size(), kMaxRemotePlayers);

    // Once the flood stops, the strangers' records go; one still talked about stays a while.
    *f.services.fixed_tick += ServerSession::kUnannouncedRecordAgeMs - 100;
    // Heard again 100 ms before the records heard last reach the age limit, which gives this one a
    // new start.
    f.snapshot(2050, 2);
    f.session.expire_unannounced_records();
    // The clock is now at 100000 plus the limit. The oldest stranger left, 2002, was heard at
    // 100002, so it is 2 ms short of it.
    EXPECT_EQ(f.session.registry.size(), kMaxRemotePlayers);
    *f.services.fixed_tick += 200;
    f.session.expire_unannounced_records();
    // After 200 ms more, the strangers' other records are at least 100 ms over the limit, while
    // 2050 was heard only 200 ms ago. Joined players do not expire, however long they are silent.
    EXPECT_EQ(f.session.registry.list_remote_player_ids(), (std::vector<std::uint32_t>{2, 3, 2001, 2050}));
    *f.services.fixed_tick += ServerSession::kUnannouncedRecordAgeMs;
    // With a full limit more and no further message, 2050 goes as well.
    f.session.expire_unannounced_records();
    EXPECT_EQ(f.session.registry.list_remote_player_ids(), (std::vector<std::uint32_t>{2, 3, 2001}));
    EXPECT_EQ(f.session.unannounced_record_count(), 0u);
    const std::string expired = "remote player record of unannounced player=2050 expired";
    EXPECT_TRUE(std::any_of(f.services.logs.begin(), f.services.logs.end(),
                            [&](const std::string& line) { return line.rfind(expired, 0) == 0; }));
}

TEST(ReceivePump, TerminalReasonsOnlyFromAServerThatCompletedTheHandshake) {
    auto reason = [](std::uint8_t code, const std::string& text) {
        auto r = make_message<DisconnectReasonPacket>();
        r.reason_code = code;
        std::memcpy(r.reason_text, text.data(), text.size());
        return r;
    };
    Fixture f;
    f.session.disconnect_status_path = "/tmp/sessions/disconnect-x.json";
    // A recognisable key, so that the wipe after the terminal reason can be seen.
    f.session.join_credential.fill(0xAB);
    f.session.join_credential_loaded = true;
    // The backslash is escaped as well as the control characters. Otherwise the server could send
    // text that looks like an escape written by the log itself.
    f.feed(reason(4, "kicked\x1b[31m by \\ admin\n"));
    EXPECT_FALSE(f.session.terminal_disconnect) << "no challenge answered yet";
    EXPECT_TRUE(f.services.logged("server disconnected client: kicked\\x1b[31m by \\x5c admin\\x0a"))
        << "server text is escaped";

    // From here on the server counts as one that completed the handshake, so the code of the
    // reason decides.
    f.session.device_proof_sent = true;
    // Code 2 is not terminal: the session stays as it is and no status is written.
    f.feed(reason(2, "just a note"));
    EXPECT_FALSE(f.session.terminal_disconnect);
    f.services.fixed_tick = 10000;
    // Code 6 is terminal: the key is wiped, the status is written once, the session is reset, and
    // the first request to close the game goes out at once.
    f.feed(reason(6, "invalid password"));
    EXPECT_TRUE(f.session.terminal_disconnect);
    EXPECT_FALSE(f.session.join_credential_loaded);
    EXPECT_EQ(f.session.join_credential, JoinKey{});
    ASSERT_EQ(f.services.status_writes.size(), 1u);
    EXPECT_EQ(f.services.status_writes[0].code, 6);
    EXPECT_EQ(f.services.status_writes[0].message, "invalid password");
    EXPECT_EQ(f.services.status_writes[0].server_id, vektest::kServerId);
    EXPECT_EQ(f.services.close_requests, 1);
    EXPECT_TRUE(f.services.logged("terminal server disconnect requested game close"));
    EXPECT_EQ(f.services.session_resets, 1);

    // The pump only asks the game to close, every 250 ms, 20 times in all, and never reconnects.
    for (int i = 0; i < 200; ++i) {
        // Steps of 100 ms over almost 20 s. A request falls due every third step here, so the 19
        // that follow the first are done after 5.7 s and the rest of the loop shows that no more
        // come.
        f.services.fixed_tick = 10000 + 100 * static_cast<std::uint64_t>(i);
        f.session.pump_enet_session();
    }
    EXPECT_EQ(f.services.close_requests, 20);
    // No host was created by the pumping, so there was no attempt to connect again.
    EXPECT_EQ(f.session.enet_host, nullptr);
    // After one terminal reason a second one changes nothing; the status file keeps the first.
    f.feed(reason(3, "again"));
    EXPECT_EQ(f.services.status_writes.size(), 1u);
}

TEST(ReceivePump, LocalSkinAndBodyHeadAuthority) {
    Fixture f;
    f.welcome(1);
    auto skin = make_message<SkinPacket>();
    skin.player_id = 1;
    skin.sequence = 2;
    skin.skin_index = 5;
    skin.kind = 1;
    // The own id makes this the server's decision about the local look: it is stored, the revision
    // goes up, and the change is noted with false for a skin.
    f.feed(skin);
    EXPECT_TRUE(f.session.local_skin_known);
    EXPECT_EQ(f.session.local_identity_revision, 1u);
    EXPECT_EQ(f.session.local_identity_refresh_reason, u"skin-authoritative-change");
    EXPECT_EQ(f.services.identity_changes_noted, std::vector<bool>{false});
    // The same sequence again must not start another refresh of the look.
    f.feed(skin);  // not newer
    EXPECT_EQ(f.session.local_identity_revision, 1u);
    skin.sequence = 3;
    // The sequence moves on to 3 and the message is noted, but index 5 is already worn, so the
    // revision stays 1.
    f.feed(skin);  // same index: no refresh, but the stage says it came
    EXPECT_EQ(f.session.local_identity_revision, 1u);
    EXPECT_EQ(f.session.local_skin_sequence, 3u);
    EXPECT_EQ(f.services.identity_changes_noted, (std::vector<bool>{false, false}));
    skin.sequence = 4;
    skin.kind = 2;
    // This kind is refused as a whole: even its newer sequence is not stored, so it cannot block a
    // later valid one.
    f.feed(skin);
    EXPECT_EQ(f.session.local_skin_sequence, 3u);
    EXPECT_EQ(f.services.identity_changes_noted.size(), 2u);

    auto body = make_message<BodyHeadPacket>();
    body.player_id = 1;
    body.sequence = 1;
    body.body_index = 154;
    body.head_index = 76;
    body.kind = 5;
    // Body and head come as one pair with a sequence of their own, independent of the skin's, and
    // are noted with true.
    f.feed(body);
    EXPECT_EQ(f.session.local_identity_refresh_reason, u"appearance-authoritative-change");
    EXPECT_EQ(f.services.identity_changes_noted, (std::vector<bool>{false, false, true}));
    body.sequence = 2;
    body.head_index = 77;
    // Head 77 is refused with this body, where 76 was accepted, and the sequence stays 1.
    f.feed(body);
    EXPECT_EQ(f.session.local_body_head_sequence, 1u);
    EXPECT_EQ(f.services.identity_changes_noted.size(), 3u);
}

TEST(ReceivePump, VoiceAndWorldEnvironmentChecks) {
    Fixture f;
    f.welcome(1);
    auto voice = make_message<VoicePeerStatePacket>();
    // A voice state with the own id sets the session's own three voice flags and makes no entry
    // among the peers.
    voice.player_id = 1;
    voice.flags = 0x4;  // muted, not allowed, no push-to-talk
    voice.gain = 1.0f;
    f.feed(voice);
    EXPECT_FALSE(f.session.voice_allowed);
    EXPECT_TRUE(f.session.voice_muted);
    EXPECT_FALSE(f.session.voice_push_to_talk);
    voice.player_id = 2;
    // A gain has to be a number and within range; NaN needs a check that does not let it slip
    // through a comparison.
    for (float gain : {std::nanf(""), 2.5f}) {
        voice.gain = gain;
        f.feed(voice);
    }
    voice.gain = 1.0f;
    // The gain is valid again, so this refusal is down to the flag bit alone.
    voice.flags = 0x10;
    f.feed(voice);
    EXPECT_TRUE(f.session.voice_peer_states.empty());
    voice.flags = 0x1;
    f.feed(voice);
    EXPECT_EQ(f.session.voice_peer_states.count(2), 1u);

    auto env = make_message<WorldEnvironmentPacket>();
    // A day has 24 * 60 = 1440 minutes counted from 0, so 1439 is the last valid one.
    env.minuteOfDay = 1440;
    f.feed(env);
    EXPECT_EQ(f.session.world_environment.stage, "packet-rejected");
    EXPECT_TRUE(f.services.logged("invalid server world environment packet rejected"));
    env.minuteOfDay = 1439;
    // Large values in the fields, all still accepted, so the checks must not be narrower than
    // this.
    env.day = 1000000;
    env.minuteDurationMs = 3600000;
    env.transitionMs = 300000;
    env.weather = 4;
    env.minuteProgressPermille = 999;
    f.feed(env);
    EXPECT_EQ(f.session.world_environment.stage, "packet-received");
    // Receiving only stores the state and marks it; it is pending until it has been applied.
    EXPECT_TRUE(f.session.world_environment.pending);
}

TEST(ReceivePump, OtherSubsystemsGetTheirMessagesWithTheSenderSelected) {
    Fixture f;
    f.welcome(1);
    std::vector<std::pair<int, std::uint32_t>> calls;
    // Notes the type byte at offset 6 and which player is selected at the moment of the call,
    // since handlers work on the selected record.
    auto record = [&](ServerSession& s, const std::uint8_t* data, std::size_t, std::uint8_t) {
        calls.emplace_back(data[6], s.registry.selected_player_id());
    };
    // Only these four types get a handler, so a message of another type has nowhere to go.
    for (int t : {9, 12, 27, 44}) f.session.message_handlers[t] = record;
    // Fills both places an id can stand in, offset 7 and offset 11, because the types differ in
    // where the remote player is named.
    auto msg = [](std::uint8_t type, std::size_t size, std::uint32_t id7, std::uint32_t id11 = 0) {
        std::vector<std::uint8_t> m(size, 0);
        const PacketHeader h = make_header(static_cast<MessageType>(type));
        std::memcpy(m.data(), &h, sizeof h);
        std::memcpy(m.data() + 7, &id7, 4);
        std::memcpy(m.data() + 11, &id11, 4);
        return m;
    };
    f.feed_bytes(msg(9, 36, 6));   // a player not joined yet: its record is made
    EXPECT_NE(f.session.registry.find_player_state(6), nullptr);
    f.join(6);
    f.feed_bytes(msg(9, 36, 6));
    f.feed_bytes(msg(9, 35, 6));   // wrong size: dropped
    f.feed_bytes(msg(9, 36, 1));   // own id: not a remote id
    f.feed_bytes(msg(27, 67, 1));  // local: selection cleared
    // The own id stands at offset 7 here and player 6 at offset 11, and it is the second that gets
    // selected.
    f.feed_bytes(msg(12, 78, 1, 6));
    f.feed_bytes(msg(44, 47, 123));  // no owner of shot 123
    // Type 44 carries a shot id and no player. The owner is found by searching the players' shots,
    // so the same message that was dropped before now selects player 6.
    f.session.registry.find_player_state(6)->ranged_shots[2].shot_id = 123;
    f.feed_bytes(msg(44, 47, 123));
    f.feed_bytes(msg(10, 92, 6));  // no handler: dropped
    // Five calls from the messages above: the wrong size, the own id, the shot without an owner
    // and the type without a handler are left out. The 0 is the cleared selection for the local
    // player's message.
    const std::vector<std::pair<int, std::uint32_t>> expected = {{9, 6}, {9, 6}, {27, 0}, {12, 6}, {44, 6}};
    EXPECT_EQ(calls, expected);
}

TEST(SessionReset, EmptiesTablesAndDropsPendingAcknowledgements) {
    Fixture f;
    f.welcome(1);
    f.join(2);
    f.name(2, "Bob");
    f.session.position_ack_pending = true;
    f.session.environment_ack_pending = true;
    // This value and the packet byte below belong to an acknowledgement of the old session, which
    // must not reach the next one.
    f.session.accepted_ack_server_time_ms = 123456;
    f.session.position_ack_packet[7] = 9;
    f.session.authoritative_health.pending = true;
    f.session.player_labels[2] = PlayerLabelPacket{};
    f.session.voice_peer_states[2] = VoicePeerStatePacket{};
    f.session.departed_player_ids.insert(9, 0);
    f.services.voice_engine_present = true;
    f.services.world_policy_present = true;
    f.session.connected = true;
    // A zeroed peer that belongs to no host. It lives on the stack and must outlast the reset,
    // which has to clear the session's pointer to it.
    ENetPeer peer{};
    f.session.enet_peer = &peer;
    // The reset takes its times from this tick, so the next connection attempt waits its full
    // interval instead of following at once.
    f.services.fixed_tick = 77000;
    f.session.reset_session_on_disconnect();
    EXPECT_EQ(f.session.connect_attempt_ms, 77000u) << "the next attempt is spaced from the reset";
    EXPECT_EQ(f.session.last_state_change_ms, 77000u);
    EXPECT_EQ(f.session.position_ack_packet[7], 0) << "the acknowledgement body goes too";
    EXPECT_FALSE(f.session.authoritative_health.pending);
    EXPECT_TRUE(f.session.player_labels.empty());
    EXPECT_TRUE(f.session.voice_peer_states.empty());
    EXPECT_EQ(f.session.departed_player_ids.count(9), 0u);
    // Both subsystems are marked present above, so each must be stopped exactly once.
    EXPECT_EQ(f.services.voice_stops, 1);
    EXPECT_EQ(f.services.mechanism_ends, 1);
    EXPECT_EQ(f.session.enet_peer, nullptr);
    EXPECT_FALSE(f.session.connected);
    EXPECT_EQ(f.session.player_id, 0u);
    EXPECT_FALSE(f.session.device_proof_sent);
    EXPECT_FALSE(f.session.position_ack_pending);
    EXPECT_FALSE(f.session.environment_ack_pending);
    EXPECT_EQ(f.session.accepted_ack_server_time_ms, 0u);
    EXPECT_TRUE(f.session.registry.list_remote_player_ids().empty());
    EXPECT_TRUE(f.session.player_names.empty());
    EXPECT_TRUE(f.session.player_lifecycle.empty());
    EXPECT_EQ(f.services.session_resets, 1);
    EXPECT_TRUE(f.services.logged("ENet disconnected"));
    // The body is cleared, but the type byte 62 is still there: the packet goes back to its
    // prepared form, not to plain zeros.
    EXPECT_EQ(f.session.position_ack_packet[6], 62);
}

TEST(SessionReset, NetworkStreamResetOfEveryPlayer) {
    Fixture f;
    // Id 0 means every remote player. With an empty registry there is no stream to reset, so the
    // counter stays 0.
    f.session.reset_network_stream(0, true, "connect-timeout");
    EXPECT_EQ(f.session.stream_resets, 0u) << "no remote player: nothing but the selection";
    for (std::uint32_t id : {4u, 5u, 6u}) {
        f.session.registry.find_or_create_player_state(id)->last_sequence = 40;
        f.session.registry.find_player_state(id)->render_delay_ms = 120;
    }
    // The reference is read again after the reset, which works because the record is reset in
    // place and keeps its address.
    RemotePlayerState& six = *f.session.registry.find_player_state(6);
    // This and the lines below move the history, the sender's clock and the synced copies away
    // from their defaults, so that each reset can be seen.
    six.snapshot_count = 3;
    six.snapshot_head = 2;
    six.sender_clock.mapped = true;
    six.sender_clock.offset_ms = 40.0;
    six.last_receive_ms = 5000;
    six.ranged_sync[51] = 0;
    six.state_sync[52] = 9;
    // A selection made before the reset, which must be gone after a reset of every player.
    f.session.registry.select_player_state(5, false);
    f.session.reset_network_stream(0, true, "connect-timeout");
    // The counter goes up once per player and not once per call.
    EXPECT_EQ(f.session.stream_resets, 3u);
    const std::vector<std::pair<std::uint32_t, bool>> presentations = {{4, true}, {5, true}, {6, true}};
    EXPECT_EQ(f.services.presentation_resets, presentations);
    EXPECT_EQ(six.snapshot_count, 0u);
    EXPECT_EQ(six.snapshot_head, 0u);
    EXPECT_FALSE(six.sender_clock.mapped);
    EXPECT_EQ(six.sender_clock.offset_ms, 0.0);
    EXPECT_EQ(six.last_receive_ms, 0.0);
    // Compared with a fresh record, so the test follows the defaults if they change.
    EXPECT_EQ(six.ranged_sync, RemotePlayerState{}.ranged_sync) << "the stored copies get their defaults";
    EXPECT_EQ(six.state_sync, RemotePlayerState{}.state_sync);
    EXPECT_EQ(f.session.last_reset_reason, "connect-timeout");
    EXPECT_EQ(f.session.registry.selected_player_id(), 0u);
    const RemotePlayerState& r = *f.session.registry.find_player_state(6);
    // Minus one is below any real sequence, so the first snapshot of the new stream is accepted
    // even if its count starts again from 0.
    EXPECT_EQ(r.last_sequence, -1.0);
    EXPECT_EQ(r.render_delay_ms, 55.0);
    EXPECT_TRUE(r.waiting_for_snapshot);
    EXPECT_EQ(r.proxy_status, u"network-stream-reset");
    EXPECT_EQ(r.player_id, 6u);
    // One player, not stationary, and no reason given. An empty reason is stored as "unspecified",
    // so the debug data does not show a blank.
    f.session.reset_network_stream(4, false, "");
    EXPECT_EQ(f.session.registry.selected_player_id(), 4u) << "a single reset leaves the player selected";
    EXPECT_FALSE(f.session.registry.find_player_state(4)->waiting_for_snapshot) << "a moving player waits for none";
    EXPECT_FALSE(f.session.registry.find_player_state(4)->stationary);
    EXPECT_EQ(f.services.presentation_resets.back(), std::make_pair(4u, false));
    EXPECT_EQ(f.session.last_reset_reason, "unspecified");

    // A fixed delay survives the reset.
    f.session.registry.set_start_render_delay(150.0);
    // With the fixed start delay of 150 set, the reset must return to it and not to the 55 seen
    // above, for the current and the target delay alike.
    f.session.reset_network_stream(0, true, "connect-timeout");
    EXPECT_EQ(f.session.registry.find_player_state(6)->render_delay_ms, 150.0);
    EXPECT_EQ(f.session.registry.find_player_state(6)->target_delay_ms, 150.0);
}

TEST(SessionShutdown, WipesTheJoinKey) {
    Fixture f;
    f.session.join_credential.fill(0x5A);
    f.session.join_credential_loaded = true;
    f.session.shutdown();
    EXPECT_EQ(f.session.join_credential, JoinKey{});
    EXPECT_FALSE(f.session.join_credential_loaded);
    // The second call meets a session that is already shut down and must get through without a
    // failure.
    f.session.shutdown();  // repeatable
}

// ---- plain UDP ----------------------------------------------------------------------------------------

namespace {

// Adds a real socket that plays the server on this machine, and a clock that the tests move by
// hand. The session still runs its own socket code.
struct UdpFixture : Fixture {
    Platform::UdpSocket server;
    std::uint16_t port = 0;
    std::uint64_t now = 100000;
    LocalPose pose;

    UdpFixture() {
        server.open();
        server.bind({0x7F000001u, 0});
        port = server.local_endpoint()->port;
        session.transport = "rawudp";
        // The plain-UDP path needs this flag as well as the transport name.
        session.native_udp = true;
        session.server_host = "127.0.0.1";
        session.server_port = port;
        services.fixed_tick = now;
    }
    // Moves the services' clock and the tick argument together, since the session uses both; apart
    // they would give wrong intervals.
    void tick(std::uint64_t ms) {
        now += ms;
        services.fixed_tick = now;
        session.track_transport(static_cast<std::int64_t>(now), &pose);
    }
    // Collects what has arrived until 50 ms pass in silence. An empty result is therefore a real
    // absence and not a datagram still on its way.
    std::vector<std::string> received(Platform::Ipv4Endpoint* from = nullptr) {
        std::vector<std::string> out;
        char buf[9000];
        std::size_t n = 0;
        Platform::Ipv4Endpoint e;
        while (server.wait_readable(50) && server.receive_from(buf, sizeof buf, n, e) == Platform::UdpResult::ok) {
            out.emplace_back(buf, n);
            // The session's own port is chosen by the system, so the sender of a received datagram
            // is the only place the test learns it from.
            if (from) *from = e;
        }
        return out;
    }
    void reply(const Platform::Ipv4Endpoint& to, const std::string& text, Platform::UdpSocket* via = nullptr) {
        (via ? via : &server)->send_to(to, text.data(), text.size());
        // Gives the datagram time to reach the session's socket, so that the next tick finds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

}  // namespace

TEST(PlainUdp, HelloOncePerSecondUntilWelcomeThenSnapshots) {
    UdpFixture f;
    // The first tick opens the socket and says hello at once.
    f.tick(0);
    Platform::Ipv4Endpoint client;
    auto got = f.received(&client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"({"type":"HELLO","sequence":1,"client":"native"})");
    EXPECT_TRUE(f.services.logged("native UDP ready"));
    f.tick(500);
    EXPECT_TRUE(f.received().empty());
    // 1001 ms after the first hello; the tick at 500 ms was too early.
    f.tick(501);
    got = f.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"({"type":"HELLO","sequence":2,"client":"native"})");

    // A WELCOME from another address is not the server's.
    Platform::UdpSocket stranger;
    stranger.open();
    f.reply(client, R"({"type":"WELCOME","playerId":5})", &stranger);
    f.tick(1);
    // The text is a valid WELCOME, so only the sender's address can be the reason for refusing it.
    EXPECT_EQ(f.session.player_id, 0u);
    EXPECT_EQ(f.session.udp_foreign_datagrams, 1u);

    // Empty datagrams from another address do not stop the reading of the server's.
    f.reply(client, "", &stranger);
    f.reply(client, "", &stranger);
    // The server's WELCOME lies behind two empty datagrams from the stranger, and one tick has to
    // get through to it.
    f.reply(client, R"({"type":"WELCOME","playerId":9})");
    f.tick(1);
    EXPECT_EQ(f.session.player_id, 9u);
    EXPECT_EQ(f.session.udp_foreign_datagrams, 3u);
    // Set back by hand, so that each bad WELCOME below meets a session that has no id.
    f.session.player_id = 0;
    f.received();

    // Invalid ids change nothing; 7.9 gives 7.
    for (const char* bad : {R"({"type":"WELCOME"})", R"({"type":"WELCOME","playerId":"7"})",
                            R"({"type":"WELCOME","playerId":0})", R"({"type":"WELCOME","playerId":-3})",
                            R"({"type":"WELCOME","playerId":4294967296})", R"({"type":"WELCOME","playerId":1e400})"}) {
        f.reply(client, bad);
        // 4294967296 is 2^32 and would turn into 0 if cut to 32 bits, and 1e400 is too large for a
        // double. Both must be refused before any conversion.
        f.tick(1);
        EXPECT_EQ(f.session.player_id, 0u) << bad;
    }
    f.received();
    f.reply(client, R"({"type":"WELCOME","playerId":7.9})");
    f.tick(1);
    EXPECT_EQ(f.session.player_id, 7u);
    // Empties the server's socket, so that only the snapshots of the steps below are counted.
    f.received();

    // Welcomed: snapshots at most every 8 ms.
    f.pose.x = 100;
    f.tick(10);
    f.pose.x = 104;
    // 4 ms after the last snapshot is too early. The next tick makes it 9 ms, so a second one goes
    // out, and it carries the x of 104 set in between.
    f.tick(4);
    f.tick(5);
    got = f.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(json_string_field(got[0], "type"), "SNAPSHOT");
    // The sender's field stays 0 even though the session has the id 7.
    EXPECT_EQ(json_number_field(got[0], "playerId"), 0.0);
    EXPECT_EQ(json_object_number_field(got[1], "position", "x"), 104.0);
}

TEST(PlainUdp, SnapshotsGoToTheSendersRecord) {
    UdpFixture f;
    f.tick(0);
    Platform::Ipv4Endpoint client;
    f.received(&client);
    f.reply(client, R"({"type":"WELCOME","playerId":1})");
    f.tick(1);
    // Only this one names another player with a valid id. The three after it must neither be
    // applied nor create a record.
    f.reply(client, R"({"type":"SNAPSHOT","playerId":4,"sequence":3,"position":{"x":1,"y":2,"z":3}})");
    f.reply(client, R"({"type":"SNAPSHOT","playerId":1,"sequence":3})");  // own id
    f.reply(client, R"({"type":"SNAPSHOT","sequence":3})");               // no sender
    f.reply(client, R"({"type":"SNAPSHOT","playerId":-2,"sequence":3})");
    f.tick(1);
    ASSERT_EQ(f.services.applied.size(), 1u);
    EXPECT_EQ(f.services.applied[0].record_id, 4u);
    // Each snapshot is applied with its sender selected, and the selection must not be left
    // behind.
    EXPECT_EQ(f.session.registry.selected_player_id(), 0u);
    EXPECT_EQ(f.session.registry.list_remote_player_ids(), (std::vector<std::uint32_t>{4}));
}

// A WELCOME ends the hellos; each datagram notes its time and the gap to the one before; a poll
// reads at most 16 datagrams (two polls a tick); no socket is made for another transport.
TEST(PlainUdp, TheWelcomeTheReceiveTimesAndSixteenDatagramsAPoll) {
    UdpFixture f;
    f.tick(0);
    Platform::Ipv4Endpoint client;
    f.received(&client);
    // Cleared by hand, so that the flag can only be true afterwards because of the WELCOME.
    f.session.udp_hello_sent = false;
    f.reply(client, R"({"type":"WELCOME","playerId":2})");
    f.tick(5);
    EXPECT_EQ(f.session.player_id, 2u);
    EXPECT_TRUE(f.session.udp_hello_sent) << "a WELCOME counts as an answered hello";
    const std::uint64_t first = f.now;
    EXPECT_EQ(f.session.last_udp_receive_ms, first);
    // Any datagram of the server with content counts as a receive, an error message too, so the
    // times move on by the 40 ms of this tick.
    f.reply(client, R"({"type":"ERROR"})");
    f.tick(40);
    EXPECT_EQ(f.session.last_udp_receive_ms, first + 40);
    EXPECT_EQ(f.session.previous_udp_receive_ms, first);
    EXPECT_EQ(f.session.udp_receive_gap_ms, 40u);
    EXPECT_TRUE(f.services.debug_written("native-udp", "server error"));

    for (int id = 10; id < 50; ++id) {
        const std::string text = R"({"type":"SNAPSHOT","playerId":)" + std::to_string(id) + R"(,"sequence":1,"position":{"x":1,"y":2,"z":3}})";
        // Sent directly and not through reply, which would wait after each one; all 40 have to lie
        // in the socket when the tick begins.
        f.server.send_to(client, text.data(), text.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t before = f.services.applied.size();
    f.tick(1);
    EXPECT_EQ(f.services.applied.size() - before, 32u) << "two polls of 16";
    f.tick(1);
    // The eight left over from 40 - 32 come with the next tick: the limit delays datagrams and
    // does not drop them.
    EXPECT_EQ(f.services.applied.size() - before, 40u);

    UdpFixture enet;
    // The fixture sets up plain UDP, so the transport is switched back here before the socket is
    // asked for.
    enet.session.transport = "enet";
    enet.session.native_udp = false;
    EXPECT_FALSE(enet.session.ensure_native_udp_socket());
    EXPECT_FALSE(enet.session.udp_socket_ready);
}

// An empty datagram of the server ends the poll: of 20 snapshots behind it, a tick's second poll
// reads 16; and it is no receive.
TEST(PlainUdp, AnEmptyDatagramOfTheServerEndsThePoll) {
    UdpFixture f;
    f.tick(0);
    Platform::Ipv4Endpoint client;
    f.received(&client);
    f.reply(client, R"({"type":"WELCOME","playerId":2})");
    f.tick(5);
    ASSERT_EQ(f.session.player_id, 2u);
    const std::uint64_t welcomed = f.session.last_udp_receive_ms;
    // Sent first, so that it lies in front of the 20 snapshots.
    f.server.send_to(client, "", 0);
    for (int id = 10; id < 30; ++id) {
        const std::string text = R"({"type":"SNAPSHOT","playerId":)" + std::to_string(id) + R"(,"sequence":1,"position":{"x":1,"y":2,"z":3}})";
        f.server.send_to(client, text.data(), text.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t before = f.services.applied.size();
    // The clock moves by 7 ms, so a receive time taken for the empty datagram would differ from
    // the one of the WELCOME.
    f.services.fixed_tick = f.now + 7;
    // Polled directly, since a tick polls twice and would hide that the first poll stops at the
    // empty datagram.
    f.session.poll_native_udp();
    EXPECT_EQ(f.services.applied.size(), before);
    EXPECT_EQ(f.session.last_udp_receive_ms, welcomed) << "an empty datagram is no receive";
    // The empty datagram is used up now, so this poll reads its full 16, and four of the 20 stay
    // for later.
    f.session.poll_native_udp();
    EXPECT_EQ(f.services.applied.size() - before, 16u);
}

// A port outside 0..65535 names no server: no hello and no snapshot go anywhere (cut to 16 bits it
// would name the fixture's server).
TEST(PlainUdp, APortOutOfRangeSendsNothing) {
    UdpFixture f;
    f.session.server_port = static_cast<int>(f.port) + 65536;
    f.tick(0);
    EXPECT_FALSE(f.session.udp_hello_sent);
    EXPECT_TRUE(f.received().empty());
    // An id set by hand lets the session try snapshots, so that this path is checked against the
    // bad port as well.
    f.session.player_id = 4;
    f.tick(10);
    f.tick(10);
    EXPECT_TRUE(f.received().empty());
    EXPECT_EQ(f.session.last_udp_snapshot_ms, 0u);
}

// A hello whose send failed is tried again on the next tick.
TEST(PlainUdp, AFailedHelloIsTriedAgainAtOnce) {
    UdpFixture f;
    f.session.server_port = 0;  // no datagram can go there
    f.tick(0);
    ASSERT_FALSE(f.session.udp_hello_sent);
    // The sequence is used up by building the hello, even when the send fails, so it counts the
    // tries.
    EXPECT_EQ(f.session.snapshot_sequence, 1u);
    // Only 1 ms later. After a successful hello the next one would wait a second, but a failed one
    // leaves no such wait.
    f.tick(1);
    EXPECT_EQ(f.session.snapshot_sequence, 2u);
}

TEST(PlainUdp, HostNamesAreNotResolved) {
    UdpFixture f;
    // Only an address in numbers is accepted. A name lookup could block the game's thread for a
    // long time.
    f.session.server_host = "localhost";
    f.tick(0);
    EXPECT_FALSE(f.session.udp_hello_sent);
    f.tick(1);
    EXPECT_TRUE(f.received().empty());
    // Still 0, unlike with port 0 above: the host is refused before a hello is built.
    EXPECT_EQ(f.session.snapshot_sequence, 0u);
}

TEST(LocalSnapshotJson, MotionRulesAndFormat) {
    Fixture f;
    // Without a pose there is nothing to describe, and the result is an empty string instead of a
    // snapshot with invented values.
    EXPECT_EQ(f.session.build_local_snapshot_json(nullptr, true), "");
    f.services.fixed_tick = 1000;
    LocalPose pose;
    // Numbers are written with six significant digits, so this becomes 1234.57 and the 1234567
    // below becomes 1.23457e+06.
    pose.x = 1234.5678;
    pose.y = 1234567.0;
    // Yaw is written in the range around zero: 190 - 360 = -170.
    pose.yaw = 190;
    const std::string first = f.session.build_local_snapshot_json(&pose, true);
    EXPECT_EQ(first.find(R"({"type":"SNAPSHOT","playerId":0,"sequence":1,"timestamp":1000,)"), 0u) << first;
    EXPECT_NE(first.find(R"("position":{"x":1234.57,"y":1.23457e+06,"z":0})"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("velocity":{"x":0,"y":0,"z":0},"speed":0,"animationState":"Idle","isAttacking":false})"),
              std::string::npos);
    EXPECT_EQ(json_object_number_field(first, "rotation", "yaw"), -170.0);
    pose.forward_yaw = 30.0;
    EXPECT_EQ(json_object_number_field(f.session.build_local_snapshot_json(&pose, true), "rotation", "yaw"), 30.0)
        << "the actor's forward direction wins";
    pose.forward_yaw.reset();

    // 40 units per second is kept for up to 280 ms after the motion stops.
    pose = LocalPose{};
    f.services.fixed_tick = 2000;
    // The result is not used; the call gives the motion its previous position and time.
    f.session.build_local_snapshot_json(&pose, false);
    pose.x = 40;
    // 40 units in 999 ms are 40 / 0.999 = 40.04 units per second. A full second would already be
    // too long for a velocity.
    f.services.fixed_tick = 3000 - 1;  // just under a second
    std::string text = f.session.build_local_snapshot_json(&pose, false);
    // The second argument decides whether the type field is written; false leaves it out.
    EXPECT_EQ(text.find("\"type\""), std::string::npos);
    EXPECT_NEAR(*json_number_field(text, "speed"), 40.04, 0.01);
    EXPECT_EQ(json_string_field(text, "animationState"), "Idle") << "walking starts above 45";
    // 101 ms after the last motion, with the pose unchanged: the speed is still held, so a short
    // stall does not look like a stop.
    f.services.fixed_tick = 3100;
    text = f.session.build_local_snapshot_json(&pose, false);
    EXPECT_NEAR(*json_number_field(text, "speed"), 40.04, 0.01) << "held";
    // 401 ms after the last motion, beyond the 280, so the speed falls to 0.
    f.services.fixed_tick = 3400;
    text = f.session.build_local_snapshot_json(&pose, false);
    EXPECT_EQ(*json_number_field(text, "speed"), 0.0);

    // Above 1200 units per second speed and velocity are zero; a vertical 200 is a jump.
    pose.x = 2040;
    // 2000 units in 999 ms are about 2002 per second, above the limit of 1200, so this is taken as
    // a jump of the position and not as movement.
    f.services.fixed_tick = 4399;
    text = f.session.build_local_snapshot_json(&pose, false);
    EXPECT_EQ(*json_number_field(text, "speed"), 0.0);
    pose.z = 200;
    pose.x = 2300;
    // Again 999 ms: 260 units sideways give 260.26 and 200 units up give 200.2. The height decides
    // the animation and stays out of the speed.
    f.services.fixed_tick = 5398;
    text = f.session.build_local_snapshot_json(&pose, false);
    EXPECT_EQ(json_string_field(text, "animationState"), "Jump");
    EXPECT_NEAR(*json_number_field(text, "speed"), 260.26, 0.5) << "the speed is horizontal";

    // A step a second or more after the previous position gives no velocity.
    pose.x = 2400;
    pose.z = 200;
    // Exactly 1000 ms after the step before. The 100 units would give a modest speed, so only the
    // time can be the reason for the zero.
    f.services.fixed_tick = 6398;
    text = f.session.build_local_snapshot_json(&pose, false);
    EXPECT_EQ(*json_number_field(text, "speed"), 0.0);
    EXPECT_EQ(json_object_number_field(text, "velocity", "x"), 0.0);
}

// Each transport step: on ENet the movement snapshot between the two pumps, then every listed
// player's proxy once, in id order, with the selection cleared afterwards; on the file exchange
// the proxies only on the ticks it runs.
TEST(TransportStep, TheSnapshotAndEachPlayersProxyOncePerStep) {
    Fixture f;
    // Created in the order 5, 3, so that the expected 3, 5 comes from sorting by id and not from
    // the order of creation.
    for (std::uint32_t id : {5u, 3u}) f.session.registry.find_or_create_player_state(id);
    // No pose is given: neither the ENet movement snapshot nor the proxies depend on it here.
    f.session.track_transport(100, nullptr);
    EXPECT_EQ(f.services.movement_snapshots, 1);
    EXPECT_EQ(f.services.proxy_updates, (std::vector<std::uint32_t>{3, 5}));
    EXPECT_EQ(f.session.registry.selected_player_id(), 0u);

    Fixture file;
    file.session.transport = "file";
    file.session.registry.find_or_create_player_state(3);
    // Tick 101 is only one after the last exchange and is skipped; 102 is two after it and runs.
    for (std::int64_t tick : {100, 101, 102}) file.session.track_transport(tick, nullptr);
    EXPECT_EQ(file.services.movement_snapshots, 0);
    EXPECT_EQ(file.services.proxy_updates.size(), 2u) << "ticks 100 and 102";
}

// The debug dump's step maxima: the longest pump, snapshot send and proxy update; the proxy update
// only while debug writes are on. The clock moves 5 ms on each reading, then 1 ms.
TEST(TransportStep, TheStepMaximaKeepTheLongestPumpSendAndProxyUpdate) {
    Fixture f;
    f.session.registry.find_or_create_player_state(3);
    f.services.fixed_now = 1000.0;
    // A step is timed with a reading before and one after, so a step that reads no clock itself
    // measures exactly 5 ms.
    f.services.now_step = 5.0;
    f.session.track_transport(100, nullptr);
    // At least, and not exactly: the pump may read the clock itself, and each reading adds another
    // 5 ms.
    EXPECT_GE(f.session.poll_enet_max_ms, 5.0);
    EXPECT_EQ(f.session.send_snapshot_max_ms, 5.0);
    EXPECT_EQ(f.session.update_proxy_max_ms, 0.0) << "debug writes off";
    f.session.debug_writes = true;
    // The same step with debug writes on now fills the proxy maximum, which had stayed 0.
    f.session.track_transport(101, nullptr);
    EXPECT_EQ(f.session.update_proxy_max_ms, 5.0);
    const double pump = f.session.poll_enet_max_ms;
    f.services.now_step = 1.0;
    // All steps are shorter this time and must leave the three maxima alone.
    f.session.track_transport(102, nullptr);
    EXPECT_EQ(f.session.poll_enet_max_ms, pump) << "the longest is kept";
    EXPECT_EQ(f.session.send_snapshot_max_ms, 5.0);
    EXPECT_EQ(f.session.update_proxy_max_ms, 5.0);

    // Each pump is timed on its own: a long first pump, then a long second one.
    for (bool first_long : {true, false}) {
        Fixture g;
        g.services.fixed_now = 1000.0;
        g.services.now_step = 1.0;
        // These steps are used up before the fixed 1 ms applies. With 40 first the long time falls
        // into the first pump, with 1, 1 and then 30 into the second, so a measurement that left
        // out either pump would fail one pass.
        g.services.now_steps = first_long ? std::deque<double>{40, 40} : std::deque<double>{1, 1, 30, 30, 30};
        g.session.track_transport(100, nullptr);
        EXPECT_GE(g.session.poll_enet_max_ms, 30.0) << (first_long ? "the first pump" : "the second pump");
    }
}

// ---- file exchange ----------------------------------------------------------------------------------

TEST(FileExchange, ReadsTheInboxEverySecondTickWhenNoTransportIsConfigured) {
    Fixture f;
    vektest::TempDir dir;
    f.session.transport = "file";
    f.session.runtime_folder = dir.path();
    std::filesystem::create_directories(dir.path() / "inbox");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the session reads it.
    std::ofstream(dir.path() / "inbox" / "remote_snapshot.json")
        << R"({"playerId":6,"sequence":9,"position":{"x":1,"y":2,"z":3}})";
    // Counting starts from tick 0, so at tick 1 the exchange is not due yet.
    f.session.track_transport(1, nullptr);
    EXPECT_EQ(f.services.outbox_writes, 0) << "fewer than two ticks since the last exchange";
    f.session.track_transport(2, nullptr);
    // One exchange does both: it writes the outbox and reads the inbox.
    EXPECT_EQ(f.services.outbox_writes, 1);
    ASSERT_EQ(f.services.applied.size(), 1u);
    EXPECT_EQ(f.services.applied[0].record_id, 6u) << "the sender's record";
    EXPECT_EQ(f.services.applied[0].sequence, 9u);
    f.session.track_transport(3, nullptr);
    EXPECT_EQ(f.services.outbox_writes, 1);
    f.session.track_transport(4, nullptr);
    // The file is still there and is read again, but its sequence 9 has been applied already.
    EXPECT_EQ(f.services.applied.size(), 1u) << "the same sequence again is not newer";
    EXPECT_EQ(f.session.registry.local_record().snapshot_count, 0u) << "never the local record";
    EXPECT_EQ(f.session.enet_host, nullptr);
    EXPECT_FALSE(f.session.udp_socket_ready);
}

namespace {

// The ticket's values are a secret: no log line of the session's ticket path holds them, whether
// the voice session starts or not.
TEST(ReceivePump, VoiceTicketValuesStayOutOfTheLogs) {
    // Lets the test choose whether the voice session starts, and sends the debug and tick-log
    // texts into the same list as the other lines, so the search below covers them too.
    struct TicketServices : RecordingServices {
        bool engine = false;
        bool has_voice_engine() override { return engine; }
        // The start succeeds or fails together with the engine's presence, which gives one pass
        // for each outcome.
        bool start_voice_session(const std::string&, const VoiceSessionTicketPacket&) override { return engine; }
        void write_mp_debug(std::string_view stage, std::string_view detail) override {
            logs.push_back(std::string(stage) + " " + std::string(detail));
        }
        void append_tick_log_line(std::string_view file, std::string_view text) override {
            logs.push_back(std::string(file) + " " + std::string(text));
        }
    };
    for (bool engine : {false, true}) {
        TicketServices services;
        services.engine = engine;
        // Built by hand, because the common fixture has its own kind of services and could not
        // take these.
        ServerSession session{services};
        session.transport = "enet";
        // As in the fixture's welcome: without it the Welcome below would be refused and the
        // ticket would not get as far as the voice path.
        session.device_proof_sent = true;
        auto welcome = make_message<WelcomePacket>();
        welcome.player_id = 1;
        session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&welcome), sizeof welcome, 1, nullptr);
        auto ticket = make_message<VoiceSessionTicketPacket>();
        ticket.player_id = 1;
        // A value whose written forms are easy to find: the list below holds its hexadecimal and
        // its decimal form.
        ticket.session_value = 0x1122334455667788ull;
        ticket.voice_port = 4000;
        ticket.flags = 1;
        // One repeated byte shows up as a7a7 in any hexadecimal output of the field, wherever that
        // output starts or is cut.
        std::memset(ticket.first_session_value, 0xA7, sizeof ticket.first_session_value);
        std::memset(ticket.second_session_value, 0xB9, sizeof ticket.second_session_value);
        session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&ticket), sizeof ticket, 1, nullptr);
        // Shows that the ticket really reached its handler; without this line an empty log would
        // pass the search as well.
        EXPECT_TRUE(services.logged(engine ? "voice session started" : "voice session ticket rejected or start failed"));
        for (const std::string& line : services.logs) {
            // Both letter cases are searched, since either may be used when bytes are written out.
            for (const char* secret : {"1122334455667788", "1234605616436508552", "a7a7", "A7A7", "b9b9", "B9B9"}) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            }
        }
    }
}

}  // namespace
