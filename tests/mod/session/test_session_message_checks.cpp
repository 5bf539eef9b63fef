// The body checks of the session messages as the receive pump applies them: a field one step
// past its limit refuses the whole message, and the Welcome and joins set the session's counters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mod/session/server_session.hpp"
#include "protocol/resource_event.hpp"
#include "protocol/session_checks.hpp"
#include "session_test_support.hpp"

using namespace VekMP;
using vektest::RecordingServices;

namespace {

// Reports a voice engine and a start that succeeds, so whether a ticket starts voice is decided by
// the session's own checks. starts counts the tickets that got through, and applied_voice keeps
// the ids in the order their states were applied.
struct VoiceServices : RecordingServices {
    int starts = 0;
    std::vector<std::int32_t> applied_voice;
    bool has_voice_engine() override { return true; }
    bool start_voice_session(const std::string&, const VoiceSessionTicketPacket&) override {
        ++starts;
        return true;
    }
    void apply_voice_peer_state(const VoicePeerStatePacket& m) override {
        const std::int32_t id = m.player_id;
        applied_voice.push_back(id);
    }
};

// A session welcomed as player 1.
struct Welcomed {
    VoiceServices services;
    ServerSession session{services};

    // Sets the transport and the proof flag directly, so no connection is needed, then sends the
    // Welcome through the ordinary dispatch. What a Welcome resets or starts has therefore already
    // happened when a test begins, and id 1 is the local player from here on.
    Welcomed() {
        session.transport = "enet";
        session.server_id = vektest::kServerId;
        session.device_proof_sent = true;
        auto w = make_message<WelcomePacket>();
        w.player_id = 1;
        feed(w);
    }
    template <typename T>
    void feed(const T& message) {
        session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&message), sizeof message, 1, nullptr);
    }
    void join(std::int32_t id) {
        auto j = make_message<PlayerJoinedPacket>();
        j.player_id = id;
        feed(j);
    }
};

template <typename T>
using Spoil = std::pair<const char*, std::function<void(T&)>>;

// The fields set here hold the highest values the check takes, so each spoiler only has to go 1
// higher to cross its limit. Minutes run from 0 to 1439, which is 24 * 60 values, and the progress
// from 0 to 999.
WorldEnvironmentPacket environment_at_its_limits() {
    auto env = make_message<WorldEnvironmentPacket>();
    env.day = 1000000;
    env.minuteOfDay = 1439;
    env.minuteDurationMs = 3600000;
    env.transitionMs = 300000;
    env.weather = 4;
    env.minuteProgressPermille = 999;
    return env;
}

VoicePeerStatePacket voice_state_at_its_limits(std::int32_t id) {
    auto v = make_message<VoicePeerStatePacket>();
    v.player_id = id;
    v.voice_mode = 3;
    v.second_mode = 3;
    v.flags = 0x0F;
    v.hearing_range = 50000.0f;
    v.gain = 2.0f;
    return v;
}

}  // namespace

TEST(SessionMessageChecks, EnvironmentFieldPastItsLimitRefusesTheMessage) {
    const std::vector<Spoil<WorldEnvironmentPacket>> cases = {
        {"day", [](auto& p) { p.day = 1000001; }},
        {"minuteOfDay", [](auto& p) { p.minuteOfDay = 1440; }},
        {"minuteDurationMs", [](auto& p) { p.minuteDurationMs = 3600001; }},
        {"transitionMs", [](auto& p) { p.transitionMs = 300001; }},
        {"weather", [](auto& p) { p.weather = 5; }},
        {"minuteProgressPermille", [](auto& p) { p.minuteProgressPermille = 1000; }},
    };
    for (const auto& [field, spoil] : cases) {
        Welcomed w;
        auto env = environment_at_its_limits();
        spoil(env);
        w.feed(env);
        EXPECT_EQ(w.session.world_environment.stage, "packet-rejected") << field;
        EXPECT_FALSE(w.session.world_environment.received) << field;
        EXPECT_FALSE(w.session.world_environment.pending) << field;
        EXPECT_TRUE(w.services.logged("invalid server world environment packet rejected")) << field;
    }
}

