#pragma once
// The local player's own spell projectiles as the game spawns them: which cast each began in,
// and where each ended (its collision with the world), kept as a small ring of collision events
// that are matched in order to the server's projectiles and reported as world impact requests.

#include <array>
#include <cstdint>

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
    std::uint64_t time_ms = 0;
};

// Events in publication order; a full ring drops its oldest (counted), never a newer one.
struct NativeCollisionRing {
    static constexpr std::size_t kCapacity = 8;
    std::array<NativeCollisionEvent, kCapacity> events{};
    std::size_t head = 0, count = 0;
    std::uint32_t published = 0, consumed = 0, expired = 0, overflowDrops = 0, matchMisses = 0, deferredToPlayer = 0;

    void push(const NativeCollisionEvent& event);
    const NativeCollisionEvent* front() const { return count == 0 ? nullptr : &events[head]; }
    void pop();
};

struct LocalSpellActor {
    RC::Unreal::UObject* actor = nullptr;
    std::uint16_t spell = 0;
    std::uint32_t cast_id = 0;
    std::uint64_t begin_ms = 0;
};

struct LocalProjectiles {
    std::array<LocalSpellActor, 8> actors{};
    NativeCollisionRing collisions;
    // Followed actors whose end published nothing: ended without a usable location, or dropped
    // for a ninth actor.
    std::uint32_t endPlayIgnored = 0;
};

// Every followed actor and every waiting collision event forgotten (a new session); the counters
// stay.
void clear_local_projectile_tracking(LocalProjectiles& projectiles);

// A local spell projectile began play during the cast `cast_id` (the oldest slot is reused).
void note_local_spell_actor_begin(LocalProjectiles& projectiles, RC::Unreal::UObject* actor, std::uint16_t spell,
                                  std::uint32_t cast_id, std::uint64_t now);
// It ended: its last location becomes a collision event. False for an actor not followed or
// without a usable location.
bool note_local_spell_actor_end(LocalProjectiles& projectiles, RC::Unreal::UObject* actor, std::uint64_t now);

// Decides the collision events, oldest first (mod/items' world impact decision): each is dropped
// (stale, a fireball wave, next to a remote proxy, no projectile near it in time) or matched to
// the nearest of the local player's server projectiles of the same cast and spell and sent as a
// world impact request. An event that waits holds the ones behind it.
void consume_native_collisions(ServerSession& session, LocalMagicState& magic, LocalProjectiles& projectiles, std::uint64_t now);

}  // namespace VekMP
