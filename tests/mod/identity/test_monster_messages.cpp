// Server monster state (type 51) and nameplate (type 60) messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mod/engine/engine_assets.hpp"
#include "mod/identity/monster_messages.hpp"

using namespace VekMP;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a value into the message at a byte offset, which need not be aligned. The type of `v`
// decides how many bytes are written, so callers spell it out, as in `std::uint16_t{31}` or `42u`.
// There is no bounds check: the offset plus the size must lie within the message.
template <class T>
void monster_messages_put(Bytes& m, std::size_t at, T v) {
    std::memcpy(m.data() + at, &v, sizeof v);
}

// Makes a zeroed message of the exact size with the fields both message types share. The zeros
// matter: fields a test does not set are valid as zero, and a nameplate's name gets its terminator
// from them. The size must be at least 7.
Bytes header(std::uint8_t type, std::size_t size) {
    Bytes m(size, 0);
    std::memcpy(m.data(), "QAVO", 4);
    m[4] = 38;
    m[6] = type;
    return m;
}

// A state that is accepted as it stands; tests change single fields of it. The key is in bytes 7
// to 14, the sequence follows at 15, positions start at 45, velocities at 57, health is at 73 and
// its maximum at 77, which ends the 81 bytes. In the flags, value 1 means present and value 2 must
// be set in every state, so 3 is a present monster and 2 one that is gone.
Bytes state(std::uint64_t key, std::uint32_t sequence, std::uint16_t kind = 1, std::uint16_t flags = 3) {
    Bytes m = header(51, 81);
    monster_messages_put(m, 7, key);
    monster_messages_put(m, 15, sequence);
    monster_messages_put(m, 27, kind);
    monster_messages_put(m, 31, flags);
    monster_messages_put(m, 45, 100.0f);
    monster_messages_put(m, 73, 50.0f);
    monster_messages_put(m, 77, 100.0f);
    return m;
}

// The name field is the 96 bytes from 25 to 120, and byte 121 is a separate one that must stay
// zero. No terminator is copied, so a name of up to 95 characters ends at the zeros left by
// `header`, and one of 96 has no end.
Bytes nameplate(std::uint64_t key, std::uint32_t sequence, std::string_view name) {
    Bytes m = header(60, 122);
    monster_messages_put(m, 7, key);
    monster_messages_put(m, 15, sequence);
    std::memcpy(m.data() + 25, name.data(), name.size());
    return m;
}

// Runs the message handling with a clock and a log held by the test. Time stands still until a
// test changes `now`, which makes the one-second log limit and the deadlines exact.
class MonsterMessages : public ::testing::Test {
protected:
    void SetUp() override {
        monsters.now_ms = [this] { return now; };
        monsters.main_log = [this](std::u16string_view line) { log.emplace_back(line); };
    }
    // Counts lines that match in full. A line that ends with a number of similar lines left out is
    // a different line and has to be counted by its own text.
    int count(std::u16string_view line) const { return static_cast<int>(std::count(log.begin(), log.end(), line)); }
    ServerMonsters monsters;
    double now = 10000;
    std::vector<std::u16string> log;
};

TEST_F(MonsterMessages, StateChecks) {
    struct Case {
        std::size_t at;
        float value;
    } floats[] = {{73, 100.02f}, {77, 0.0f}, {57, 4000.0f}, {45, NAN}, {45, 2e8f}, {69, INFINITY}, {73, -1.0f}};
    for (const auto& c : floats) {
        Bytes m = state(5, 1);
        // Neither part is too fast alone; the length of the vector is what counts. The root of
        // 4000² + 3001² is about 5000.6, just above the limit.
        if (c.at == 57) {
            monster_messages_put(m, 57, 4000.0f);
            monster_messages_put(m, 61, 3001.0f);  // speed above 5000
        } else {
            monster_messages_put(m, c.at, c.value);
        }
        EXPECT_FALSE(monsters.apply_monster_state(m, 1)) << c.at;
    }
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 1, 36), 1));  // unknown kind
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 1, 1, 1), 1));  // bit 1 missing
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 1, 1, 35), 1));  // flags above 31
    // Key 0 is not a valid monster, even with every other field in order.
    EXPECT_FALSE(monsters.apply_monster_state(state(0, 1), 1));
    EXPECT_TRUE(monsters.states.empty());
    // Eleven states have been refused by now, all at the same clock time, and only the first one
    // wrote a line.
    EXPECT_EQ(count(u"authoritative monster state rejected"), 1);  // at most one line a second
    now += 1000;
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 0), 1));
    // The next line carries the count of those held back.
    EXPECT_EQ(log.back().rfind(u"authoritative monster state rejected (", 0), 0u);
    EXPECT_NE(log.back().find(u" similar lines left out)"), std::u16string::npos);
}

