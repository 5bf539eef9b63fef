// The local spell cast tracker on the simulated pawn: movement actions (12 casting, 13 launching),
// the spell in hand and native projectile spawns go in tick by tick; the cast intents (type 20)
// come off a loopback ENet link.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/local/magic.hpp"
#include "mod/session/server_session.hpp"
#include "protocol/packet.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"

using namespace VekMP;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

namespace {

template <typename T>
T cast_at(const std::vector<std::uint8_t>& b, std::size_t offset) {
    T v{};
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

struct Intent {
    std::uint8_t phase;
    std::uint32_t cast;
    std::uint8_t level;
    std::uint16_t flags;
    float charge;
};

struct Caster {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    VekTest::Link link;
    LocalMagicState m;
    LocalSpellCastState spell;
    MagicContext ctx{link.session, m, spell, true};
    std::vector<Intent> intents;
    std::vector<std::vector<std::uint8_t>> raw;  // the type-20 messages as received

    explicit Caster(std::uint16_t spell_id) {
        world.load_map();
        spell.spell_kind = spell_id;
        step(0, 0);  // the first call only starts the tracker
    }
    void step(std::uint64_t ms, std::uint8_t action) {
        link.services.tick += ms;
        track_local_spell_cast(ctx, world.pawn(), action);
    }
    // `ms` of ticks 50 ms apart with the same movement action.
    void hold(std::uint64_t ms, std::uint8_t action) {
        for (std::uint64_t t = 0; t < ms; t += 50) step(50, action);
    }
    void spawn(std::uint16_t kind, std::uint8_t level) {
        spell.spawned_kind = kind;
        spell.spawned_level = level;
        spell.spawn_ms = link.services.tick;
        spell.spawn_serial.fetch_add(1);
    }
    std::vector<std::uint8_t> phases() {
        for (const auto& b : link.received(200)) {
            if (b[6] != 20 || b.size() != 82) continue;
            raw.push_back(b);
            intents.push_back({b[29], cast_at<std::uint32_t>(b, 11), b[31], cast_at<std::uint16_t>(b, 32), cast_at<float>(b, 78)});
        }
        std::vector<std::uint8_t> out;
        for (const Intent& i : intents) out.push_back(i.phase);
        return out;
    }
    std::string stage() const {
        const std::u16string& s = link.session.local_cast.magic_stage;
        return std::string(s.begin(), s.end());
    }
};

using Phases = std::vector<std::uint8_t>;

// A cast action that ends: without a launch, a spawn or an inference the cast is cancelled; held
// 900 ms, a Fire Bolt's and a persistent spell's skipped launch are inferred and released (a light
// spell, not charged, with level 1 and charge 1). Either way the cast state is reset.
TEST(SpellCastTracker, ACastActionThatEndsIsCancelledUnlessARelease) {
    struct Case {
        std::uint16_t spell;
        std::uint64_t held;
        Phases phases;
        std::uint32_t inferred;
    } cases[] = {
        {5, 600, {kMagicCastStart, kMagicCancel}, 0},
        {2, 850, {kMagicCastStart, kMagicCancel}, 0},
        {2, 900, {kMagicCastStart, kMagicRelease}, 1},
        {1, 900, {kMagicCastStart, kMagicRelease}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.spell) + " held " + std::to_string(c.held));
        Caster k(c.spell);
        k.step(50, 12);
        k.hold(c.held - 50, 12);
        k.step(50, 0);
        EXPECT_EQ(k.phases(), c.phases);
        EXPECT_EQ(k.m.inferredReleases, c.inferred);
        EXPECT_EQ(k.stage(), "local-cast-action-ended");
        EXPECT_EQ(k.link.session.local_cast.activeCastId, 0u);
        EXPECT_FALSE(k.spell.cast_started);
        if (c.spell == 1) {
            EXPECT_EQ(k.intents.back().level, 1);
            EXPECT_EQ(k.intents.back().charge, 1.0f);
        }
    }
}

// After the launch sample a charged spell (Fire Ball) and an ice spell wait up to 220 ms for their
// projectile; a matching spawn releases at once; a spell that leaves the hand (or an interrupting
// action) before the release cancels the cast. An uncharged spell without projectile releases at
// once.
TEST(SpellCastTracker, TheReleaseWaitsForTheProjectile220MsAfterTheLaunch) {
    enum Event { none, spawn, leaves_hand, interrupted };
    struct Case {
        std::uint16_t spell;
        std::uint64_t held;  // casting before the launch sample
        Event event;
        std::int64_t released_after;  // ms after the launch sample; -1 none
        const char* stage;
    } cases[] = {
        {5, 600, none, 220, "intent-Release"},
        {5, 600, spawn, 100, "intent-Release"},
        {5, 100, leaves_hand, -1, "local-charge-release-interrupted"},
        {5, 100, interrupted, -1, "local-charge-release-interrupted"},
        {7, 600, none, 220, "intent-Release"},
        {7, 100, leaves_hand, -1, "local-delayed-native-release-interrupted"},
        {1, 600, none, 0, "intent-Release"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.spell) + " event " + std::to_string(c.event));
        Caster k(c.spell);
        k.step(50, 12);
        k.hold(c.held, 12);
        k.step(50, 13);
        const std::uint64_t launch = k.link.services.tick;
        std::int64_t released_at = k.link.session.local_cast.released ? 0 : -1;
        for (std::uint64_t t : {1, 100, 219, 220}) {
            k.link.services.tick = launch + t - 1;
            if (t == 100 && c.event == spawn) k.spawn(c.spell, 1);
            if (t == 100 && c.event == leaves_hand) k.ctx.spellInHand = false;
            k.step(1, t == 100 && c.event == interrupted ? 3 : 13);
            if (released_at < 0 && k.link.session.local_cast.released) released_at = static_cast<std::int64_t>(t);
            if (k.link.session.local_cast.activeCastId == 0) break;
        }
        EXPECT_EQ(released_at, c.released_after);
        EXPECT_EQ(k.stage(), c.stage);
        const Phases expected = c.released_after >= 0 ? Phases{kMagicCastStart, kMagicRelease} : Phases{kMagicCastStart, kMagicCancel};
        EXPECT_EQ(k.phases(), expected);
        if (c.released_after < 0) EXPECT_EQ(k.link.session.local_cast.activeCastId, 0u);
    }
}

