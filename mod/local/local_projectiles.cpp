#include "mod/local/local_projectiles.hpp"

#include "mod/engine/engine_objects.hpp"
#include "mod/local/magic.hpp"
#include "mod/local/pawn_pose.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

namespace {

constexpr std::uint64_t kCollisionWaitMs = 1500;

bool same_spell(std::uint16_t a, std::uint16_t b) {
    const auto norm = [](std::uint16_t s) { return s == 6 ? std::uint16_t{5} : s; };
    return norm(a) == norm(b);
}

}  // namespace

void NativeCollisionRing::push(const NativeCollisionEvent& event) {
    if (count == kCapacity) {
        pop();
        ++overflowDrops;
    }
    events[(head + count) % kCapacity] = event;
    ++count;
    ++published;
}

void NativeCollisionRing::pop() {
    if (count == 0) return;
    head = (head + 1) % kCapacity;
    --count;
}

void note_local_spell_actor_begin(LocalProjectiles& p, RC::Unreal::UObject* actor, std::uint16_t spell, std::uint32_t cast_id,
                                  std::uint64_t now) {
    LocalSpellActor* slot = nullptr;
    for (LocalSpellActor& a : p.actors) {
        if (a.actor == nullptr || a.actor == actor) {
            slot = &a;
            break;
        }
        if (slot == nullptr || a.begin_ms < slot->begin_ms) slot = &a;
    }
    *slot = LocalSpellActor{actor, spell, cast_id, now};
}

bool note_local_spell_actor_end(LocalProjectiles& p, RC::Unreal::UObject* actor, std::uint64_t now) {
    if (actor == nullptr) return false;
    for (LocalSpellActor& a : p.actors) {
        if (a.actor != actor) continue;
        const LocalSpellActor ended = a;
        a = LocalSpellActor{};
        const std::optional<LocalPose> at = read_pawn_root_pose(actor);
        if (!at || !within_world(at->x, at->y, at->z)) return false;
        p.collisions.push({static_cast<float>(at->x), static_cast<float>(at->y), static_cast<float>(at->z), ended.spell,
                           ended.cast_id, now});
        return true;
    }
    return false;
}

void consume_native_collisions(ServerSession& session, LocalMagicState& magic, LocalProjectiles& p, std::uint64_t now) {
    while (const NativeCollisionEvent* event = p.collisions.front()) {
        SpellProjectileSlot* match = nullptr;
        for (SpellProjectileSlot& slot : session.local_cast.projectiles) {
            if (slot.live && !slot.impact_requested && slot.owner_id == session.player_id && slot.cast_id == event->cast_id &&
                same_spell(slot.spell_id, event->spell)) {
                match = &slot;
                break;
            }
        }
        const bool waiting = now >= event->time_ms && now - event->time_ms <= kCollisionWaitMs;
        bool sent = false;
        if (match != nullptr) {
            LocalProjectileRef ref{match->projectile_id, match->owner_id, match->cast_id, true, &match->impact_requested};
            sent = send_world_impact_request(session, magic, ref, event->x, event->y, event->z);
        }
        if (!sent) {
            if (waiting) return;
            ++p.collisions.expired;
            p.collisions.pop();
            continue;
        }
        ++p.collisions.consumed;
        p.collisions.pop();
    }
}

}  // namespace VekMP