// Each field check of a state on its own: the last value taken and the first refused.
TEST_F(MonsterMessages, StateFieldBounds) {
    // Each case edits one valid state, so a refusal can only come from the edited field. The
    // limits are inclusive: a speed of 3000 and -4000 has the length 5000 and is taken. Health may
    // be above its maximum by at most 0.01, which takes 100.005 here and refuses the 100.02 of the
    // test above. A health of 0 is fine, a maximum of 0 is not.
    struct Case {
        const char* name;
        void (*edit)(Bytes&);
        bool taken;
    } cases[] = {
        {"action state 4", [](Bytes& m) { m[29] = 4; }, true},
        {"action state 5", [](Bytes& m) { m[29] = 5; }, false},
        {"second state 4", [](Bytes& m) { m[30] = 4; }, true},
        {"second state 5", [](Bytes& m) { m[30] = 5; }, false},
        {"flags 31", [](Bytes& m) { monster_messages_put(m, 31, std::uint16_t{31}); }, true},
        {"flags 34", [](Bytes& m) { monster_messages_put(m, 31, std::uint16_t{34}); }, false},
        {"position -1e8", [](Bytes& m) { monster_messages_put(m, 53, -1e8f); }, true},
        {"position z 1.5e8", [](Bytes& m) { monster_messages_put(m, 53, -1.5e8f); }, false},
        {"speed 5000", [](Bytes& m) { monster_messages_put(m, 61, 3000.0f), monster_messages_put(m, 65, -4000.0f); }, true},
        {"speed z alone 5001", [](Bytes& m) { monster_messages_put(m, 65, 5001.0f); }, false},
        {"velocity z NaN", [](Bytes& m) { monster_messages_put(m, 65, NAN); }, false},
        {"health within 0.01 above maximum", [](Bytes& m) { monster_messages_put(m, 73, 100.005f); }, true},
        {"health 0", [](Bytes& m) { monster_messages_put(m, 73, 0.0f); }, true},
        {"maximum 1e6", [](Bytes& m) { monster_messages_put(m, 77, 1000000.0f); }, true},
        {"maximum above 1e6", [](Bytes& m) { monster_messages_put(m, 77, 1000001.0f); }, false},
        {"maximum NaN", [](Bytes& m) { monster_messages_put(m, 77, NAN); }, false},
        {"maximum 0 with health 0", [](Bytes& m) { monster_messages_put(m, 73, 0.0f), monster_messages_put(m, 77, 0.0f); }, false},
        {"health NaN", [](Bytes& m) { monster_messages_put(m, 73, NAN); }, false},
    };
    std::uint64_t key = 100;
    for (const Case& c : cases) {
        // Every case gets a key of its own, starting at 101. A state that was taken therefore
        // cannot affect the next case through its sequence number or kind.
        Bytes m = state(++key, 1);
        c.edit(m);
        EXPECT_EQ(monsters.apply_monster_state(m, 1), c.taken) << c.name;
        EXPECT_EQ(monsters.states.count(key), c.taken ? 1u : 0u) << c.name;
    }
}