// A held Fire Bolt: after each Release the next cast starts in the same tick as a repeat (its
// CastStart flagged 0x80, counted) and its Release waits for the spacing (300 ms) after the last.
TEST(SpellCastTracker, AHeldFireBoltRepeatsSpacedByItsCastLength) {
    Caster k(2);
    k.step(50, 12);
    k.hold(300, 12);
    k.step(50, 13);
    ASSERT_TRUE(k.link.session.local_cast.released);
    const std::uint64_t first = k.m.lastReleaseMs;
    k.step(5, 12);
    EXPECT_EQ(k.m.repeatStarts, 1u);
    EXPECT_TRUE(k.link.session.local_cast.activeRepeat);
    EXPECT_FALSE(k.link.session.local_cast.released);
    k.step(20, 13);
    k.link.services.tick = first + 299;  // past the cast's own lead (started at +5, lead 280)
    k.step(0, 13);
    EXPECT_FALSE(k.link.session.local_cast.released) << "the repeat waits for the spacing";
    k.step(1, 13);
    EXPECT_TRUE(k.link.session.local_cast.released);
    EXPECT_EQ(k.m.lastReleaseMs, first + 300);
    EXPECT_EQ(k.phases(), (Phases{kMagicCastStart, kMagicRelease, kMagicCastStart, kMagicRelease}));
    EXPECT_EQ(k.intents[0].flags & 0x80, 0);
    EXPECT_EQ(k.intents[2].flags & 0x80, 0x80);
    EXPECT_EQ(k.intents[2].cast, k.intents[0].cast + 1);
}

