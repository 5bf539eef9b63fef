/*
 * Follows the local player's spell actors in eight slots and turns their ends, and ice block
 * surface hits, into collision events in a ring. The server's projectile id reaches a slot while
 * the actor lives, or the waiting event once it has ended. The consumer then works through the
 * ring from its oldest event, dropping each, sending it as an impact request, or stopping there to
 * try again on a later call.
 */
#include "mod/local/local_projectiles.hpp"

#include <cmath>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/magic/projectile_motion.hpp"
#include "mod/items/magic/world_impact.hpp"
#include "mod/local/magic.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

// Popping before the write keeps the newest events. With head 3 and count 8, the pop gives head 4
// and count 7, and the new event lands at (4 + 7) % 8 = 3, the place just vacated.
void NativeCollisionRing::push(const NativeCollisionEvent& event) {
    if (count == kCapacity) {
        pop();
        ++overflowDrops;
    }
    events[(head + count) % kCapacity] = event;
    last = event;
    ++count;
    ++published;
}

// Only the indices move; the old event's data stays in its place until a later push overwrites it.
void NativeCollisionRing::pop() {
    if (count == 0) return;
    head = (head + 1) % kCapacity;
    --count;
}

namespace {

// A finite location of the actor, within the world.
bool sample_location(LocalSpellActor& slot, std::uint64_t now) {
    // The slot changes only after a complete, in-world read, so a failed read leaves the previous
    // location usable.
    try {
        const std::optional<LocalPose> at = read_pawn_root_pose(slot.actor);
        if (!at || !within_world(at->x, at->y, at->z)) return false;
        slot.x = at->x;
        slot.y = at->y;
        slot.z = at->z;
        slot.location_ms = now;
        ++slot.location_samples;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The ring's last event and its source stay, as does ice_surface_cast.
void clear_local_projectile_tracking(LocalProjectiles& p) {
    p.actors.fill(LocalSpellActor{});
    p.collisions.events.fill(NativeCollisionEvent{});
    p.collisions.head = p.collisions.count = 0;
}

void note_local_spell_actor_begin(LocalProjectiles& p, RC::Unreal::UObject* actor, std::uint16_t spell, std::uint32_t cast_id,
                                  std::uint64_t now) {
    if (actor == nullptr) return;
    LocalSpellActor* slot = nullptr;
    for (LocalSpellActor& a : p.actors) {
        // A repeated begin keeps the first cast id and start time. All slots are searched before
        // one is picked, or an actor could end up in two.
        if (a.actor == actor) return;  // already followed
    }
    for (LocalSpellActor& a : p.actors) {
        if (a.actor == nullptr) {
            slot = &a;
            break;
        }
        // Used only while no free slot has turned up, since a free one ends the loop. Among full
        // slots the earliest start is replaced.
        if (slot == nullptr || a.begin_ms < slot->begin_ms) slot = &a;
    }
    if (slot->actor != nullptr) ++p.endPlayIgnored;
    *slot = LocalSpellActor{};
    slot->actor = actor;
    slot->spell = spell;
    slot->cast_id = cast_id;
    slot->begin_ms = slot->location_ms = now;
    sample_location(*slot, now);
    ++p.started;
}

void sample_local_spell_actor(LocalProjectiles& p, RC::Unreal::UObject* actor, std::uint64_t now) {
    if (actor == nullptr) return;
    for (LocalSpellActor& a : p.actors) {
        if (a.actor != actor) continue;
        if (is_live_object(actor)) sample_location(a, now);
        return;
    }
}

LocalProjectileEndResult note_local_spell_actor_end(LocalProjectiles& p, RC::Unreal::UObject* actor, const LocalProjectileEndGate& gate,
                                                    std::uint64_t now) {
    LocalProjectileEndResult result;
    if (actor == nullptr) return result;
    for (LocalSpellActor& a : p.actors) {
        if (a.actor != actor) continue;
        // The location where it ended, when it can still be read (the per-tick samples come only
        // with the opt-in actor tick hook); else the last one sampled.
        sample_location(a, now);
        // Copied before the slot is reset; the checks and the event below work from this copy.
        result.actor = a;
        a = LocalSpellActor{};
        ++p.ended;
        const LocalSpellActor& ended = result.actor;
        // The times are unsigned, so a start later than now must give 0 and not wrap to a huge
        // lifetime.
        result.lifetime_ms = now > ended.begin_ms ? now - ended.begin_ms : 0;
        // At least one sample is required because an unsampled slot still holds 0, 0, 0, which
        // would pass as a finite location. An actor begun at 1000 and ended at 1015 lived 15 ms
        // and is ignored; one ended at 1020 passes the lifetime test.
        const bool publish = gate.magic_replication && (gate.end_reason == 0 || gate.end_reason == 3) &&
                             ended.location_samples > 0 && result.lifetime_ms >= 20 && result.lifetime_ms <= 8000 &&
                             std::isfinite(ended.x) && std::isfinite(ended.y) && std::isfinite(ended.z) &&
                             !(ended.spell == 11 && ended.cast_id != 0 && ended.cast_id == gate.ice_surface_cast);
        if (!publish) {
            ++p.endPlayIgnored;
            result.outcome = LocalProjectileEnd::ignored;
            return result;
        }
        p.collisions.push({static_cast<float>(ended.x), static_cast<float>(ended.y), static_cast<float>(ended.z), ended.spell,
                           ended.cast_id, ended.projectile_id, now});
        p.collisions.last_source = u"AActor::EndPlay";
        result.outcome = LocalProjectileEnd::published;
        return result;
    }
    return result;
}

bool publish_ice_block_surface(LocalProjectiles& p, const IceSurfaceEdge& edge, std::uint64_t now) {
    constexpr std::uint16_t kIceBlock = 11;
    const LocalSpellActor* chosen = nullptr;
    for (const LocalSpellActor& a : p.actors) {
        // The start is compared with now before subtracting, so the unsigned age cannot wrap.
        if (a.actor == nullptr || a.spell != kIceBlock || a.cast_id == 0 || a.begin_ms > now || now - a.begin_ms > 4000) continue;
        if (edge.casting != 0 && a.cast_id != edge.casting) continue;
        if (chosen == nullptr || a.begin_ms > chosen->begin_ms) chosen = &a;
    }
    // With no matching actor and casting 7, the event carries cast 7 and projectile 0, which a
    // later bind can fill in. The server's cast and projectile are taken as a pair, and only when
    // no local cast is known.
    std::uint32_t cast = chosen != nullptr ? chosen->cast_id : edge.casting;
    std::uint32_t projectile = chosen != nullptr ? chosen->projectile_id : 0;
    if (cast == 0) {
        cast = edge.server_cast;
        projectile = edge.server_projectile;
    }
    // Several pieces of one ice block may begin play; remembering the cast lets only the first of
    // them publish.
    if (cast == 0 || cast == p.ice_surface_cast || !within_world(edge.x, edge.y, edge.z)) return false;
    p.ice_surface_cast = cast;
    p.collisions.push({static_cast<float>(edge.x), static_cast<float>(edge.y), static_cast<float>(edge.z), kIceBlock, cast,
                       projectile, now});
    p.collisions.last_source = u"BP_IceBlockPiece::BeginPlay";
    return true;
}

bool bind_local_spell_projectile(LocalProjectiles& p, std::uint16_t spell, std::uint32_t cast_id, std::uint32_t projectile_id,
                                 std::uint64_t now) {
    LocalSpellActor* chosen = nullptr;
    for (LocalSpellActor& a : p.actors) {
        // A slot with cast id 0 is accepted for any cast, and takes on this cast's id when chosen.
        if (a.actor == nullptr || !spells_match(a.spell, spell) || a.begin_ms == 0 || a.begin_ms > now ||
            now - a.begin_ms > 3500 || (a.cast_id != 0 && a.cast_id != cast_id)) {
            continue;
        }
        if (chosen == nullptr) {
            chosen = &a;
            continue;
        }
        const bool same = a.cast_id == cast_id, chosen_same = chosen->cast_id == cast_id;
        // A matching cast id outranks age. When binding cast 9, an actor of cast 9 begun at 4800
        // beats one with cast 0 begun at 5000; between two equals the later start wins.
        if (same != chosen_same ? same : a.begin_ms > chosen->begin_ms) chosen = &a;
    }
    if (chosen != nullptr) {
        chosen->cast_id = cast_id;
        chosen->projectile_id = projectile_id;
        return true;
    }
    // An actor that already ended: its event still waits for the projectile.
    NativeCollisionRing& ring = p.collisions;
    // Goes through every waiting event without stopping at a match, but an id already bound is
    // never replaced.
    for (std::size_t i = 0; i < ring.count; ++i) {
        NativeCollisionEvent& e = ring.events[(ring.head + i) % NativeCollisionRing::kCapacity];
        if (e.cast_id == cast_id && e.projectile_id == 0 && spells_match(e.spell, spell)) e.projectile_id = projectile_id;
    }
    // The last event is a separate copy, so updating the ring entry does not reach it.
    if (ring.last.cast_id == cast_id && ring.last.projectile_id == 0 && spells_match(ring.last.spell, spell))
        ring.last.projectile_id = projectile_id;
    return false;
}

void consume_native_collisions(ServerSession& session, LocalMagicState& magic, LocalProjectiles& p, std::uint64_t now) {
    if (p.collisions.front() == nullptr) return;
    // The live remote proxies: an end next to one was a player hit, which that path reports.
    std::vector<Vector3d> proxies;
    // Gathered once before the loop, so all events in this call are judged against the same proxy
    // positions.
    for (std::uint32_t id : session.list_remote_player_ids()) {
        const RemotePlayerState* record = session.registry.find_player_state(id);
        auto* proxy = record != nullptr ? static_cast<RC::Unreal::UObject*>(record->proxy_actor) : nullptr;
        if (proxy == nullptr || !is_live_object(proxy)) continue;
        if (const std::optional<LocalPose> at = read_pawn_root_pose(proxy)) proxies.push_back({at->x, at->y, at->z});
    }
    const double now_ms = session.services().now_ms();
    // The pointer refers to the ring's own storage, so the pop has to come after the last use of
    // the event.
    while (const NativeCollisionEvent* event = p.collisions.front()) {
        const WorldImpactEvent e{event->x, event->y, event->z, event->spell, event->cast_id, event->projectile_id, event->time_ms};
        const WorldImpactDecision decision =
            decide_world_impact(e, session.local_cast.projectiles, session.player_id, proxies, now, now_ms);
        if (const std::u16string_view word = world_impact_status(decision.step); !word.empty()) session.local_cast.magic_stage = word;
        switch (decision.step) {
            // Returning without a pop keeps this event at the front for the next call.
            case WorldImpactStep::wait: return;
            case WorldImpactStep::expired: ++p.collisions.expired; break;
            case WorldImpactStep::match_missed: ++p.collisions.matchMisses; break;
            case WorldImpactStep::deferred_to_player: ++p.collisions.deferredToPlayer; break;
            case WorldImpactStep::send: {
                SpellProjectileSlot& match = *decision.record;
                LocalProjectileRef ref{match.projectile_id, match.owner_id, match.cast_id, true, &match.impact_requested};
                // A failed send also leaves the event queued, so the request is tried again later.
                if (!send_world_impact_request(session, magic, ref, event->x, event->y, event->z)) return;
                break;
            }
            default: break;
        }
        // Counts dropped events as well as sent ones.
        ++p.collisions.consumed;
        p.collisions.pop();
    }
}

}  // namespace VekMP