// What an accepted state keeps beside its copy: the previous copy, the action event only for a new
// target of an attacking state, the despawn flags undone by a present state, the counters.
TEST_F(MonsterMessages, StateHistoryActionEventAndPresence) {
    Bytes first = state(7, 1);
    // The first message gets a position that differs from the default 100, so the checks can tell
    // the previous copy from the current one.
    monster_messages_put(first, 45, 111.0f);
    ASSERT_TRUE(monsters.apply_monster_state(first, 1));
    // One reference is used for the whole test. The later messages update this same entry, so each
    // check reads the latest state through it.
    ServerMonsterState& s = monsters.states.at(7);
    EXPECT_EQ(s.previous, s.current) << "a new monster's previous copy is the message itself";
    EXPECT_EQ(s.previous_receipt_ms, 10000.0);

    Bytes second = state(7, 2);
    second[29] = 1;  // not an attacking state: no event though it names a target
    monster_messages_put(second, 37, 42u);
    now = 11000;
    // The second argument is the channel, 1 for the reliable one. Updates of a known monster are
    // taken on channel 0 as well; only some changes need channel 1.
    ASSERT_TRUE(monsters.apply_monster_state(second, 0));
    EXPECT_EQ(Bytes(s.previous.begin(), s.previous.end()), first);
    EXPECT_EQ(s.position(0), 100.0f);
    EXPECT_EQ(s.action.target_id, 0u);

    Bytes third = state(7, 3);
    third[29] = 2;
    monster_messages_put(third, 37, 42u);
    monster_messages_put(third, 31, std::uint16_t{7});
    now = 12000;
    ASSERT_TRUE(monsters.apply_monster_state(third, 0));
    EXPECT_EQ(Bytes(s.previous.begin(), s.previous.end()), second) << "the state before it";
    EXPECT_EQ(s.previous_receipt_ms, 11000.0);
    EXPECT_EQ(s.current_receipt_ms, 12000.0);
    EXPECT_EQ(s.action.target_id, 42u);
    EXPECT_EQ(s.action.action_state, 2);
    EXPECT_EQ(s.action.flags, 7);
    // The event lasts six seconds from the receipt of its state: 12000 + 6000 = 18000.
    EXPECT_EQ(s.action.deadline_ms, 18000.0);
    // Set by hand, so that an event recorded anew would show: it would clear this mark and move
    // the deadline to 19000.
    s.action.sound_played = true;

    Bytes same_target = state(7, 4);
    same_target[29] = 4;
    monster_messages_put(same_target, 37, 42u);
    now = 13000;
    ASSERT_TRUE(monsters.apply_monster_state(same_target, 0));
    EXPECT_EQ(s.action.action_state, 2) << "the same target records no new event";
    EXPECT_EQ(s.action.deadline_ms, 18000.0);
    EXPECT_TRUE(s.action.sound_played);

    ASSERT_TRUE(monsters.apply_monster_state(state(7, 5, 1, 2), 1));  // gone
    EXPECT_TRUE(s.despawn_pending);
    // Stands for an actor that has already been removed. The returning monster then has no actor
    // left to keep, so it must ask for a new one.
    s.actor_handle = 0;
    ASSERT_TRUE(monsters.apply_monster_state(state(7, 6), 1));  // back
    EXPECT_FALSE(s.despawn_pending);
    EXPECT_FALSE(s.despawn_requested);
    EXPECT_TRUE(s.needs_spawn);
    EXPECT_EQ(monsters.accepted_states, 6u);
}