// A spawn after the release: another spell's only counts as a duplicate, a Fire Bolt's starts a
// new cast. The cast id and the intent sequence skip 0 when they wrap.
TEST(SpellCastTracker, ASpawnAfterTheReleaseIsADuplicateUnlessAFireBolt) {
    for (const std::uint16_t spell : {5, 2}) {
        SCOPED_TRACE(spell);
        Caster k(spell);
        k.m.castSerial = std::numeric_limits<std::uint32_t>::max();
        k.m.intentSequence = std::numeric_limits<std::uint32_t>::max();
        k.step(50, 12);
        k.hold(600, 12);
        k.spawn(spell, 1);
        k.step(50, 13);
        ASSERT_TRUE(k.link.session.local_cast.released);
        k.spawn(spell, 1);
        k.step(50, 13);
        const Phases phases = k.phases();
        EXPECT_EQ(k.intents.front().cast, 1u) << "the wrap skips 0";
        EXPECT_EQ(cast_at<std::uint32_t>(k.raw.front(), 15), 1u) << "the intent sequence skips 0 too";
        if (spell == 5) {
            EXPECT_EQ(k.m.lifecycleDuplicates.load(), 1u);
            EXPECT_EQ(k.stage(), "spell-projectile-spawn-already-released");
            EXPECT_EQ(phases, (Phases{kMagicCastStart, kMagicRelease}));
        } else {
            EXPECT_EQ(k.m.lifecycleDuplicates.load(), 0u);
            ASSERT_GE(phases.size(), 3u);
            EXPECT_EQ(phases[2], kMagicCastStart);
            EXPECT_EQ(k.intents[2].cast, 2u);
        }
    }
}

// A charged Fire Ball held three seconds: Charging goes out at most every 150 ms and only when
// the level rose or the charge grew by 0.1; the Release never reports less than the last Charging
// even when the projectile caps the level at 1.
TEST(SpellCastTracker, ChargingUpdatesAndAReleaseNeverBelowTheLastCharging) {
    Caster k(5);
    k.step(50, 12);
    std::vector<std::uint64_t> charging_at;
    for (int i = 0; i < 60; ++i) {
        const std::uint64_t before = k.m.lastChargingMs;
        k.step(50, 12);
        if (k.m.lastChargingMs != before) charging_at.push_back(k.m.lastChargingMs);
    }
    ASSERT_GE(charging_at.size(), 3u);
    for (std::size_t i = 1; i < charging_at.size(); ++i) EXPECT_GE(charging_at[i] - charging_at[i - 1], 150u);
    k.spawn(5, 1);
    k.step(50, 13);
    const Phases phases = k.phases();
    ASSERT_EQ(phases.back(), kMagicRelease);
    float last_charge = 0;
    std::uint8_t last_level = 1;
    for (std::size_t i = 1; i + 1 < k.intents.size(); ++i) {
        ASSERT_EQ(k.intents[i].phase, kMagicCharging);
        EXPECT_TRUE(k.intents[i].level > last_level || k.intents[i].charge >= last_charge + 0.1f || k.intents[i].charge >= 0.999f) << i;
        last_charge = k.intents[i].charge;
        last_level = k.intents[i].level;
    }
    EXPECT_EQ(last_level, 3);
    EXPECT_EQ(k.intents.back().level, 3) << "capped to 1 by the spawn, raised to the last Charging";
    EXPECT_GE(k.intents.back().charge, last_charge);
}