TEST(SessionMessageChecks, VoicePeerStatePastItsLimitsIsNeitherStoredNorApplied) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN needs cases of its own: it is neither below 0 nor above the limit, so a check written as
    // those two comparisons would let it pass, while infinity is caught by the upper bound. Flags
    // 0x1F adds bit 4 to the four bits allowed.
    const std::vector<Spoil<VoicePeerStatePacket>> cases = {
        {"player 0", [](auto& p) { p.player_id = 0; }},
        {"voice mode 4", [](auto& p) { p.voice_mode = 4; }},
        {"second mode 4", [](auto& p) { p.second_mode = 4; }},
        {"flag bit 4", [](auto& p) { p.flags = 0x1F; }},
        {"range below 0", [](auto& p) { p.hearing_range = -1.0f; }},
        {"range above 50000", [](auto& p) { p.hearing_range = 50000.5f; }},
        {"range infinite", [inf](auto& p) { p.hearing_range = inf; }},
        {"range NaN", [nan](auto& p) { p.hearing_range = nan; }},
        {"gain below 0", [](auto& p) { p.gain = -0.01f; }},
        {"gain above 2", [](auto& p) { p.gain = 2.01f; }},
        {"gain NaN", [nan](auto& p) { p.gain = nan; }},
    };
    for (const auto& [what, spoil] : cases) {
        Welcomed w;
        w.join(2);
        auto v = voice_state_at_its_limits(2);
        spoil(v);
        w.feed(v);
        EXPECT_EQ(w.session.voice_peer_states.count(2), 0u) << what;
        EXPECT_TRUE(w.services.applied_voice.empty()) << what;
        // The same fault in the local player's state leaves the switches as they were.
        auto local = voice_state_at_its_limits(1);
        spoil(local);
        w.feed(local);
        EXPECT_TRUE(w.session.voice_allowed) << what;
        EXPECT_TRUE(w.session.voice_push_to_talk) << what;
        EXPECT_FALSE(w.session.voice_muted) << what;
    }
    Welcomed w;
    w.join(2);
    w.feed(voice_state_at_its_limits(2));
    EXPECT_EQ(w.session.voice_peer_states.count(2), 1u) << "every field at its limit is taken";
    EXPECT_EQ(w.services.applied_voice, (std::vector<std::int32_t>{2}));
}

TEST(SessionMessageChecks, LocalVoiceSwitchesComeFromTheirOwnBits) {
    struct Case {
        std::uint16_t flags;
        bool allowed, muted, push_to_talk;
    };
    // Bits 0x1, 0x4 and 0x8 stand for allowed, muted and push to talk, and 0x2 for none of them;
    // 0xD = 1 + 4 + 8 turns all three on. The single-bit cases also test clearing: allowed and
    // push to talk are true beforehand, so 0x4 must set muted and put both others to false.
    for (const Case& c : {Case{0x1, true, false, false}, Case{0x4, false, true, false}, Case{0x8, false, false, true},
                          Case{0x2, false, false, false}, Case{0xD, true, true, true}}) {
        Welcomed w;
        auto v = voice_state_at_its_limits(1);
        v.flags = c.flags;
        w.feed(v);
        EXPECT_EQ(w.session.voice_allowed, c.allowed) << c.flags;
        EXPECT_EQ(w.session.voice_muted, c.muted) << c.flags;
        EXPECT_EQ(w.session.voice_push_to_talk, c.push_to_talk) << c.flags;
        EXPECT_TRUE(w.session.voice_peer_states.empty()) << "the local state is no speaker";
    }
}