TEST_F(MonsterMessages, StateLifecycle) {
    // Neither of these two refusals may create an entry or use up the sequence number: the same
    // key with sequence 1 is still taken right after them.
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 1, 1, 2), 1));  // not present: nothing created
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 1), 0));  // unreliable channel
    ASSERT_TRUE(monsters.apply_monster_state(state(5, 1), 1));
    ServerMonsterState& s = monsters.states.at(5);
    EXPECT_TRUE(s.needs_spawn);
    EXPECT_EQ(s.kind(), 1);

    Bytes attack = state(5, 2);
    attack[29] = 3;
    monster_messages_put(attack, 37, 42u);
    now = 20000;
    ASSERT_TRUE(monsters.apply_monster_state(attack, 0));
    EXPECT_EQ(s.action.target_id, 42u);
    // 20000 + 6000. The first state came at 10000, which is now the previous receipt time.
    EXPECT_EQ(s.action.deadline_ms, 26000.0);
    EXPECT_EQ(s.previous_receipt_ms, 10000.0);

    EXPECT_FALSE(monsters.apply_monster_state(state(5, 1), 1));  // older
    // The sequence is newer, but a key keeps the kind it was created with. This refusal has a log
    // line of its own, which is counted below.
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 3, 2), 1));  // kind changes
    now += 2000;
    EXPECT_EQ(count(u"monster identity mutation rejected"), 1);

    ASSERT_TRUE(monsters.apply_monster_nameplate(nameplate(5, 1, "Scavenger")));
    // A repeated sequence number may still change whether the monster is present, but only on the
    // reliable channel. On channel 0 the message is refused and must leave the despawn flags
    // alone.
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 2, 1, 2), 0));  // same sequence, presence flips, channel 0
    EXPECT_FALSE(s.despawn_pending);
    ASSERT_TRUE(monsters.apply_monster_state(state(5, 2, 1, 2), 1));
    EXPECT_TRUE(s.despawn_pending);
    EXPECT_TRUE(s.despawn_requested);
    EXPECT_FALSE(s.needs_spawn);
    // The nameplate goes together with the monster, so a name stored under this key cannot outlive
    // it.
    EXPECT_EQ(monsters.nameplates.count(5), 0u);
    // The three are the first state, the attack and the removal, which was taken with sequence 2 a
    // second time.
    EXPECT_EQ(monsters.accepted_states, 3u);
}

// A Welcome forgets the nameplates and has each proxy updated again, the order of the states kept;
// after the end of a session the next state is taken even when the new session numbers it lower.
TEST_F(MonsterMessages, ANewSessionRefreshesAndAnEndedOneTakesTheNextStateAfresh) {
    ASSERT_TRUE(monsters.apply_monster_state(state(5, 40), 1));
    ASSERT_TRUE(monsters.apply_monster_state(state(6, 40), 1));
    ASSERT_TRUE(monsters.apply_monster_nameplate(nameplate(5, 1, "Scavenger")));
    // Marks each proxy as up to date by hand, so that the check after the refresh sees the mark
    // being taken away.
    for (auto& [key, s] : monsters.states) s.settled = true;

    monsters.refresh_for_new_session();
    EXPECT_TRUE(monsters.nameplates.empty());
    for (const auto& [key, s] : monsters.states) EXPECT_FALSE(s.settled) << key;
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 2), 1)) << "a Welcome alone keeps the order of the states";

    ASSERT_TRUE(monsters.apply_monster_nameplate(nameplate(5, 2, "Scavenger")));
    for (auto& [key, s] : monsters.states) s.settled = true;
    // Does what the refresh does and also lets the next state of each monster in whatever its
    // sequence number. Key 5 goes from 40 to 2, and after that 1 is older again and refused.
    monsters.mark_states_pending();
    EXPECT_TRUE(monsters.nameplates.empty());
    for (const auto& [key, s] : monsters.states) EXPECT_FALSE(s.settled) << key;
    ASSERT_TRUE(monsters.apply_monster_state(state(5, 2), 1)) << "the new session's first state";
    EXPECT_EQ(monsters.states.at(5).sequence(), 2u);
    EXPECT_FALSE(monsters.apply_monster_state(state(5, 1), 1)) << "then the order holds again";
    // The refused state does not use up the exemption: key 6 still takes sequence 3 on the next
    // line, although it stood at 40.
    EXPECT_FALSE(monsters.apply_monster_state(state(6, 3, 2), 1)) << "a waiting state still keeps its kind";
    EXPECT_TRUE(monsters.apply_monster_state(state(6, 3), 0));
}