// The assist of a targeted spell (Sleep): of two players on the aim line at the same angle the
// one visited later is taken at CastStart and locked for the cast; the cast's later messages keep
// that player, at its proxy while it has one, else at the point locked.
TEST(SpellCastTracker, ATargetedSpellLocksTheLaterOfTwoEqualTargetsAtCastStart) {
    Caster k(8);
    k.step(50, 12);
    k.step(50, 0);  // a cast with nobody about: CastStart and Cancel without a target
    ASSERT_EQ(k.phases(), (Phases{kMagicCastStart, kMagicCancel}));
    EXPECT_EQ(cast_at<std::uint32_t>(k.raw[0], 38), 0u);
    double origin[3], aim[3];
    for (int i = 0; i < 3; ++i) {
        origin[i] = cast_at<float>(k.raw[0], 42 + 4 * i);
        aim[i] = cast_at<float>(k.raw[0], 54 + 4 * i);
    }
    auto* cls = static_cast<UClass*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.StaticMeshActor"));
    ASSERT_NE(cls, nullptr);
    for (std::uint32_t n = 1; n <= 2; ++n) {
        const double along = 1000.0 * n;  // both on the line: the same angle
        k.link.session.registry.find_or_create_player_state(20 + n)->proxy_actor = k.world.spawn_actor(
            cls, {origin[0] + along * aim[0], origin[1] + along * aim[1], origin[2] + along * aim[2] - 90}, {0, 0, 0});
    }
    const std::uint32_t later = k.link.session.list_remote_player_ids().back();

    for (const bool proxy_left : {false, true}) {
        SCOPED_TRACE(proxy_left ? "the proxy left" : "the proxy moved");
        const std::size_t first = k.raw.size();
        k.step(50, 12);
        k.phases();
        ASSERT_EQ(k.raw.size(), first + 1);
        const auto& start = k.raw[first];
        ASSERT_EQ(start[29], kMagicCastStart);
        ASSERT_EQ(cast_at<std::uint32_t>(start, 38), later);
        EXPECT_EQ(start[30], 4);
        EXPECT_EQ(cast_at<std::uint16_t>(start, 32) & 0x04, 0x04);
        RemotePlayerState* target = k.link.session.registry.find_player_state(later);
        auto* proxy = static_cast<AActor*>(target->proxy_actor);
        if (proxy_left) {
            target->proxy_actor = nullptr;
        } else {
            E::fields(VekSim::root_component(proxy)).set_vector(u"RelativeLocation", {0, 3000, 0});
        }
        k.step(50, 0);
        k.phases();
        ASSERT_EQ(k.raw.size(), first + 2);
        const auto& cancel = k.raw[first + 1];
        ASSERT_EQ(cancel[29], kMagicCancel);
        EXPECT_EQ(cast_at<std::uint32_t>(cancel, 38), later) << "locked at CastStart";
        const float z = cast_at<float>(cancel, 74);
        EXPECT_FLOAT_EQ(cast_at<float>(cancel, 70), proxy_left ? cast_at<float>(start, 70) : 3000.0f);
        EXPECT_FLOAT_EQ(z, proxy_left ? cast_at<float>(start, 74) : 90.0f);
        target->proxy_actor = proxy;
        E::fields(VekSim::root_component(proxy)).set_vector(u"RelativeLocation", {origin[0] + 2000 * aim[0], origin[1] + 2000 * aim[1],
                                                                                    origin[2] + 2000 * aim[2] - 90});
    }
}