TEST(SessionMessageChecks, VoiceTicketStartsOnlyForTheLocalPlayerWithPortAndEnabledBit) {
    auto valid = [] {
        auto t = make_message<VoiceSessionTicketPacket>();
        t.player_id = 1;
        t.voice_port = 4000;
        t.flags = 1;
        return t;
    };
    // Flags 2 is not zero but leaves bit 0 clear, so a check for any flag at all would start voice
    // where it must not.
    const std::vector<Spoil<VoiceSessionTicketPacket>> cases = {
        {"another player", [](auto& t) { t.player_id = 2; }},
        {"port 0", [](auto& t) { t.voice_port = 0; }},
        {"voice not enabled", [](auto& t) { t.flags = 2; }},
    };
    for (const auto& [what, spoil] : cases) {
        Welcomed w;
        auto t = valid();
        spoil(t);
        w.feed(t);
        EXPECT_EQ(w.services.starts, 0) << what;
        EXPECT_TRUE(w.services.logged("voice session ticket rejected or start failed")) << what;
    }
    // A started session gets the speaker states stored before it.
    Welcomed w;
    w.join(2);
    w.feed(voice_state_at_its_limits(2));
    // The state was already applied once when it arrived. Emptying the record here means that the
    // single 2 found after the ticket can only come from the session handing its stored states to
    // the voice engine again.
    w.services.applied_voice.clear();
    w.feed(valid());
    EXPECT_EQ(w.services.starts, 1);
    EXPECT_TRUE(w.services.logged("voice session started"));
    EXPECT_EQ(w.services.applied_voice, (std::vector<std::int32_t>{2}));
}

TEST(SessionMessageChecks, LocalAppearancePastItsLimitsIsIgnored) {
    // The valid skin sits at the top of its range, index 32, with sequence 5 against the 4 each
    // session is given. A sequence has to be strictly newer, so sending 4 again is refused.
    auto skin = [] {
        auto s = make_message<SkinPacket>();
        s.player_id = 1;
        s.sequence = 5;
        s.skin_index = 32;
        s.kind = 1;
        return s;
    };
    const std::vector<Spoil<SkinPacket>> skin_cases = {
        {"index 33", [](auto& s) { s.skin_index = 33; }},
        {"flags 1", [](auto& s) { s.flags = 1; }},
        {"kind 2", [](auto& s) { s.kind = 2; }},
        {"sequence not newer", [](auto& s) { s.sequence = 4; }},
    };
    for (const auto& [what, spoil] : skin_cases) {
        Welcomed w;
        w.session.local_skin_sequence = 4;
        auto s = skin();
        spoil(s);
        w.feed(s);
        EXPECT_FALSE(w.session.local_skin_known) << what;
        EXPECT_EQ(w.session.local_skin_sequence, 4u) << what;
        EXPECT_EQ(w.session.local_identity_revision, 0u) << what;
    }
    {
        Welcomed w;
        w.session.local_skin_sequence = 4;
        w.feed(skin());
        EXPECT_TRUE(w.session.local_skin_known);
        EXPECT_EQ(w.session.local_skin_index, 32);
    }

    auto body = [] {
        auto b = make_message<BodyHeadPacket>();
        b.player_id = 1;
        b.sequence = 5;
        b.body_index = 154;
        b.head_index = 76;
        b.kind = 5;
        return b;
    };
    // Body and head have separate limits, 154 and 76, and each is crossed alone. The stored
    // sequence must stay 4 after a refusal: had it moved to 5, a correct message with sequence 5
    // would then count as old.
    const std::vector<Spoil<BodyHeadPacket>> body_cases = {
        {"body 155", [](auto& b) { b.body_index = 155; }},
        {"head 77", [](auto& b) { b.head_index = 77; }},
        {"flags 1", [](auto& b) { b.flags = 1; }},
        {"kind 4", [](auto& b) { b.kind = 4; }},
        {"sequence not newer", [](auto& b) { b.sequence = 4; }},
    };
    for (const auto& [what, spoil] : body_cases) {
        Welcomed w;
        w.session.local_body_head_sequence = 4;
        auto b = body();
        spoil(b);
        w.feed(b);
        EXPECT_FALSE(w.session.local_body_head_known) << what;
        EXPECT_EQ(w.session.local_body_head_sequence, 4u) << what;
        EXPECT_EQ(w.session.local_identity_revision, 0u) << what;
    }
    Welcomed w;
    w.session.local_body_head_sequence = 4;
    w.feed(body());
    EXPECT_TRUE(w.session.local_body_head_known);
}

