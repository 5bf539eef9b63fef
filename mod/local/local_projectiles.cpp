#include "mod/local/local_projectiles.hpp"

#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/magic/world_impact.hpp"
#include "mod/local/magic.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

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

void clear_local_projectile_tracking(LocalProjectiles& p) {
    p.actors.fill(LocalSpellActor{});
    p.collisions.events.fill(NativeCollisionEvent{});
    p.collisions.head = p.collisions.count = 0;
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
    if (slot->actor != nullptr && slot->actor != actor) ++p.endPlayIgnored;
    *slot = LocalSpellActor{actor, spell, cast_id, now};
}

bool note_local_spell_actor_end(LocalProjectiles& p, RC::Unreal::UObject* actor, std::uint64_t now) {
    if (actor == nullptr) return false;
    for (LocalSpellActor& a : p.actors) {
        if (a.actor != actor) continue;
        const LocalSpellActor ended = a;
        a = LocalSpellActor{};
        const std::optional<LocalPose> at = read_pawn_root_pose(actor);
        if (!at || !within_world(at->x, at->y, at->z)) {
            ++p.endPlayIgnored;
            return false;
        }
        p.collisions.push({static_cast<float>(at->x), static_cast<float>(at->y), static_cast<float>(at->z), ended.spell,
                           ended.cast_id, now});
        return true;
    }
    return false;
}

void consume_native_collisions(ServerSession& session, LocalMagicState& magic, LocalProjectiles& p, std::uint64_t now) {
    if (p.collisions.front() == nullptr) return;
    // The live remote proxies: an end next to one was a player hit, which that path reports.
    std::vector<Vector3d> proxies;
    for (std::uint32_t id : session.list_remote_player_ids()) {
        const RemotePlayerState* record = session.registry.find_player_state(id);
        auto* proxy = record != nullptr ? static_cast<RC::Unreal::UObject*>(record->proxy_actor) : nullptr;
        if (proxy == nullptr || !is_live_object(proxy)) continue;
        if (const std::optional<LocalPose> at = read_pawn_root_pose(proxy)) proxies.push_back({at->x, at->y, at->z});
    }
    const double now_ms = session.services().now_ms();
    while (const NativeCollisionEvent* event = p.collisions.front()) {
        const WorldImpactEvent e{event->x, event->y, event->z, event->spell, event->cast_id, 0, event->time_ms};
        const WorldImpactDecision decision =
            decide_world_impact(e, session.local_cast.projectiles, session.player_id, proxies, now, now_ms);
        if (const std::u16string_view word = world_impact_status(decision.step); !word.empty()) session.local_cast.magic_stage = word;
        switch (decision.step) {
            case WorldImpactStep::wait: return;
            case WorldImpactStep::expired: ++p.collisions.expired; break;
            case WorldImpactStep::match_missed: ++p.collisions.matchMisses; break;
            case WorldImpactStep::deferred_to_player: ++p.collisions.deferredToPlayer; break;
            case WorldImpactStep::send: {
                SpellProjectileSlot& match = *decision.record;
                LocalProjectileRef ref{match.projectile_id, match.owner_id, match.cast_id, true, &match.impact_requested};
                if (!send_world_impact_request(session, magic, ref, event->x, event->y, event->z)) return;
                break;
            }
            default: break;
        }
        ++p.collisions.consumed;
        p.collisions.pop();
    }
}

}  // namespace VekMP
