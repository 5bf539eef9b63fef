#pragma once
// The local player's own spell projectiles as the game spawns them: which cast each began in,
// and where each ended (its collision with the world), kept as a small ring of collision events
// that are matched in order to the server's projectiles and reported as world impact requests.

#include <array>
#include <cstdint>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;
struct LocalMagicState;

struct NativeCollisionEvent {
    float x = 0, y = 0, z = 0;
    std::uint16_t spell = 0;
    std::uint32_t cast_id = 0;
    std::uint32_t projectile_id = 0;  // the server's projectile bound to the actor; 0 before
    std::uint64_t time_ms = 0;
};

// Events in publication order; a full ring drops its oldest (counted), never a newer one.
struct NativeCollisionRing {
    static constexpr std::size_t kCapacity = 8;
    std::array<NativeCollisionEvent, kCapacity> events{};
    std::size_t head = 0, count = 0;
    NativeCollisionEvent last{};  // the latest published, consumed or not
    std::u16string_view last_source;  // the function that published it
    std::uint32_t published = 0, consumed = 0, expired = 0, overflowDrops = 0, matchMisses = 0, deferredToPlayer = 0;

    void push(const NativeCollisionEvent& event);
    const NativeCollisionEvent* front() const { return count == 0 ? nullptr : &events[head]; }
    void pop();
};

struct LocalSpellActor {
    RC::Unreal::UObject* actor = nullptr;  // compared by identity only
    std::uint16_t spell = 0;
    std::uint32_t cast_id = 0;
    std::uint32_t projectile_id = 0;  // the server's projectile once its spawn message bound here
    std::uint64_t begin_ms = 0;
    std::uint64_t location_ms = 0;
    double x = 0, y = 0, z = 0;  // the last location sampled
    std::uint32_t location_samples = 0;
};

struct LocalProjectiles {
    std::array<LocalSpellActor, 8> actors{};
    NativeCollisionRing collisions;
    std::uint32_t started = 0, ended = 0;
    // Followed actors whose end published nothing (refused by the end gate), or dropped for a
    // ninth actor.
    std::uint32_t endPlayIgnored = 0;
    std::uint64_t last_end_log_ms = 0;
    std::uint32_t ice_surface_cast = 0;  // the ice block cast whose surface impact was published
};

// Every followed actor and every waiting collision event forgotten (a new session); the counters
// stay.
void clear_local_projectile_tracking(LocalProjectiles& projectiles);

// A local spell projectile began play during the cast `cast_id` at `location` (when it could be
// read); the oldest slot is reused for a ninth.
void note_local_spell_actor_begin(LocalProjectiles& projectiles, RC::Unreal::UObject* actor, std::uint16_t spell,
                                  std::uint32_t cast_id, std::uint64_t now);
// A followed actor ticked: a finite location read now becomes its last location.
void sample_local_spell_actor(LocalProjectiles& projectiles, RC::Unreal::UObject* actor, std::uint64_t now);

// What the end of a followed actor is checked against.
struct LocalProjectileEndGate {
    bool magic_replication = true;
    std::int32_t end_reason = 0;        // the engine's end-play reason; 0 destroyed, 3 removed from the world
    std::uint32_t ice_surface_cast = 0;  // the ice block cast whose surface impact was already published
};
enum class LocalProjectileEnd { not_followed, ignored, published };
struct LocalProjectileEndResult {
    LocalProjectileEnd outcome = LocalProjectileEnd::not_followed;
    LocalSpellActor actor;  // the slot as it was
    std::uint64_t lifetime_ms = 0;
};
// It ended: a followed actor that lived 20..8000 ms, ended destroyed or removed from the world,
// with a usable last location, publishes that location as a collision event (not the ice block of
// a cast whose surface impact was published already). The slot is freed either way.
LocalProjectileEndResult note_local_spell_actor_end(LocalProjectiles& projectiles, RC::Unreal::UObject* actor,
                                                    const LocalProjectileEndGate& gate, std::uint64_t now);

// The local game's own ice block piece began play at x, y, z: the surface impact of its cast,
// published once per cast. The cast is the newest followed ice block actor's (begun at most 4 s
// ago, of `casting` when an ice block is being cast), else `casting`, else the server's newest
// live ice block projectile of the local player (`server_cast`, `server_projectile`). True when
// published.
struct IceSurfaceEdge {
    std::uint32_t casting = 0;
    std::uint32_t server_cast = 0, server_projectile = 0;
    double x = 0, y = 0, z = 0;
};
bool publish_ice_block_surface(LocalProjectiles& projectiles, const IceSurfaceEdge& edge, std::uint64_t now);

// The server's spawn of one of the local player's projectiles: the followed actor of that spell
// (5 and 6 alike) that began at most 3500 ms ago in this cast or before any cast is known takes
// the cast and the projectile id (one of this cast first, then the newest). True when one did;
// otherwise unconsumed collision events of this cast and spell take the projectile id.
bool bind_local_spell_projectile(LocalProjectiles& projectiles, std::uint16_t spell, std::uint32_t cast_id,
                                 std::uint32_t projectile_id, std::uint64_t now);

// Decides the collision events, oldest first (mod/items' world impact decision): each is dropped
// (stale, a fireball wave, next to a remote proxy, no projectile near it in time) or matched to
// the nearest of the local player's server projectiles of the same cast and spell and sent as a
// world impact request. An event that waits holds the ones behind it.
void consume_native_collisions(ServerSession& session, LocalMagicState& magic, LocalProjectiles& projectiles, std::uint64_t now);

}  // namespace VekMP