TEST(SessionMessageChecks, WelcomeAndFirstJoinsSetTheSessionCounters) {
    Welcomed w;
    w.session.state_request_counter = 17;
    w.session.reliable_snapshots_remaining = 0;
    auto again = make_message<WelcomePacket>();
    again.player_id = 1;
    w.feed(again);
    EXPECT_EQ(w.session.state_request_counter, 0u) << "the tick counter starts again at every Welcome";
    EXPECT_EQ(w.session.reliable_snapshots_remaining, 3);

    // A newcomer gets the next three snapshots reliably; a join of a player already known does not.
    w.session.reliable_snapshots_remaining = 0;
    w.join(2);
    EXPECT_EQ(w.session.reliable_snapshots_remaining, 3);
    // The start values tell the rule apart from simpler ones. A new id raises the counter to at
    // least 3, so 0 becomes 3 and 5 stays 5. A known id leaves it alone, and starting from 1 shows
    // that, since a raise would give 3.
    w.session.reliable_snapshots_remaining = 1;
    w.join(2);
    EXPECT_EQ(w.session.reliable_snapshots_remaining, 1);
    w.session.reliable_snapshots_remaining = 5;
    w.join(3);
    EXPECT_EQ(w.session.reliable_snapshots_remaining, 5) << "never lowered";
}