// A spell with a cast profile leaves from the hand socket when it lies within 300 units of the
// pawn; further off, the origin stays 55 ahead, 24 to the right and 105 above the pawn.
TEST(SpellCastTracker, TheHandSocketIsTheOriginOnlyWithin300Units) {
    for (const double lift : {50.0, 2000.0}) {
        SCOPED_TRACE(lift);
        Caster k(11);
        UObject* mesh = find_component_with_name_parts(k.world.pawn(), u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
        ASSERT_NE(mesh, nullptr);
        auto* sockets = CastField<FMapProperty>(mesh->GetPropertyByNameInChain(u"Sockets"));
        FScriptMapHelper map(sockets, sockets->ContainerPtrToValuePtr<void>(mesh));
        FName hand(u"Hand_R");
        E::write_vector(map.FindOrAdd(&hand), {0, 0, lift});
        const auto socket = get_socket_location(mesh, u"Hand_R");
        const auto pose = read_pawn_root_pose(k.world.pawn());
        ASSERT_TRUE(socket && pose);
        k.step(50, 12);
        k.phases();
        ASSERT_FALSE(k.raw.empty());
        const float z = cast_at<float>(k.raw[0], 50);
        EXPECT_FLOAT_EQ(z, static_cast<float>(lift < 300 ? socket->z : pose->z + 105));
    }
}

// A refusal of the local player's cast as the server sends it.
std::vector<std::uint8_t> refused_cast(const ServerSession& session, std::uint32_t cast, std::uint8_t phase, std::uint8_t reason,
                                       bool retry) {
    std::vector<std::uint8_t> m(96, 0);
    const PacketHeader h = make_header(MessageType::SpellCastState);
    std::memcpy(m.data(), &h, sizeof h);
    const auto put = [&](std::size_t at, auto v) { std::memcpy(m.data() + at, &v, sizeof v); };
    put(7, session.player_id);
    put(11, cast);
    put(15, std::uint64_t{2000});
    put(23, std::uint64_t{1000});
    put(35, std::uint16_t{5});
    m[37] = phase;
    m[38] = 2;  // refused
    m[39] = reason;
    put(42, static_cast<std::uint16_t>(retry ? 0x80 : 0));
    return m;
}

// A CastStart refused with the retry flag while the cast action goes on: the cast is dropped and
// starts again as a repeat once it is ready (75 ms).
TEST(SpellCastTracker, ARefusedCastStartMarkedForRetryStartsAgainAsARepeat) {
    Caster k(5);
    k.link.session.magic_replication = true;
    k.step(50, 12);
    const std::uint32_t cast = k.link.session.local_cast.activeCastId;
    ASSERT_NE(cast, 0u);
    k.link.session.local_cast.movement_action = 12;
    std::vector<std::uint8_t> m = refused_cast(k.link.session, cast, kMagicCastStart, 9, true);
    k.link.session.dispatch_received_message(m.data(), m.size(), 1, nullptr);
    EXPECT_EQ(k.link.session.local_cast.activeCastId, 0u);
    k.step(50, 12);
    EXPECT_EQ(k.phases(), (Phases{kMagicCastStart})) << "not before it is ready";
    k.step(50, 12);
    ASSERT_EQ(k.phases(), (Phases{kMagicCastStart, kMagicCastStart}));
    EXPECT_EQ(k.intents.back().flags & 0x80, 0x80) << "a repeat";
    EXPECT_EQ(k.m.repeatStarts, 1u);
}

// The server refuses the active cast's Release with the retry flag: the capture sends the Release
// again on its next pass; a refusal without the flag ends the cast instead.
TEST(SpellCastTracker, ARefusedReleaseMarkedForRetryIsSentAgain) {
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "retry" : "no retry");
        Caster k(5);
        k.link.session.magic_replication = true;
        k.step(50, 12);
        k.hold(600, 12);
        k.spawn(5, 1);
        k.step(50, 13);
        ASSERT_TRUE(k.link.session.local_cast.released);
        const std::uint32_t cast = k.link.session.local_cast.activeCastId;
        ASSERT_NE(cast, 0u);
        std::vector<std::uint8_t> m = refused_cast(k.link.session, cast, kMagicRelease, 8, retry);
        k.link.session.dispatch_received_message(m.data(), m.size(), 1, nullptr);
        EXPECT_EQ(k.link.session.local_cast.released, !retry);
        k.step(50, 13);
        k.step(50, 13);
        const Phases phases = k.phases();
        if (retry) {
            EXPECT_EQ(phases, (Phases{kMagicCastStart, kMagicRelease, kMagicRelease}));
            EXPECT_EQ(k.intents.back().cast, cast) << "the same cast";
            EXPECT_TRUE(k.link.session.local_cast.released);
        } else {
            EXPECT_EQ(phases, (Phases{kMagicCastStart, kMagicRelease}));
        }
    }
}

}  // namespace
