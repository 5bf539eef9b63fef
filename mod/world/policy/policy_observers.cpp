// Actors that begin or end play, and the protection of actors the mod spawned or drives.
#include <algorithm>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using namespace RC::Unreal;

namespace {
// Once the list is this long, further begin plays are counted as observed but not kept for later
// inspection.
constexpr std::size_t kDeferredLimit = 32768;
constexpr std::uint8_t kPickupTracePolicyEndPlay = 4;  // "policy_endplay"

void drop_refs_to(std::vector<WorldObjectRef>& list, UObject* actor) {
    list.erase(std::remove_if(list.begin(), list.end(), [actor](const WorldObjectRef& r) { return r.object == actor; }), list.end());
}
}  // namespace

// Classifies the actor at once when the policy is armed and the actor is in the current world;
// otherwise it is held for inspect_deferred_begin_play. The observed counter also includes the
// mod's own spawns, as it is raised before they are turned away.
void MultiplayerWorldPolicy::on_actor_begin_play(UObject* actor) {
    if (!configured || !settings.enabled || actor == nullptr) return;
    ++counts[kBeginPlayObserved];
    // An actor the mod is spawning right now is the mod's own; its spawner protects it.
    if (own_spawn_depth && own_spawn_depth() > 0) return;
    if (armed && is_in_current_world(actor)) {
        classify_world_object(actor, true);
        return;
    }
    if (deferred_begin_play.size() >= kDeferredLimit || deferred_set.count(actor) != 0) return;
    HeldObject held = hold_object(actor);
    if (held.object == nullptr) return;
    deferred_set.insert(actor);
    deferred_begin_play.push_back(held);
    ++counts[kBeginPlayDeferred];
    report_dirty = true;
}

// Works through the oldest entries first, a bounded number per call. An entry whose object is gone
// or belongs to another world is dropped, not put back, so calling this before the intended world
// is current loses its entries.
void MultiplayerWorldPolicy::inspect_deferred_begin_play() {
    // An actor budget of 5 gives 40 and is raised to 64; a budget of 20 gives 160. Dropped entries
    // count towards the limit too.
    const std::uint32_t limit = std::max<std::uint32_t>(64, 8 * settings.actor_budget);
    std::uint32_t taken = 0;
    while (!deferred_begin_play.empty() && taken < limit) {
        HeldObject held = deferred_begin_play.front();
        deferred_begin_play.pop_front();
        // Erased by stored address even if the object is gone, so that a later actor at that
        // address can be deferred again.
        deferred_set.erase(held.object);
        ++taken;
        UObject* actor = resolve_held(held);
        if (actor != nullptr && is_in_current_world(actor)) {
            classify_world_object(actor, true);
            ++counts[kDeferredBeginPlayInspected];
        }
    }
    if (taken > 0) report_dirty = true;
}

// Removes the actor's address from the policy's containers, since an actor created later may get
// the same address and would inherit its done, protected or quarantined standing.
void MultiplayerWorldPolicy::on_actor_end_play(UObject* actor) {
    const ScopedPickupTraceSpan span(kPickupTracePolicyEndPlay, {}, false);
    if (actor == nullptr) return;
    forget_mechanism_side_entries(actor);
    // One actor can have several keys. The record is compared with the actor before it is erased,
    // because a key may by now lead to another object's record. The index entries themselves go
    // only after the loop, which keeps its iterators valid.
    auto [first, last] = tracked_world_object_keys.equal_range(actor);
    for (auto it = first; it != last; ++it) {
        if (const TrackedWorldObject* record = tracked_world_objects.find(it->second); record != nullptr && record->actor.object == actor) {
            tracked_world_objects.erase(it->second);
            report_dirty = true;
        }
    }
    tracked_world_object_keys.erase(actor);
    // Must run before queued_set loses the actor below: forget_actions_for returns early for an
    // object not in that set, and the action would stay in its queue.
    forget_actions_for(actor);
    // The deferred list holds only objects of its set; the destroy list also holds states that
    // could not be flagged (no save guard yet), so it is always looked through.
    if (deferred_set.count(actor) != 0) {
        deferred_begin_play.erase(std::remove_if(deferred_begin_play.begin(), deferred_begin_play.end(),
                                                 [actor](const HeldObject& h) { return h.object == actor; }),
                                  deferred_begin_play.end());
    }
    drop_refs_to(save_holders, actor);
    drop_refs_to(game_modes, actor);
    drop_refs_to(spawning_managers, actor);
    drop_refs_to(world_settings, actor);
    npc_state_destroy_list.erase(std::remove_if(npc_state_destroy_list.begin(), npc_state_destroy_list.end(),
                                                [actor](const HeldObject& h) { return h.object == actor; }),
                                 npc_state_destroy_list.end());
    drop_refs_to(world_points, actor);
    drop_refs_to(quest_subsystems, actor);
    deferred_set.erase(actor);
    flagged_npc_state_set.erase(actor);
    queued_set.erase(actor);
    done_set.erase(actor);
    save_guarded_set.erase(actor);
    protected_set.erase(actor);
    owned_set.erase(actor);
    // Raised for every actor that ends play, whether or not it was protected.
    ++protection_removals;
    // The saved flags are dropped without being restored, as the actor is leaving play.
    quarantined.erase(actor);
    report_dirty = true;
}

// Cancels a waiting removal and enters the actor in both sets that remove_policy_actor checks, so
// a later action leaves it in place. The protection lasts until on_actor_end_play erases it.
void MultiplayerWorldPolicy::protect_owned_object(UObject* actor) {
    if (actor == nullptr) return;
    forget_actions_for(actor);
    queued_set.erase(actor);
    done_set.erase(actor);
    owned_set.insert(actor);
    protected_set.insert(actor);
    // Undo what a quarantine changed while the actor waited for removal.
    if (auto it = quarantined.find(actor); it != quarantined.end()) {
        // Copied because erasing the entry would leave a reference into it dangling.
        const QuarantineRecord record = it->second;
        quarantined.erase(it);
        // The map is keyed by address, so the record may belong to an earlier object there. Its
        // flags are applied only if the held reference still resolves to this actor; the record is
        // gone either way.
        if (resolve_held(record.actor) == actor) {
            try {
                auto* a = static_cast<AActor*>(actor);
                a->SetActorEnableCollision(record.collision);
                a->SetActorTickEnabled(record.tick);
                a->SetActorHiddenInGame(record.hidden);
            } catch (...) {
            }
        }
    }
}

}  // namespace VekMP
