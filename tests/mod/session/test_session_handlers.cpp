// The session's message handlers, fed through the pump's routing: message bytes in, record
// fields, stage words and service calls out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"
#include "session_test_support.hpp"

using namespace VekMP;

namespace {

constexpr std::uint32_t kLocal = 1;
constexpr std::uint32_t kBob = 2;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Records the calls into other subsystems.
class Services : public vektest::RecordingServices {
public:
    std::vector<std::string> calls;
    std::uint32_t reaction_montage = 0;
    bool catalogue_item = true;
    std::uint8_t spell_max_level = 3;
    SessionServices::HealthRead health_read = SessionServices::HealthRead::ok;
    float read_health = 0, read_max = 0;
    // Local pawn for position commands.
    bool pawn = true;
    double pawn_x = 0, pawn_y = 0, pawn_z = 0, pawn_yaw = 0, readback_offset = 0;
    int blocked_sweeps = 0, capture_restarts = 0;
    void restart_local_movement_capture(double, double, double) override { ++capture_restarts; }

    void note(const std::string& call) { calls.push_back(call); }
    bool log_has(const std::string& part) const {
        for (const auto& line : logs)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    bool enqueue_hit_result(const std::uint8_t*) override {
        note("enqueue_hit_result");
        return false;
    }
    void spawn_block_contact(std::uint32_t player, float, float, float) override {
        note("spawn_block_contact " + std::to_string(player));
    }
    void play_impact_sound(std::uint32_t target, std::uint8_t weapon) override {
        note("play_impact_sound " + std::to_string(target) + " " + std::to_string(weapon));
    }
    HitReaction choose_hit_reaction(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override {
        return {reaction_montage, false};
    }
    void start_remote_hit_displacement(RemotePlayerState& r, const std::uint8_t*) override {
        note("start_remote_hit_displacement " + std::to_string(r.player_id));
    }
    std::u16string play_local_hit_reaction(const std::uint8_t*, std::uint32_t duration) override {
        note("play_local_hit_reaction " + std::to_string(duration));
        return u"hit-result-local-montage-started";
    }
    bool find_ambient_action(std::uint16_t id, std::string* key) override {
        if (id < 1 || id > 118) return false;
        if (key != nullptr) *key = id == 3 ? "pray" : "action";
        return true;
    }
    void update_authoritative_draw_sheath(RemotePlayerState&, bool drawing, std::uint32_t, std::uint64_t,
                                          std::uint8_t kind) override {
        note(std::string(drawing ? "draw " : "sheath ") + std::to_string(kind));
    }
    bool is_catalogue_item(std::uint32_t) override { return catalogue_item; }
    std::uint8_t spell_projectile_max_level(std::uint16_t spell) override { return spell == 3 ? 0 : spell_max_level; }
    void restore_remote_ground_overlay(RemotePlayerState&) override { note("restore_remote_ground_overlay"); }
    bool local_scripted_animation_running() override { return true; }
    void stop_local_scripted_animation(double blend, bool, std::u16string_view reason) override {
        note("stop_local_scripted_animation " + std::to_string(blend) + " " + std::string(reason.begin(), reason.end()));
    }
    HealthRead read_local_health(float& health, float& max) override {
        health = read_health;
        max = read_max;
        return health_read;
    }
    void apply_mana_correction(float mana, float max, std::string_view label) override {
        note("apply_mana_correction " + std::to_string(static_cast<int>(mana)) + "/" +
             std::to_string(static_cast<int>(max)) + " " + std::string(label));
    }
    void apply_pending_progression_corrections(std::string_view label) override {
        note("apply_pending_progression_corrections " + std::string(label));
    }
    void write_armor_authority_log(std::string_view stage) override { note("armor " + std::string(stage)); }
    void reset_local_cast_state(std::u16string_view stage) override {
        note("reset_local_cast_state " + std::string(stage.begin(), stage.end()));
    }
    bool local_pawn_live() override { return pawn; }
    bool set_local_pawn_location(double x, double y, double z, bool sweep) override {
        if (sweep && blocked_sweeps > 0) {  // something stands there
            --blocked_sweeps;
            return false;
        }
        pawn_x = x + readback_offset;
        pawn_y = y;
        pawn_z = z;
        return true;
    }
    int set_local_pawn_yaw(double yaw) override {
        pawn_yaw = yaw;
        return 1;
    }
    bool read_local_pawn_location(double& x, double& y, double& z) override {
        x = pawn_x;
        y = pawn_y;
        z = pawn_z;
        return true;
    }
    bool read_local_pawn_forward_yaw(double& yaw) override {
        yaw = pawn_yaw;
        return true;
    }
};

// A message of a type and size with fields put in by offset.
struct Msg {
    std::vector<std::uint8_t> b;
    Msg(MessageType type, std::size_t size) : b(size, 0) {
        const PacketHeader h = make_header(type);
        std::memcpy(b.data(), &h, sizeof h);
    }
    template <typename T>
    Msg& put(std::size_t offset, T value) {
        std::memcpy(b.data() + offset, &value, sizeof value);
        return *this;
    }
    Msg& u8(std::size_t offset, std::uint8_t value) {
        b[offset] = value;
        return *this;
    }
};

struct Fixture {
    Services services;
    ServerSession session{services};
    std::uint64_t tick = 100000;
    double now = 500000;

    Fixture() {
        session.transport = "enet";
        session.device_proof_sent = true;
        auto w = make_message<WelcomePacket>();
        w.player_id = kLocal;
        w.server_time_ms = 1000000;  // server times stay positive around the local ones
        services.fixed_tick = tick;
        services.fixed_now = now;
        feed_raw(reinterpret_cast<const std::uint8_t*>(&w), sizeof w);
        join(kBob);
    }
    void advance(std::uint64_t ms) {
        tick += ms;
        now += static_cast<double>(ms);
        services.fixed_tick = tick;
        services.fixed_now = now;
    }
    void feed_raw(const std::uint8_t* data, std::size_t size) {
        session.dispatch_received_message(data, size, 1, nullptr);
        session.clear_player_selection();
    }
    void feed(const Msg& m) { feed_raw(m.b.data(), m.b.size()); }
    void join(std::int32_t id) {
        auto j = make_message<PlayerJoinedPacket>();
        j.player_id = id;
        feed_raw(reinterpret_cast<const std::uint8_t*>(&j), sizeof j);
    }
    RemotePlayerState& bob() { return *session.registry.find_player_state(kBob); }
    std::string stage() const { return std::string(session.combat.combat_stage.begin(), session.combat.combat_stage.end()); }
    std::string magic() const {
        return std::string(session.local_cast.magic_stage.begin(), session.local_cast.magic_stage.end());
    }
    std::string ranged() const {
        return std::string(session.ranged.ranged_stage.begin(), session.ranged.ranged_stage.end());
    }
};

Msg hit(std::uint32_t attacker, std::uint32_t target, std::uint32_t request, std::uint8_t result = 1) {
    Msg m(MessageType::HitResult, 78);
    m.put(7, attacker).put(11, target).put(15, request).put(19, std::uint32_t{40}).u8(31, result);
    m.put(32, 10.0f).put(36, 80.0f).put(40, 100.0f).put(44, std::uint16_t{2}).put(50, std::uint32_t{5000});
    return m;
}

// ---- unknown players -----------------------------------------------------------------------------------

TEST(SessionHandlers, MessagesAboutUnknownPlayersNeverMakeRecords) {
    Fixture f;
    const std::uint32_t stranger = 77;
    const std::pair<MessageType, std::size_t> types[] = {
        {MessageType::Action, 92},          {MessageType::EquipmentState, 36}, {MessageType::ActionRelay, 92},
        {MessageType::HitResult, 78},       {MessageType::ProgressionDelta, 39}, {MessageType::ProgressionSnapshot, 521},
        {MessageType::WeaponLoadout, 33},   {MessageType::SpellCastState, 96}, {MessageType::SpellProjectileSpawn, 65},
        {MessageType::SpellImpact, 73},     {MessageType::StateSync, 67},     {MessageType::ArmorIntent, 35},
        {MessageType::LifeState, 47},       {MessageType::RangedState, 91},   {MessageType::RangedProjectile, 87},
        {MessageType::RangedImpact, 79},    {MessageType::RangedSync, 95},    {MessageType::ScriptedAnimation, 31},
        {MessageType::RemoteSnapshot, 67}};
    for (const auto& [type, size] : types) {
        Msg m(type, size);
        m.put(7, stranger).put(11, stranger).put(15, stranger);
        f.feed(m);
        Msg negative(type, size);
        negative.put(7, std::int32_t{-4}).put(11, std::int32_t{-4});
        f.feed(negative);
    }
    f.session.begin_receive_pass();
    f.session.apply_newest_snapshots();
    EXPECT_EQ(f.session.registry.list_remote_player_ids(), (std::vector<std::uint32_t>{kBob}));
    EXPECT_EQ(f.session.registry.local_record().actionId, 0u) << "nothing landed in the local record";
}

// ---- hit results -----------------------------------------------------------------------------------------

TEST(HitResults, RefusalsSetTheirStage) {
    struct Case {
        const char* what;
        std::function<void(Msg&)> spoil;
        const char* stage;
    };
    const Case cases[] = {
        {"result 2", [](Msg& m) { m.u8(31, 2); }, "hit-result-rejected"},
        {"flags 16", [](Msg& m) { m.put(44, std::uint16_t{16}); }, "hit-result-invalid-presentation"},
        {"surface 3", [](Msg& m) { m.u8(48, 3); }, "hit-result-invalid-presentation"},
        {"NaN contact", [](Msg& m) { m.put(58, kNaN); }, "hit-result-invalid-presentation"},
        {"contact beyond the world", [](Msg& m) { m.put(54, 5.0e8f); }, "hit-result-invalid-presentation"},
        {"knockdown without terminal", [](Msg& m) { m.u8(46, 3); }, "hit-result-nonfatal-knockdown-rejected"},
    };
    for (const Case& c : cases) {
        Fixture f;
        Msg m = hit(kLocal, kBob, 5);
        c.spoil(m);
        f.feed(m);
        EXPECT_EQ(f.stage(), c.stage) << c.what;
        EXPECT_EQ(f.session.combat.hitResultsReceived, 1u) << c.what;
        EXPECT_EQ(f.session.combat.hitResultsAccepted, 0u) << c.what;
        EXPECT_EQ(f.bob().actionType, 0) << c.what;
    }
}

TEST(HitResults, BlocksShowOneSparkAndOnlyWithZeroDamage) {
    Fixture f;
    Msg block = hit(kBob, kLocal, 9, 6);
    block.put(32, 0.0f).put(44, std::uint16_t{0}).u8(48, 2);
    f.feed(block);
    f.feed(block);
    EXPECT_EQ(f.services.count("spawn_block_contact 0"), 1u);
    EXPECT_EQ(f.stage(), "hit-result-blocked");
    Msg damaged = block;
    damaged.put(32, 0.5f).put(19, std::uint32_t{41});
    f.session.combat.combat_stage.clear();
    f.feed(damaged);
    EXPECT_EQ(f.services.count("spawn_block_contact"), 1u);
    EXPECT_EQ(f.stage(), "");
}

TEST(HitResults, RemoteTargetReactsOnceAndLocalTargetTakesTheHealth) {
    Fixture f;
    f.services.reaction_montage = 0;
    f.feed(hit(kLocal, kBob, 5));
    EXPECT_EQ(f.stage(), "hit-result-reaction-asset-unavailable");
    f.services.reaction_montage = 1234;
    f.feed(hit(kLocal, kBob, 6));
    EXPECT_EQ(f.stage(), "hit-result-remote-reaction-pending");
    EXPECT_EQ(f.bob().actionType, 7);
    EXPECT_EQ(f.bob().phase, 16);
    EXPECT_EQ(f.bob().montageId, 1234u);
    EXPECT_EQ(f.bob().actionAuxWord, kLocal);
    EXPECT_TRUE(f.bob().visualPending);
    f.feed(hit(kLocal, kBob, 6));
    EXPECT_EQ(f.stage(), "hit-result-remote-duplicate");

    // A hit on the local player: health applied, a knockback duration clamped, then no reaction
    // once the health is all but gone.
    Msg local = hit(kBob, kLocal, 7);
    local.u8(46, 2).put(40, 0.0f).put(32, kNaN);
    f.feed(local);
    EXPECT_EQ(f.session.combat.targetMaxHealth, 1.0f) << "a maximum of 0 is stored as 1";
    EXPECT_EQ(f.session.combat.damage, 0.0f) << "a NaN damage is stored as 0";
    Msg knockback = hit(kBob, kLocal, 8);
    knockback.u8(46, 2).put(50, std::uint32_t{10000});
    f.feed(knockback);
    EXPECT_EQ(f.services.count("play_local_hit_reaction 6800"), 1u);
    EXPECT_EQ(f.stage(), "hit-result-local-montage-started");
    Msg fading = hit(kBob, kLocal, 9);
    fading.put(36, 0.005f);
    f.feed(fading);
    EXPECT_EQ(f.stage(), "hit-result-local-life-visual-owned");
    EXPECT_EQ(std::string(f.session.combat.hitVisualResult.begin(), f.session.combat.hitVisualResult.end()),
              "suppressed-for-life-state");
    EXPECT_EQ(f.session.authoritative_health.target, 0.005f);
    EXPECT_EQ(f.services.count("start_remote_hit_displacement 2"), 2u);
}

// ---- health, life state and state sync -------------------------------------------------------------------

Msg life(std::uint32_t id, std::uint32_t revision, std::uint8_t state, float health = 50.0f) {
    Msg m(MessageType::LifeState, 47);
    return m.put(7, id).put(11, revision).put(31, health).u8(39, state);
}

TEST(LifeState, LocalVisualModesRevisionsAndHealth) {
    Fixture f;
    f.session.authoritative_health.maxHealth = 100;
    struct Step {
        std::uint32_t revision;
        std::uint8_t state;
        std::uint8_t mode;
        const char* stage;
    };
    // Downed then dead keeps the defeat entry (the presentation moves it on to the loop); a
    // new defeat after a stand-up goes straight to the loop.
    const Step steps[] = {{1, 1, 1, "authoritative-life-downed"},
                          {1, 0, 1, "authoritative-life-downed"},  // same revision: nothing
                          {2, 2, 1, "authoritative-life-dead"},
                          {3, 0, 3, "authoritative-life-alive"}};
    for (const Step& s : steps) {
        f.feed(life(kLocal, s.revision, s.state));
        EXPECT_EQ(f.session.local_life.lifeVisualMode, s.mode) << s.revision;
        EXPECT_EQ(f.stage(), s.stage) << s.revision;
    }
    EXPECT_EQ(f.session.local_life.standup_control_locked_until_ms, f.tick + 5600);
    EXPECT_TRUE(f.session.local_life.local_life_alive);
    f.feed(life(kLocal, 4, 0, 250000.0f));
    EXPECT_EQ(f.session.authoritative_health.target, 100.0f) << "clamped to the maximum";
    EXPECT_EQ(f.session.local_life.lifeVisualMode, 0);

    // Remote: only a joined player, revisions only grow.
    f.feed(life(kBob, 5, 1));
    EXPECT_EQ(f.bob().lifeState, 1);
    EXPECT_EQ(f.stage(), "remote-life-downed-pending");
    f.feed(life(kBob, 5, 0));
    EXPECT_EQ(f.bob().lifeState, 1);
}

TEST(LifeState, AuthoritativeHealthConfirmsWithinAHundredth) {
    Fixture f;
    EXPECT_FALSE(apply_authoritative_health(f.session, 50, 0));
    EXPECT_FALSE(f.session.authoritative_health.active) << "a maximum of 0 touches nothing";
    f.services.read_health = 60.005f;
    f.services.read_max = 100;
    EXPECT_TRUE(apply_authoritative_health(f.session, 60, 100));
    EXPECT_EQ(f.stage(), "authoritative-health-pair-confirmed");
    EXPECT_FALSE(f.session.authoritative_health.health_correction) << "the correction is withdrawn";
    f.services.read_health = 60.02f;
    EXPECT_FALSE(apply_authoritative_health(f.session, 60, 100));
    EXPECT_EQ(f.stage(), "authoritative-health-pair-queued");
    EXPECT_TRUE(f.session.authoritative_health.health_correction);
    f.services.health_read = SessionServices::HealthRead::pawn_unavailable;
    EXPECT_FALSE(apply_authoritative_health(f.session, 60, 100));
    EXPECT_EQ(f.stage(), "authoritative-health-pawn-unavailable");
}

TEST(StateSync, CatalogueCheckAndPendingConsumable) {
    Fixture f;
    Msg m(MessageType::StateSync, 67);
    m.put(7, kLocal).put(59, 30.0f).put(63, 50.0f);
    f.feed(m);
    EXPECT_EQ(f.magic(), "");
    m.put(55, kCatalogueCheckValue);
    f.session.consumables.pending = true;
    f.feed(m);
    EXPECT_EQ(f.magic(), "local-state-sync");
    EXPECT_EQ(f.services.count("apply_mana_correction"), 0u);
    f.session.consumables.pending = false;
    f.feed(m);
    EXPECT_EQ(f.services.count("apply_mana_correction 30/50 magic-state-sync"), 1u);
    m.put(7, kBob);
    f.feed(m);
    EXPECT_EQ(f.magic(), "remote-state-sync");
    EXPECT_EQ(f.bob().state_sync[59], m.b[59]);
}

// ---- consumables -----------------------------------------------------------------------------------------

TEST(ConsumableResults, OnlyTheMatchingPendingIntentIsClosed) {
    Fixture f;
    ConsumableIntentSlot& slot = f.session.consumables.slots[3];
    slot.pending = true;
    f.session.consumables.pending = true;
    std::memcpy(slot.intent.data() + 11, "\x05\x00\x00\x00", 4);
    std::memcpy(slot.intent.data() + 23, "\x09\x00\x00\x00", 4);
    slot.intent[27] = 2;
    Msg m(MessageType::ConsumableResult, 56);
    m.put(7, kLocal).put(11, std::uint32_t{5}).put(23, std::uint32_t{9}).u8(27, 3).u8(28, 2);
    m.put(32, 70.0f).put(36, 100.0f).put(40, 5.0f).put(44, 0.0f);
    f.feed(m);
    EXPECT_TRUE(slot.pending) << "another visual code";
    m.u8(27, 2);
    f.feed(m);
    EXPECT_FALSE(slot.pending);
    EXPECT_FALSE(f.session.consumables.pending);
    EXPECT_EQ(f.session.consumables.rejected, 1u);
    EXPECT_EQ(f.session.consumables.last_authoritative_mana, 0.0f) << "mana clamped to a maximum of 0";
    EXPECT_EQ(f.session.consumables.restore_at_ms, f.tick + 250);
    EXPECT_EQ(f.session.authoritative_health.target, 70.0f);
    EXPECT_EQ(f.magic(), "consumable-rejected");
    f.feed(m);
    EXPECT_EQ(f.session.consumables.rejected, 1u) << "the slot is closed";
}

// ---- position commands -------------------------------------------------------------------------------------

TEST(PositionCommands, VerifiedRetriedAndGivenUp) {
    Fixture f;
    ASSERT_TRUE(queue_server_position_command(f.session, false, 7, 100, 200, 300, 540));
    EXPECT_EQ(f.session.position_command.yaw, -180.0);
    EXPECT_FALSE(queue_server_position_command(f.session, false, 8, 0, 0, 0, 0)) << "one command at a time";
    f.services.readback_offset = 11;  // the engine leaves the pawn 11 units away
    for (int i = 0; i < 300; ++i) {
        apply_server_position_command(f.session);
        f.advance(50);
    }
    std::size_t retries = 0;
    for (const auto& line : f.services.logs) retries += line.find("server position control retry command=7") == 0;
    EXPECT_EQ(retries, 6u);
    EXPECT_TRUE(f.services.log_has("server position control gave up command=7"));
    EXPECT_FALSE(f.session.position_command.pending);

    f.services.readback_offset = 0;
    f.services.pawn_yaw = 0;
    ASSERT_TRUE(queue_server_position_command(f.session, true, 9, 10, 20, 30, 90));
    apply_server_position_command(f.session);
    EXPECT_TRUE(f.services.log_has("server Lua spawn applied; acknowledgement queued for retry attempts=1"));
    EXPECT_TRUE(f.session.position_ack_pending) << "no peer: kept for the pump";
    EXPECT_EQ(f.session.position_ack_packet[7], 9);
    EXPECT_FALSE(queue_server_position_command(f.session, false, 10, 0, 0, 0, 0)) << "acknowledgement pending";
    EXPECT_FALSE(queue_server_position_command(f.session, false, 0, 0, 0, 0, 0));
}

// ---- join placement ----------------------------------------------------------------------------------------

TEST(JoinPlacement, ApartFromTheEarlierPlayerOncePerPawn) {
    const int pawn_a = 0, pawn_b = 0;
    struct Case {
        const char* what;
        std::uint32_t local_id;
        bool bob_seen;
        double bob_x, bob_y;
        int blocked;
        const char16_t* stage;
        double x, y;  // where the pawn ends
        std::uint32_t attempts;
    };
    const Case cases[] = {
        {"the first player stays", 1, false, 0, 0, 0, u"primary-save-slot", 0, 0, 0},
        {"beside itself while the earlier player is unseen", 3, false, 0, 0, 0, u"collision-safe-slot", 0, -140, 1},
        {"beside the earlier player, the slot after a blocked one", 3, true, 50, 0, 1, u"collision-safe-slot", 190, 0, 2},
        {"already apart", 3, true, 0, 120, 0, u"already-separated", 0, 0, 0},
        {"the ninth joiner starts a wider ring at the same angle", 10, false, 0, 0, 0, u"collision-safe-slot", 0, 230, 1},
        {"the fifth joiner starts at 45 degrees", 6, false, 0, 0, 0, u"collision-safe-slot", 98.99494936611666, 98.99494936611666, 1},
        {"every slot blocked", 3, false, 0, 0, 8, u"fallback-slot", 0, -140, 9},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.session.player_id = c.local_id;
        f.bob().snapshot_seen = c.bob_seen;
        f.bob().position_x = c.bob_x;
        f.bob().position_y = c.bob_y;
        f.services.blocked_sweeps = c.blocked;
        ASSERT_TRUE(place_join_bootstrap(f.session, &pawn_a)) << c.what;
        const JoinPlacement& j = f.session.join_placement;
        EXPECT_EQ(std::string(j.placementStage.begin(), j.placementStage.end()),
                  std::string(c.stage, c.stage + std::char_traits<char16_t>::length(c.stage)))
            << c.what;
        EXPECT_NEAR(f.services.pawn_x, c.x, 1e-6) << c.what;
        EXPECT_NEAR(f.services.pawn_y, c.y, 1e-6) << c.what;
        EXPECT_EQ(j.attempts, c.attempts) << c.what;
        EXPECT_EQ(j.usedRemoteBase, c.bob_seen && c.local_id > kBob) << c.what;
        EXPECT_EQ(f.services.capture_restarts, c.attempts > 0 ? 1 : 0) << c.what;
        // The same pawn is never moved twice; a new pawn is placed again.
        f.services.pawn_x = f.services.pawn_y = 0;
        EXPECT_TRUE(place_join_bootstrap(f.session, &pawn_a));
        EXPECT_EQ(f.services.pawn_x + f.services.pawn_y, 0.0) << c.what;
        if (c.attempts > 0) {
            f.services.blocked_sweeps = 0;
            EXPECT_TRUE(place_join_bootstrap(f.session, &pawn_b));
            EXPECT_NE(f.services.pawn_x + f.services.pawn_y, 0.0) << c.what;
        }
    }
    Fixture f;
    f.session.player_id = 3;
    ASSERT_TRUE(place_join_bootstrap(f.session, &pawn_a));
    EXPECT_TRUE(f.services.log_has("join bootstrap placed player=3 distance=140 attempts=1 remoteBase=false"));
    f.services.pawn = false;
    EXPECT_FALSE(place_join_bootstrap(f.session, &pawn_b)) << "no live pawn";
    f.services.pawn = true;
    f.session.player_id = 0;
    EXPECT_FALSE(place_join_bootstrap(f.session, &pawn_b)) << "not welcomed";
}

// ---- progression -------------------------------------------------------------------------------------------

Msg delta(std::uint32_t id, std::uint32_t revision, std::uint8_t kind, std::uint16_t key, float value = 1.0f) {
    Msg m(MessageType::ProgressionDelta, 39);
    return m.put(7, id).put(15, revision).put(27, key).u8(29, kind).u8(30, 3).put(31, value).put(35, 0.0f);
}

TEST(Progression, RevisionsGuildsAndPendingMarks) {
    Fixture f;
    f.feed(delta(kLocal, 5, 0, 51, 30));
    EXPECT_EQ(f.session.progression.revision, 5u);
    EXPECT_EQ(f.session.progression.pendingStatMask, 1ull << 51);
    EXPECT_EQ(f.services.count("apply_pending_progression_corrections"), 0u) << "strength only marks it pending";
    f.feed(delta(kLocal, 4, 0, 13, 30));
    EXPECT_EQ(f.session.progression.stats[13], 0.0f) << "an older revision";
    f.feed(delta(kLocal, 0, 0, 20, 80));
    EXPECT_EQ(f.session.progression.revision, 5u) << "revision 0 is applied but does not reset the stored one";
    EXPECT_EQ(f.services.count("apply_pending_progression_corrections progression-delta"), 1u);
    f.feed(delta(kLocal, 4, 0, 13, 30));
    EXPECT_EQ(f.session.progression.stats[13], 0.0f) << "still older than 5";
    f.feed(delta(kLocal, 6, 2, 14));
    EXPECT_EQ(f.session.progression.guildId, 0) << "guild 14 is dropped";
    EXPECT_EQ(f.session.progression.revision, 5u);
    Msg nan_second = delta(kLocal, 7, 1, 3);
    nan_second.put(35, kNaN);
    f.feed(nan_second);
    EXPECT_EQ(f.session.progression.revision, 5u);
    f.feed(delta(kLocal, 8, 0, 59));
    EXPECT_EQ(f.session.progression.revision, 8u) << "stat 59 stores the revision only";
    f.feed(delta(kBob, 3, 1, 70));
    EXPECT_EQ(f.bob().skills[1], 1ull << 6);
    EXPECT_EQ(f.bob().revision, 3u);
}

TEST(Progression, SnapshotsFirstEmptyIgnoredFirstRealMarksAllSkills) {
    Fixture f;
    Msg empty(MessageType::ProgressionSnapshot, 521);
    empty.put(7, kLocal).u8(284, 2);
    f.feed(empty);
    EXPECT_FALSE(f.session.progression.progression_received);
    Msg first = empty;
    first.put(11, std::uint32_t{2}).put(23, std::uint64_t{1} << 20).put(31 + 4 * 20, 90.0f).u8(283, 3);
    f.feed(first);
    EXPECT_TRUE(f.session.progression.progression_received);
    EXPECT_EQ(f.session.progression.stats[20], 90.0f);
    EXPECT_EQ(f.session.progression.pending_skill_mask[0], ~0ull);
    EXPECT_EQ(f.session.progression.pending_skill_mask[1], (1ull << 7) - 1);
    EXPECT_TRUE(f.session.progression.guild_pending);
    Msg bad_guild = first;
    bad_guild.put(11, std::uint32_t{9}).u8(283, 14);
    f.feed(bad_guild);
    EXPECT_EQ(f.session.progression.revision, 2u);
    Msg nan_stat = first;
    nan_stat.put(11, std::uint32_t{9}).put(31 + 4 * 20, kNaN);
    f.feed(nan_stat);
    EXPECT_EQ(f.session.progression.revision, 2u);
}

// ---- scripted animation ---------------------------------------------------------------------------------------

Msg scripted(std::uint32_t id, std::uint32_t revision, std::uint16_t action, std::uint16_t flags,
             std::uint16_t blend = 100) {
    Msg m(MessageType::ScriptedAnimation, 31);
    return m.put(7, id).put(11, revision).put(23, std::uint16_t{1}).put(25, action).put(27, blend).put(29, flags);
}

TEST(ScriptedAnimation, ValidationRevisionsAndStops) {
    Fixture f;
    const Msg rejected[] = {scripted(kLocal, 1, 3, 6), scripted(kLocal, 1, 3, 5, 2001), scripted(kLocal, 1, 200, 4),
                            scripted(kLocal, 0, 3, 5)};
    for (const Msg& m : rejected) f.feed(m);
    EXPECT_TRUE(f.services.logged("scripted animation packet rejected: invalid payload"));
    EXPECT_EQ(f.session.local_scripted.accepted, 0u);

    f.feed(scripted(kLocal, 0xFFFFFFFFu, 3, 5, 2000));
    EXPECT_EQ(f.session.local_scripted.accepted, 1u);
    EXPECT_TRUE(f.services.log_has("scripted animation local state accepted player=1 revision=4294967295 alias=pray active=1"));
    f.feed(scripted(kLocal, 0xFFFFFFFFu, 3, 5));
    EXPECT_EQ(f.session.local_scripted.accepted, 1u) << "the same revision";
    f.advance(1500);  // past the once-a-second limit of the main log line
    f.feed(scripted(kLocal, 1, 0, 4, 2000));
    EXPECT_EQ(f.session.local_scripted.accepted, 2u) << "1 is newer than 4294967295";
    EXPECT_EQ(f.services.count("stop_local_scripted_animation 2.000000 authoritative-stop"), 1u);
    EXPECT_TRUE(f.services.log_has("alias=none active=0"));

    f.feed(scripted(kBob, 4, 3, 5));
    EXPECT_EQ(f.bob().scripted_accepted, 1u);
    EXPECT_TRUE(f.bob().animationPassArmed);
    f.session.departed_player_ids.insert(kBob);
    f.feed(scripted(kBob, 5, 3, 5));
    EXPECT_EQ(f.bob().scripted_accepted, 1u);
}

// ---- equipment and armor -------------------------------------------------------------------------------------

Msg equipment(std::uint32_t sequence, std::uint8_t active, std::uint8_t equipped, std::uint16_t flags,
              float damage = 10.0f) {
    Msg m(MessageType::EquipmentState, 36);
    return m.put(7, kBob).put(11, sequence).u8(23, active).u8(24, equipped).put(26, flags).put(32, damage);
}

TEST(EquipmentState, SequenceClampsAndTransitions) {
    Fixture f;
    f.feed(equipment(1, 1, 1, 0x6, 20000.0f));
    EXPECT_EQ(f.bob().weaponDamageBase, 10000.0f);
    EXPECT_TRUE(f.bob().animationPassArmed);
    EXPECT_EQ(f.services.count("draw"), 0u) << "the first state never starts a transition";
    f.feed(equipment(1, 0, 1, 0x4));
    EXPECT_TRUE(f.bob().equipmentInHand) << "same sequence ignored";
    f.feed(equipment(2, 0, 1, 0x4, kNaN));
    EXPECT_EQ(f.bob().weaponDamageBase, 0.0f);
    EXPECT_EQ(f.services.count("sheath 1"), 1u);
    f.feed(equipment(3, 0, 8, 0x4));
    EXPECT_TRUE(f.bob().ranged_visual_refresh[0]);
    EXPECT_FALSE(f.bob().ranged_hand_refresh) << "crossbow on the back";
    f.feed(equipment(4, 8, 8, 0x6));
    EXPECT_TRUE(f.bob().ranged_hand_refresh);
}

TEST(ArmorAcknowledgement, MatchedForcedAndRefused) {
    Fixture f;
    ArmorAuthority& a = f.session.armor;
    a.flight = true;
    a.sequence = 4;
    a.flight_armor = 3;
    Msg m(MessageType::ArmorIntent, 35);
    m.put(7, kLocal).u8(23, 0).u8(24, 1).put(25, std::uint16_t{1}).put(27, std::uint32_t{10}).put(31, std::uint32_t{4});
    f.feed(m);
    EXPECT_FALSE(a.canonical_known) << "flags 1 with no armor";
    m.u8(23, 5);
    f.feed(m);
    EXPECT_TRUE(a.correction) << "the sequence matches but the armor differs: forced";
    EXPECT_EQ(f.services.count("armor server-force-or-reject-reset"), 1u);
    a.flight = true;
    m.u8(23, 3).put(27, std::uint32_t{11});
    f.feed(m);
    EXPECT_FALSE(a.correction);
    EXPECT_EQ(a.canonical, 3);
    EXPECT_EQ(f.services.count("armor ack-accepted"), 1u);
}

// ---- ranged ---------------------------------------------------------------------------------------------------

Msg ranged_state(std::uint32_t id, std::uint32_t action, std::uint32_t shot, std::uint64_t server_ms,
                 std::uint8_t phase = 10, std::uint8_t disposition = 1) {
    Msg m(MessageType::RangedState, 91);
    return m.put(7, id).put(11, action).put(15, shot).put(19, server_ms).put(27, server_ms).u8(39, 7).u8(40, phase).u8(
        41, disposition);
}

TEST(Ranged, ReleaseQueueTombstoneAndLocalRefusal) {
    Fixture f;
    EXPECT_TRUE(is_ranged_release_record(ranged_state(kBob, 1, 1, 1).b.data()));
    EXPECT_TRUE(is_ranged_release_record(ranged_state(kBob, 1, 1, 1, 12).b.data()));
    EXPECT_FALSE(is_ranged_release_record(ranged_state(kBob, 1, 1, 1, 10, 2).b.data()));

    for (std::uint32_t shot = 10; shot <= 15; ++shot) f.feed(ranged_state(kBob, shot, shot, 1000 + shot));
    EXPECT_EQ(f.bob().bow_release_count, 4);
    EXPECT_EQ(f.bob().overflowDrops, 2u);
    EXPECT_EQ(f.bob().newestSeenShotId, 15u);
    EXPECT_EQ(f.ranged(), "remote-state-Release");

    Msg clear(MessageType::RangedSync, 95);
    clear.put(7, kBob).put(11, std::uint32_t{40}).put(19, std::uint64_t{5000}).u8(51, 0).u8(52, 17).put(55, std::uint16_t{0x80});
    f.feed(clear);
    EXPECT_EQ(f.ranged(), "authoritative-ranged-clear-tombstoned");
    EXPECT_EQ(f.bob().bow_release_count, 0);
    f.feed(ranged_state(kBob, 40, 1, 5000));
    EXPECT_EQ(f.bob().tombstoneRejects, 1u);
    f.feed(ranged_state(kBob, 40, 1, 4999));
    EXPECT_EQ(f.bob().tombstoneRejects, 2u);
    f.feed(ranged_state(kBob, 41, 1, 5000));
    EXPECT_EQ(f.bob().tombstoneRejects, 2u);
    EXPECT_EQ(f.ranged(), "remote-state-Release");

    f.feed(ranged_state(kLocal, 3, 3, 1, 10, 2).u8(42, 7));
    EXPECT_EQ(f.ranged(), "local-rejected-Release-reason-7");
    EXPECT_EQ(f.session.ranged.localRejectionsReceived, 1u);
}

TEST(Ranged, ProjectilesUpdatesAndImpacts) {
    Fixture f;
    const auto projectile = [](std::uint32_t id, std::uint32_t shot, float lifetime) {
        Msg m(MessageType::RangedProjectile, 87);
        return m.put(7, id).put(11, kBob).put(15, std::uint32_t{1}).put(19, shot).u8(31, 8).put(75, lifetime).put(67, kNaN);
    };
    f.feed(projectile(500, 1, 0.1f));
    RangedShotSlot* slot = &f.bob().ranged_shots[0];
    EXPECT_EQ(slot->expires_at_ms, f.now + 250.0);
    EXPECT_EQ(slot->gravity, -735.0f);
    f.feed(projectile(501, 2, 30.0f));
    EXPECT_EQ(f.bob().ranged_shots[1].expires_at_ms, f.now + 10000.0);
    for (std::uint32_t i = 2; i < 40; ++i) f.feed(projectile(500 + i, 10 + i, 1.0f));
    EXPECT_EQ(f.ranged(), "projectile-capacity-reached");

    Msg update(MessageType::RangedShotUpdate, 47);
    update.put(7, std::uint32_t{500}).put(11, std::uint32_t{1}).put(23, 5.0f).put(27, kNaN).put(31, 7.0f);
    f.feed(update);
    EXPECT_EQ(slot->position[0], 5.0f);
    EXPECT_EQ(slot->position[1], 0.0f) << "a NaN component keeps its value";
    update.put(23, 9.0f);
    f.feed(update);
    EXPECT_EQ(slot->position[0], 5.0f) << "same sequence";

    Msg impact(MessageType::RangedImpact, 79);
    impact.put(7, std::uint32_t{500}).put(11, kBob).put(15, kLocal).u8(32, 1).put(67, 0.0f);
    f.feed(impact);
    EXPECT_TRUE(slot->terminal);
    EXPECT_EQ(f.session.combat.hitResultsReceived, 0u) << "no damage: no hit result";
    impact.put(67, 12.0f).put(71, 50.0f).put(75, 100.0f);
    f.feed(impact);
    EXPECT_EQ(f.session.combat.hitResultsReceived, 1u);
    EXPECT_EQ(f.session.authoritative_health.target, 50.0f);
    EXPECT_EQ(f.ranged(), "authoritative-player-impact");
}

// ---- action relay ------------------------------------------------------------------------------------------------

Msg action(std::uint32_t id, std::uint32_t action_id, std::uint8_t type, std::uint8_t phase, std::uint8_t weapon = 1,
           MessageType kind = MessageType::Action) {
    Msg m(kind, 92);
    return m.put(7, id).put(11, action_id).u8(35, type).u8(36, phase).u8(37, weapon).put(41, std::uint16_t{0x30}).put(
        47, std::uint32_t{99});
}

TEST(ActionRelay, OrderOwnershipAndStorage) {
    Fixture f;
    f.bob().actionEventWatermark = 0xFFFFFFF0u;
    f.feed(action(kBob, 5, 3, 3));
    EXPECT_EQ(f.bob().actionEventWatermark, 5u) << "5 is newer than 0xFFFFFFF0";
    EXPECT_EQ(f.bob().actionType, 3);
    EXPECT_TRUE(f.bob().visualPending);
    EXPECT_EQ(f.stage(), "remote-Attack-AttackStart");
    f.feed(action(kBob, 0xFFFFFFE0u, 4, 8));
    EXPECT_EQ(f.bob().actionType, 3) << "out of order";
    f.feed(action(kBob, 0, 4, 8));
    EXPECT_EQ(f.session.combat.received, 1u) << "action id 0 changes nothing";

    const std::uint64_t start = f.bob().actionStartMs;
    f.advance(30);
    f.feed(action(kBob, 5, 3, 4));
    EXPECT_EQ(f.bob().phase, 4) << "the same action takes the new phase";
    EXPECT_EQ(f.bob().actionStartMs, start) << "and keeps its start";

    for (std::uint8_t owned : {8, 6}) {
        f.feed(action(kBob, 10 + owned, owned, 1));
        EXPECT_NE(f.bob().actionType, owned);
    }
    f.bob().lifeState = 1;
    f.feed(action(kBob, 30, 4, 8));
    EXPECT_NE(f.bob().actionType, 4) << "not alive";
}

TEST(ActionRelay, HitReactionHoldsFor140Ms) {
    Fixture f;
    f.services.reaction_montage = 77;
    f.feed(hit(kLocal, kBob, 5));
    ASSERT_EQ(f.bob().actionType, 7);
    f.advance(139);
    f.feed(action(kBob, 20, 3, 3));
    EXPECT_EQ(f.bob().actionType, 7);
    f.advance(1);
    f.feed(action(kBob, 21, 3, 3));
    EXPECT_EQ(f.bob().actionType, 3);
}

TEST(ActionRelay, ExpiredEquipmentResendAndFutureStamps) {
    Fixture f;
    // The server clock: local = server + offset (offset = tick at the welcome minus 1000).
    const double offset = f.session.server_clock_offset_ms;
    const auto equip = [&](std::uint32_t id, std::uint64_t age, MessageType kind) {
        const auto server = static_cast<std::uint64_t>(static_cast<double>(f.tick - age) - offset);
        return action(kBob, id, 1, 1, 1, kind).put(23, server);
    };
    f.feed(equip(1, 1483, MessageType::ActionRelay));
    EXPECT_EQ(f.bob().actionType, 1);
    f.feed(equip(2, 1484, MessageType::ActionRelay));
    EXPECT_EQ(f.bob().actionId, 1u) << "older than 1233 + 250 ms";
    EXPECT_EQ(f.stage(), "remote-expired-hand-equipment-sync-ignored");
    f.feed(equip(3, 5000, MessageType::Action));
    EXPECT_EQ(f.bob().actionId, 3u) << "type 8 is never dropped for its age";
    const auto future = static_cast<std::uint64_t>(static_cast<double>(f.tick + 2000) - offset);
    f.feed(action(kBob, 4, 4, 8).put(23, future));
    EXPECT_EQ(f.bob().actionStartMs, f.tick) << "a stamp in the future is not used";
}

// ---- spells ---------------------------------------------------------------------------------------------------------

Msg cast_state(std::uint32_t id, std::uint32_t cast, std::uint8_t phase, std::uint8_t status, std::uint8_t reason = 0) {
    Msg m(MessageType::SpellCastState, 96);
    return m.put(7, id).put(11, cast).put(15, std::uint64_t{2000}).put(23, std::uint64_t{1000}).put(35, std::uint16_t{2}).u8(
        37, phase).u8(38, status).u8(39, reason);
}

TEST(Spells, LocalRefusalsRetriesAndRemoteStaleStates) {
    Fixture f;
    f.session.local_cast.activeCastId = 9;
    f.feed(cast_state(kLocal, 9, 5, 2, 8).put(42, std::uint16_t{0x80}));
    EXPECT_EQ(f.session.local_cast.repeatReadyMs, f.tick + 75);
    EXPECT_EQ(f.session.local_cast.repeatRetries, 1u);
    EXPECT_EQ(f.magic(), "local-rejected-Cooldown");
    f.feed(cast_state(kLocal, 9, 5, 2, 7));
    EXPECT_EQ(f.services.count("reset_local_cast_state local-cast-rejected-terminal"), 1u);
    f.feed(cast_state(kLocal, 8, 5, 2, 7));
    EXPECT_EQ(f.services.count("reset_local_cast_state"), 1u) << "not the active cast";

    f.feed(cast_state(kBob, 5, 2, 1));
    EXPECT_EQ(f.magic(), "remote-authoritative-CastStart");
    f.feed(cast_state(kBob, 4, 2, 1));
    EXPECT_EQ(f.magic(), "remote-stale-older-cast-rejected");
    f.feed(cast_state(kBob, 5, 5, 1).put(15, std::uint64_t{1999}));
    EXPECT_EQ(f.magic(), "remote-stale-cast-phase-rejected");
    // Light: 300,001 ms after its start the orb of that cast is gone.
    f.feed(cast_state(kBob, 6, 5, 1).put(35, std::uint16_t{1}));
    EXPECT_EQ(f.bob().persistentCastId, 6u);
    f.feed(cast_state(kBob, 6, 8, 1).put(35, std::uint16_t{1}).put(15, std::uint64_t{301001}));
    EXPECT_EQ(f.bob().persistentCastId, 0u);
}

TEST(Spells, ProjectilesAndKnockdownImpacts) {
    Fixture f;
    f.services.reaction_montage = 5;
    const auto spawn = [](std::uint32_t id, std::uint16_t spell, std::uint8_t level, float radius) {
        Msg m(MessageType::SpellProjectileSpawn, 65);
        return m.put(7, id).put(11, kBob).put(15, std::uint32_t{1}).put(27, spell).u8(29, level).put(57, radius).put(61, 1.0f);
    };
    f.feed(spawn(10, 3, 1, 10));
    f.feed(spawn(11, 28, 1, 10));
    EXPECT_EQ(f.session.local_cast.spawnsReceived, 0u) << "no projectile spell";
    f.feed(spawn(12, 12, 5, 800));
    f.feed(spawn(13, 2, 0, kNaN));
    f.feed(spawn(14, 2, 1, 2));
    const auto& slots = f.bob().spell_projectiles;
    EXPECT_EQ(slots[0].level, 3);
    EXPECT_EQ(slots[0].scale, 500.0f);
    EXPECT_EQ(slots[1].level, 1);
    EXPECT_EQ(slots[1].scale, 24.0f);
    EXPECT_EQ(slots[2].scale, 4.0f);

    Msg snapshot(MessageType::SpellProjectileSnapshot, 47);
    snapshot.put(7, std::uint32_t{13}).put(11, std::uint32_t{1}).put(23, kNaN).put(35, 3.0f);
    f.feed(snapshot);
    EXPECT_EQ(slots[1].velocity[0], 3.0f);
    EXPECT_EQ(slots[1].position[0], 0.0f);

    const auto knockdown = [&](std::uint32_t cast, std::uint32_t projectile) {
        Msg m(MessageType::SpellImpact, 73);
        m.put(7, projectile).put(11, kBob).put(15, kLocal).put(19, cast).u8(34, 1).put(35, std::uint16_t{0x10});
        m.put(61, 5.0f).put(65, 50.0f).put(69, 100.0f);
        f.feed(m);
        return f.services.calls.back();
    };
    EXPECT_EQ(knockdown(1, 1), "play_local_hit_reaction 4785");
    EXPECT_EQ(knockdown(7, 42), "play_local_hit_reaction 6126");
}

TEST(Spells, LoadoutSequence) {
    Fixture f;
    Msg m(MessageType::WeaponLoadout, 33);
    m.put(7, kBob).put(11, std::uint32_t{3}).put(23, std::uint16_t{2}).put(27, std::uint16_t{2}).put(29, kCatalogueCheckValue);
    f.feed(m);
    EXPECT_TRUE(f.bob().loadout_known);
    EXPECT_EQ(f.magic(), "remote-equipment-received");
    f.session.local_cast.magic_stage.clear();
    f.feed(m);
    EXPECT_EQ(f.magic(), "") << "the same sequence";
}

// ---- world items ---------------------------------------------------------------------------------------------------

Msg world_item(std::uint32_t revision, std::uint32_t item, std::uint32_t quantity, std::uint16_t flags) {
    Msg m(MessageType::WorldItemState, 63);
    return m.put(7, std::uint64_t{0xABCDEF}).put(15, revision).put(27, item).put(31, quantity).put(59, flags);
}

TEST(WorldItems, ChecksRevisionsAndIdentity) {
    Fixture f;
    struct Case {
        std::uint32_t quantity;
        std::uint16_t flags;
        bool accepted;
    };
    const Case cases[] = {{0, 5, false}, {1001, 5, false}, {1000, 5, true}, {1, 1, false}, {1, 16, false}, {1, 4, true}};
    std::uint32_t revision = 1;
    for (const Case& c : cases) {
        const std::uint32_t before = f.session.world_items.world_item_states_accepted;
        f.feed(world_item(revision++, 42, c.quantity, c.flags));
        EXPECT_EQ(f.session.world_items.world_item_states_accepted - before, c.accepted ? 1u : 0u)
            << c.quantity << " " << c.flags;
    }
    const WorldItemEntry& e = f.session.world_items.items.at(0xABCDEF);
    EXPECT_TRUE(e.removed) << "flags 4: the item left the world";
    f.feed(world_item(6, 43, 1, 5));
    EXPECT_TRUE(f.services.logged("world item identity mutation rejected"));
    f.feed(world_item(7, 43, 1, 5));
    EXPECT_TRUE(e.spawnPending);
    EXPECT_FALSE(e.removed);
    f.feed(world_item(3, 42, 1, 5));
    std::uint32_t stored = 0;
    std::memcpy(&stored, e.state.data() + 15, 4);
    EXPECT_EQ(stored, 7u);
}

}  // namespace

namespace {

TEST(SessionReset, StreamResetClearsPresentationFieldsOfTheRecord) {
    Fixture f;
    RemotePlayerState& r = f.bob();
    r.motion_markers[0] = 5;
    r.last_feed_marker = 9;
    r.animationPassArmed = true;
    r.ranged_shots[3].active = true;
    r.spell_projectiles[2].live = true;
    r.appearance_marker8 = 1;
    r.actionType = 3;
    r.actionEventWatermark = 40;
    f.session.reset_network_stream(0, true, "connect-timeout");
    EXPECT_EQ(r.motion_markers[0], 0u) << "kinematics from rest, not all bits set";
    EXPECT_EQ(r.last_feed_marker, ~0ull);
    EXPECT_FALSE(r.animationPassArmed);
    EXPECT_FALSE(r.ranged_shots[3].active);
    EXPECT_FALSE(r.spell_projectiles[2].live);
    EXPECT_EQ(r.appearance_marker8, 0xFF);
    EXPECT_EQ(r.actionType, 0);
    EXPECT_EQ(r.actionEventWatermark, 0u);
    f.session.reset_network_stream(77, true, "x");
    EXPECT_EQ(f.session.registry.find_player_state(77), nullptr);
}

}  // namespace