TEST_F(MonsterMessages, StateMapIsCapped) {
    for (std::uint64_t key = 1; key <= ServerMonsters::kMaxMonsters; ++key) ASSERT_TRUE(monsters.apply_monster_state(state(key, 1), 1));
    // A flood of new keys beyond the cap: refused, one line a second with the count of the rest.
    for (std::uint64_t key = 100000; key < 100500; ++key) EXPECT_FALSE(monsters.apply_monster_state(state(key, 1), 1));
    EXPECT_EQ(monsters.states.size(), ServerMonsters::kMaxMonsters);
    EXPECT_EQ(count(u"server monster refused: cap of 256 monsters reached"), 1);
    now += 1500;
    EXPECT_FALSE(monsters.apply_monster_state(state(999999, 1), 1));
    EXPECT_EQ(count(u"server monster refused: cap of 256 monsters reached (499 similar lines left out)"), 1);
    EXPECT_TRUE(monsters.apply_monster_state(state(1, 2), 1));  // known monsters go on
    // A flood that stops: its last second is reported once that second has passed.
    for (std::uint64_t key = 200000; key < 200100; ++key) EXPECT_FALSE(monsters.apply_monster_state(state(key, 1), 1));
    monsters.flush_logs();
    EXPECT_EQ(log.size(), 2u) << "nothing within the second";
    now += 1000;
    monsters.flush_logs();
    EXPECT_EQ(count(u"server monster refused: cap of 256 monsters reached (99 similar lines left out)"), 1);
    // Nothing is held back any more, so a further flush must not write a line.
    monsters.flush_logs();
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(MonsterMessages, Nameplates) {
    ASSERT_TRUE(monsters.apply_monster_nameplate(nameplate(9, 2, "Gr\xc3\xbcn")));
    EXPECT_EQ(monsters.nameplates.at(9).name, u"Gr\u00fcn");
    EXPECT_EQ(count(u"authoritative monster nameplate state received"), 1);
    EXPECT_FALSE(monsters.apply_monster_nameplate(nameplate(9, 1, "Old")));  // older: ignored, not refused
    // An older message or an exact repeat returns false, because nothing changed, but is not
    // counted as refused. The same sequence with another name is a contradiction and is counted.
    EXPECT_FALSE(monsters.apply_monster_nameplate(nameplate(9, 2, "Gr\xc3\xbcn")));  // identical repeat
    EXPECT_EQ(monsters.rejected_nameplates, 0u);
    EXPECT_FALSE(monsters.apply_monster_nameplate(nameplate(9, 2, "Other")));  // same sequence, other content
    EXPECT_EQ(monsters.rejected_nameplates, 1u);
    // An empty name is valid and is stored. The receipt line is not written again for this key.
    ASSERT_TRUE(monsters.apply_monster_nameplate(nameplate(9, 3, "")));
    EXPECT_EQ(count(u"authoritative monster nameplate state received"), 1);
    EXPECT_EQ(monsters.received_nameplates, 2u);
    // A stored name has the monster's proxy updated at its next pass.
    ASSERT_TRUE(monsters.apply_monster_state(state(9, 1), 1));
    // The monster's state has not changed, so only the cleared mark makes the next pass pick up
    // the new name.
    monsters.states.at(9).settled = true;
    ASSERT_TRUE(monsters.apply_monster_nameplate(nameplate(9, 4, "Wolf")));
    EXPECT_FALSE(monsters.states.at(9).settled);
    EXPECT_EQ(monsters.nameplates.at(9).name, u"Wolf");

    Bytes after_nul = nameplate(10, 1, "Wolf");
    // `Wolf` takes bytes 25 to 28 and byte 29 ends it. The `x` at 31 is behind the end, and
    // anything but zeros there has the message refused.
    after_nul[25 + 6] = 'x';
    Bytes last = nameplate(10, 1, "Wolf");
    last[121] = 1;
    Bytes mode = nameplate(10, 1, "Wolf");
    monster_messages_put(mode, 19, std::uint16_t{4});
    Bytes unterminated = nameplate(10, 1, std::string(96, 'a'));
    // These two bytes are an overlong encoding of the zero character, which UTF-8 does not allow.
    Bytes bad_utf8 = nameplate(10, 1, "\xc0\x80");
    // Ten messages, with one of them repeated to reach the count: together with the refusal above
    // they make 11. Written are numbers 1, 2, 3, 4 and 8, which are five lines.
    for (const Bytes& m : {after_nul, last, mode, unterminated, bad_utf8, nameplate(0, 1, "x"), nameplate(10, 0, "x"), after_nul,
                           after_nul, after_nul})
        EXPECT_FALSE(monsters.apply_monster_nameplate(m));
    // Refusals 1..4 and 8 are logged (the first was above), 5..7 and 9..11 are not.
    EXPECT_EQ(monsters.rejected_nameplates, 11u);
    EXPECT_EQ(count(u"authoritative monster nameplate state rejected"), 5);

    // The name passes the label gate.
    for (const char* name : {"Wolf\xe2\x80\xae", "Wo\xe2\x80\x8blf", "<b>Wolf", "Wolf\x7f"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(monsters.apply_monster_nameplate(nameplate(11, 1, name)));
    }
    EXPECT_EQ(monsters.nameplates.count(11), 0u);

    // The loop ends by the size of the map, so each message must really add a name. The ASSERT
    // also stops the test if one is refused, where the size would no longer grow and the loop
    // would not end.
    for (std::uint64_t key = 100; monsters.nameplates.size() < ServerMonsters::kMaxNameplates; ++key)
        ASSERT_TRUE(monsters.apply_monster_nameplate(nameplate(key, 1, "m")));
    EXPECT_FALSE(monsters.apply_monster_nameplate(nameplate(99999, 1, "m")));
}

TEST(MonsterKinds, AssetColumns) {
    const MonsterKind* scavenger = find_monster_kind(1);
    ASSERT_NE(scavenger, nullptr);
    EXPECT_EQ(scavenger->key, "scavenger");
    EXPECT_EQ(monster_mesh_path(*scavenger),
              u"/Game/Assets/Characters/Creatures/Scavenger/SK_Scavenger_Adult.SK_Scavenger_Adult");
    EXPECT_EQ(monster_anim_class_path(*scavenger),
              u"/Game/AnimLibrary/Creatures/Scavenger/Adult/Scavenger_Adult_AnimBP.Scavenger_Adult_AnimBP_C");
    // Kinds are numbered from 1 to 35. Both neighbours of that range give null, so a caller has to
    // check the result before using it.
    EXPECT_EQ(find_monster_kind(0), nullptr);
    EXPECT_EQ(find_monster_kind(36), nullptr);

    // The meatbug neither attacks nor reacts to hits; the rat only idles and runs, silently.
    const MonsterKind& meatbug = *find_monster_kind(5);
    EXPECT_TRUE(monster_animation_path(meatbug, MonsterAnimation::Attack).empty());
    EXPECT_TRUE(monster_animation_path(meatbug, MonsterAnimation::Hit).empty());
    EXPECT_FALSE(monster_animation_path(meatbug, MonsterAnimation::Death).empty());
    EXPECT_TRUE(monster_sound_event_path(meatbug, MonsterSound::Attack).empty());
    EXPECT_FALSE(monster_sound_event_path(meatbug, MonsterSound::Death).empty());
    const MonsterKind& rat = *find_monster_kind(25);
    EXPECT_EQ(rat.key, "rat");
    for (auto a : {MonsterAnimation::Attack, MonsterAnimation::Hit, MonsterAnimation::Death})
        EXPECT_TRUE(monster_animation_path(rat, a).empty());
    for (auto s : {MonsterSound::Attack, MonsterSound::Hit, MonsterSound::Death})
        EXPECT_TRUE(monster_sound_event_path(rat, s).empty());

    // Every kind 1..35 exists and every asset it names is a safe game path.
    for (std::uint16_t id = 1; id <= 35; ++id) {
        const MonsterKind* kind = find_monster_kind(id);
        ASSERT_NE(kind, nullptr) << id;
        std::vector<std::u16string> paths{monster_mesh_path(*kind), monster_anim_class_path(*kind)};
        // Only idle and run are asked of every kind, since the others may be empty, as for the two
        // kinds above.
        for (auto a : {MonsterAnimation::Idle, MonsterAnimation::Run}) paths.push_back(monster_animation_path(*kind, a));
        for (const auto& path : paths) EXPECT_TRUE(is_safe_game_asset_path(path)) << id;
    }
}

}  // namespace