namespace {

// Puts a real header over the start of a zeroed buffer, with type and size chosen freely, so that
// messages of wrong sizes can be built, which the packet structs cannot express. size must be at
// least that of the header, or the copy would run past the buffer.
std::vector<std::uint8_t> message_of(std::uint8_t type, std::size_t size) {
    std::vector<std::uint8_t> m(size, 0);
    const PacketHeader h = make_header(static_cast<MessageType>(type));
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

}  // namespace

TEST(SessionMessageChecks, BeforeTheWelcomeOnlyTheThreeTypesAtTheirExactSizesPass) {
    struct Case {
        std::uint8_t type;
        std::size_t size;
        bool violation;
    };
    // Types 2, 37 and 58 pass at 31, 169 and 84 bytes, and a size one byte off is a violation.
    // Types 3 and 32 are refused for their type: 28 bytes is the very size at which 32 is taken
    // after the Welcome.
    for (const Case& c : {Case{2, 31, false}, Case{37, 169, false}, Case{58, 84, false}, Case{2, 30, true},
                          Case{2, 32, true}, Case{37, 168, true}, Case{58, 83, true}, Case{58, 85, true},
                          Case{3, 67, true}, Case{32, 28, true}}) {
        RecordingServices services;
        ServerSession session{services};
        session.transport = "enet";
        session.server_id = vektest::kServerId;
        const auto m = message_of(c.type, c.size);
        session.dispatch_received_message(m.data(), m.size(), 1, nullptr);
        // Only the gate's own line is checked. The bodies are all zero, so a message that passes
        // the gate may still be refused for its content, as the next test shows for type 2 with
        // player id 0.
        EXPECT_EQ(services.logged("pre-Welcome packet rejected; disconnecting"), c.violation)
            << int(c.type) << " of " << c.size << " bytes";
    }
}

TEST(SessionMessageChecks, WelcomeOfPlayerZeroIsRefused) {
    RecordingServices services;
    ServerSession session{services};
    session.transport = "enet";
    session.device_proof_sent = true;
    const auto w = message_of(2, 31);  // player id 0
    session.dispatch_received_message(w.data(), w.size(), 1, nullptr);
    EXPECT_TRUE(services.logged("invalid welcome rejected; disconnecting"));
    EXPECT_EQ(session.player_id, 0u);
    EXPECT_EQ(services.welcomes, 0);
}

TEST(SessionMessageChecks, AfterTheWelcomeAnotherSizeIsDroppedSilently) {
    // 29 is one byte above the exact 28 and 60 is far above it. Id and name are filled in as in
    // the valid message below, so the size is the only difference. Unlike before the Welcome, it
    // counts no protocol violation.
    for (std::size_t size : {std::size_t{29}, std::size_t{60}}) {
        Welcomed w;
        w.join(3);
        auto m = message_of(32, size);
        const std::int32_t id = 3;
        std::memcpy(m.data() + 7, &id, 4);
        std::memcpy(m.data() + 11, "Bob", 3);
        w.session.dispatch_received_message(m.data(), m.size(), 1, nullptr);
        EXPECT_EQ(w.session.player_names.count(3), 0u) << size;
        EXPECT_EQ(w.session.protocol_violations, 0u) << size;
    }
    // The exact size is taken.
    Welcomed w;
    w.join(3);
    auto m = message_of(32, 28);
    const std::int32_t id = 3;
    std::memcpy(m.data() + 7, &id, 4);
    std::memcpy(m.data() + 11, "Bob", 3);
    w.session.dispatch_received_message(m.data(), m.size(), 1, nullptr);
    EXPECT_EQ(w.session.player_names.count(3), 1u);
}

TEST(SessionMessageChecks, AnotherMagicOrVersionIsDroppedWithoutALineBeforeAndAfterTheWelcome) {
    // The low version byte is tried with 37 and with 39, so the version has to match and not
    // merely reach a minimum. The high byte case would slip past a check that read byte 4 alone.
    const std::vector<Spoil<std::vector<std::uint8_t>>> cases = {
        {"magic", [](auto& m) { m[3] = 'X'; }},
        {"version 37", [](auto& m) { m[4] = 37; }},
        {"version 39", [](auto& m) { m[4] = 39; }},
        {"version high byte", [](auto& m) { m[5] = 1; }},
    };
    for (const auto& [what, spoil] : cases) {
        RecordingServices services;
        ServerSession session{services};
        session.transport = "enet";
        // With a correct header, type 3 before the Welcome is a violation, as the size table above
        // shows. Here nothing is counted or logged, so magic and version have to be checked ahead
        // of the type gate.
        auto snapshot = message_of(3, 67);
        spoil(snapshot);
        session.dispatch_received_message(snapshot.data(), snapshot.size(), 1, nullptr);
        EXPECT_EQ(session.protocol_violations, 0u) << what;
        EXPECT_TRUE(services.logs.empty()) << what;

        Welcomed w;
        w.join(3);
        auto name = message_of(32, 28);
        const std::int32_t id = 3;
        std::memcpy(name.data() + 7, &id, 4);
        std::memcpy(name.data() + 11, "Bob", 3);
        spoil(name);
        w.session.dispatch_received_message(name.data(), name.size(), 1, nullptr);
        EXPECT_EQ(w.session.player_names.count(3), 0u) << what;
    }
}

// What the Welcome, a join and a leave hand to the other subsystems and which session state they
// start afresh.
TEST(SessionMessageChecks, WelcomeJoinAndLeaveReachTheirSubsystems) {
    struct Services : VoiceServices {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> mechanism_sessions;
        int voice_stops = 0;
        std::vector<std::uint32_t> retired;
        bool has_world_policy() override { return true; }
        void begin_mechanism_session(std::uint64_t epoch, std::uint32_t id) override {
            mechanism_sessions.emplace_back(epoch, id);
        }
        void stop_voice_session() override { ++voice_stops; }
        void retire_player_customization(std::uint32_t id) override { retired.push_back(id); }
    };
    Services services;
    ServerSession session{services};
    session.transport = "enet";
    session.device_proof_sent = true;
    auto feed = [&](const auto& m) {
        session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&m), sizeof m, 1, nullptr);
    };
    // These fields are given values that the Welcome has to overwrite, so each check below sees a
    // real write. Most go down to 0 or false, while warmup_state_requests goes up from 0 to 4.
    session.presentation_retry_pending = true;
    session.presentation_retry_count = 3;
    session.presentation_retry_due_ms = 9000;
    session.last_state_request_ms = 500;
    session.warmup_state_requests = 0;
    auto welcome = make_message<WelcomePacket>();
    welcome.player_id = 1;
    welcome.session_epoch = 77;
    feed(welcome);
    EXPECT_EQ(services.mechanism_sessions, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{77, 1}}));
    EXPECT_EQ(services.voice_stops, 1) << "a new ticket is awaited";
    EXPECT_FALSE(session.presentation_retry_pending);
    EXPECT_EQ(session.presentation_retry_count, 0u);
    EXPECT_EQ(session.presentation_retry_due_ms, 0u);
    EXPECT_EQ(session.last_state_request_ms, 0u) << "a state request goes out on the next pass";
    EXPECT_EQ(session.warmup_state_requests, 4);

    // A speaker's state heard before its join is applied on the join.
    auto voice = voice_state_at_its_limits(3);
    feed(voice);
    // Clearing here leaves out anything the early message caused itself, so the 3 seen after the
    // join is the stored state being applied. The request time is set to 500 again because the
    // Welcome took it to 0 and the join has to do the same.
    services.applied_voice.clear();
    session.last_state_request_ms = 500;
    auto join = make_message<PlayerJoinedPacket>();
    join.player_id = 3;
    feed(join);
    EXPECT_EQ(services.applied_voice, (std::vector<std::int32_t>{3}));
    EXPECT_EQ(services.identity_marks, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(session.last_state_request_ms, 0u);

    auto leave = make_message<PlayerLeftPacket>();
    leave.player_id = 3;
    feed(leave);
    EXPECT_EQ(services.retired, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(session.voice_peer_states.count(3), 1u) << "a player's voice state stays for a rejoin";

    // An entity's voice state goes with its leave.
    feed(voice_state_at_its_limits(-5));
    // Entity ids are negative and the map is keyed by their unsigned form, so -5 is found under
    // 4294967291. ASSERT is used because the last check, that the entry is gone, would also hold
    // if it had never been stored.
    ASSERT_EQ(session.voice_peer_states.count(static_cast<std::uint32_t>(-5)), 1u);
    leave.player_id = -5;
    feed(leave);
    EXPECT_EQ(session.voice_peer_states.count(static_cast<std::uint32_t>(-5)), 0u);
}

TEST(SessionMessageChecks, JoinsOfTheLocalIdOrZeroAndReasonsOutside3To6ChangeNothing) {
    Welcomed w;
    w.join(0);
    w.join(1);
    EXPECT_TRUE(w.session.player_lifecycle.empty());
    EXPECT_TRUE(w.session.registry.list_remote_player_ids().empty());

    // An entity's label needs flags below 8, nothing more.
    auto label = make_message<PlayerLabelPacket>();
    label.player_id = -5;
    label.flags = 8;
    w.feed(label);
    EXPECT_EQ(w.session.player_labels.count(static_cast<std::uint32_t>(-5)), 0u);
    label.flags = 7;
    w.feed(label);
    EXPECT_EQ(w.session.player_labels.count(static_cast<std::uint32_t>(-5)), 1u);

    // 2 and 7 are the neighbours of the accepted range, 0 and 255 the ends of the byte. One
    // session takes them all, so the count of close requests after the loop covers every code
    // tried.
    for (std::uint8_t code : {0, 1, 2, 7, 255}) {
        auto reason = make_message<DisconnectReasonPacket>();
        reason.reason_code = code;
        w.feed(reason);
        EXPECT_FALSE(w.session.terminal_disconnect) << int(code);
    }
    EXPECT_EQ(w.services.close_requests, 0);
}

TEST(SessionMessageChecks, PlayerLabelFlagsOf8AreInvalid) {
    Welcomed w;
    w.join(3);
    auto label = make_message<PlayerLabelPacket>();
    label.player_id = 3;
    label.sequence = 1;
    label.flags = 8;  // bit 1 clear, empty text: only the flag bound refuses it
    w.feed(label);
    EXPECT_EQ(w.session.player_labels.count(3), 0u);
    EXPECT_FALSE(w.session.player_lifecycle[3].label_known);
    // The sequence goes on to 2 so that the second label cannot be turned away as old, whatever
    // the first one left behind. Flags 5 keeps bit 1 clear just as 8 did, so the flag bound is
    // what separates the two.
    label.sequence = 2;
    label.flags = 5;
    w.feed(label);
    EXPECT_EQ(w.session.player_labels.count(3), 1u);
}

TEST(SessionMessageChecks, WindowCloseRequestsAreSpacedBy250Ms) {
    Welcomed w;
    w.services.fixed_tick = 10000;
    auto reason = make_message<DisconnectReasonPacket>();
    reason.reason_code = 4;
    w.feed(reason);
    ASSERT_TRUE(w.session.terminal_disconnect);
    EXPECT_EQ(w.services.close_requests, 1);
    // Each pair is a tick and the number of requests made by then. The first goes out with the
    // reason at 10000. 10249 is 249 ms later and adds nothing; 10250 is exactly 250 and adds the
    // second. The next wait runs from there, so 10499 is too early and 10500 brings the third.
    const std::pair<std::uint64_t, int> steps[] = {{10100, 1}, {10249, 1}, {10250, 2}, {10260, 2}, {10499, 2}, {10500, 3}};
    for (const auto& [tick, requests] : steps) {
        w.services.fixed_tick = tick;
        w.session.pump_enet_session();
        EXPECT_EQ(w.services.close_requests, requests) << tick;
    }
}

// A server's script event goes to the world state and, but for the mount resource, to the client
// pipe; an event without the server flag goes nowhere.
TEST(SessionMessageChecks, ServerScriptEventsReachTheWorldStateAndThePipe) {
    struct Services : VoiceServices {
        std::vector<std::string> handled, piped;
        bool has_pipe_bridge() override { return true; }
        // The pipe receives encoded bytes, not the decoded event, so the record decodes them
        // again. Bytes that do not decode are left out, and the comparison at the end then fails
        // for the missing name.
        void queue_client_pipe_message(const std::uint8_t* data, std::size_t size) override {
            Net::ResourceEventMessage m;
            if (Net::decode_resource_event_message(data, size, m)) piped.push_back(m.resource);
        }
        void handle_server_script_event(const Net::ResourceEventMessage& m) override { handled.push_back(m.resource); }
    };
    Services services;
    ServerSession session{services};
    session.transport = "enet";
    session.device_proof_sent = true;
    auto welcome = make_message<WelcomePacket>();
    welcome.player_id = 1;
    session.dispatch_received_message(reinterpret_cast<const std::uint8_t*>(&welcome), sizeof welcome, 1, nullptr);
    // The event is really encoded, so the session has to decode it. ASSERT_TRUE compiles here
    // because the lambda returns nothing, but a failure leaves only the lambda: the test goes on,
    // and the missing event shows in the final lists.
    auto send = [&](const std::string& resource, std::uint16_t flags) {
        Net::ResourceEventMessage m;
        m.resource = resource;
        m.event = "ping";
        m.flags = flags;
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(Net::encode_resource_event_message(m, bytes));
        session.dispatch_received_message(bytes.data(), bytes.size(), 1, nullptr);
    };
    send("chat", Net::kResourceEventFromServer);
    send("vek_mount_native", Net::kResourceEventFromServer);
    send("client_only", 0);
    EXPECT_EQ(services.handled, (std::vector<std::string>{"chat", "vek_mount_native"}));
    EXPECT_EQ(services.piped, (std::vector<std::string>{"chat"}));
}

// The pump takes the client pipe's requests first on every call, also while it cannot connect and
// after a terminal disconnect.
TEST(SessionMessageChecks, EveryPumpTakesThePipeRequestsFirst) {
    struct Services : VoiceServices {
        int pipe_passes = 0;
        void process_client_pipe_requests() override { ++pipe_passes; }
    };
    Services services;
    ServerSession session{services};
    // The first call runs with a transport other than enet, the second with the terminal flag set.
    // The count moves by exactly 1 for each, so neither state skips the requests and no call takes
    // them twice.
    session.transport = "file";
    session.pump_enet_session();
    EXPECT_EQ(services.pipe_passes, 1);
    session.transport = "enet";
    session.device_proof_sent = true;
    session.terminal_disconnect = true;
    session.pump_enet_session();
    EXPECT_EQ(services.pipe_passes, 2);
}
