/*
 * Starts the visible and audible effects of spell impacts through engine calls and tracks the
 * burns it has started. An impact effect is let go once spawned, with only its projectile id
 * remembered for the sound, while a burn component stays in one of the slots of state.burns until
 * release_burn_entry destroys it. The expiry time is set here and compared to choose which burn to
 * evict; it does not stop an effect by itself. Both entry points report through the shared
 * counters and the status word.
 */
#include "mod/items/combat/impact_effects.hpp"

#include <cmath>
#include <cstring>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/combat/packet_fields.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Turns each byte into one UTF-16 unit, which is correct for ASCII only; the log lines built here
// are numbers and plain words.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool activate(UObject* effect, bool attached) {
    return call_ufunction_with_bool_params(effect, u"ActivateSystem", u"bFlagAsJustAttached", attached);
}

}  // namespace

void release_burn_entry(BurnEffectEntry& entry) {
    // The engine calls need a live object, but the entry is cleared either way, so an effect the
    // engine has already collected still frees its slot.
    if (is_live_object(entry.effect)) {
        call_ufunction_without_params(entry.effect, u"DeactivateSystem");
        call_ufunction_without_params(entry.effect, u"Deactivate");
        destroy_component(entry.effect);
    }
    entry = BurnEffectEntry{};
}

bool spawn_spell_impact_vfx(ImpactEffectState& state, ImpactEffectCounters& counters, std::u16string& status,
                            const ImpactEffectContext& context, const SpellImpactView& impact) {
    // Refused without touching status or counters, so the earlier status word stays.
    if (!is_live_object(context.local_pawn) || !std::isfinite(impact.x) || !std::isfinite(impact.y) || !std::isfinite(impact.z)) {
        return false;
    }
    if (!is_live_object(context.impact_system)) {
        status = u"impact-vfx-asset-unavailable";
        ++counters.visualSpawnFailures;
        return false;
    }
    UObject* spawned = spawn_niagara_at_location(context.local_pawn, context.impact_system, {impact.x, impact.y, impact.z},
                                                 {}, {1, 1, 1}, true, true);
    if (!is_live_object(spawned)) {
        status = u"impact-vfx-spawn-failed";
        ++counters.visualSpawnFailures;
        return false;
    }
    ++counters.impactNiagaraSpawns;
    // The id is stored only after the sound has played, so a failed sound can be tried again on
    // the projectile's next impact. Only the last id is kept: impacts of projectiles 5, 6, 5 play
    // three sounds.
    if (state.last_impact_sound_projectile != impact.projectile_id && play_fmod_event_attached(context.impact_sound, spawned)) {
        state.last_impact_sound_projectile = impact.projectile_id;
    }
    status = u"impact-vfx-spawned";
    if (context.log) {
        context.log(widen("magic: spell impact Niagara spawned spell=" + std::to_string(impact.spell_id) + " projectile=" +
                          std::to_string(impact.projectile_id) + " target=" + std::to_string(impact.target_id)));
    }
    return true;
}

bool refresh_burn_vfx(ImpactEffectState& state, ImpactEffectCounters& counters, std::u16string& status,
                      const ImpactEffectContext& context, const SpellImpactView& impact) {
    if (impact.kind != 1 || impact.target_id == 0 || impact.effect != 2) return false;
    UObject* actor = context.player_actor ? context.player_actor(impact.target_id) : nullptr;
    if (!is_live_object(actor)) {
        status = u"burn-vfx-target-unavailable";
        return false;
    }
    if (!is_live_object(context.burn_asset)) {
        ++counters.visualSpawnFailures;
        status = u"burn-vfx-asset-unavailable";
        return false;
    }
    const double now = context.now_ms;
    for (BurnEffectEntry& entry : state.burns) {
        if (!entry.in_use || entry.target_id != impact.target_id) continue;
        // An effect is reused only while it is live and still bound to the player's current actor.
        // If the player has a new actor, the old effect is released below and its slot is free for
        // the search that follows.
        if (is_live_object(entry.effect) && entry.target == actor) {
            // The lifetime restarts from this hit and does not add up: hits at 10000 and 11000
            // expire at 13400.
            entry.expiry_ms = now + kBurnLifetimeMs;
            set_actor_parameter(entry.effect, u"state", actor);
            activate(entry.effect, entry.attached);
            status = u"burn-vfx-refreshed";
            return true;
        }
        release_burn_entry(entry);
    }
    BurnEffectEntry* slot = nullptr;
    for (BurnEffectEntry& entry : state.burns) {
        if (!entry.in_use) {
            slot = &entry;
            break;
        }
    }
    if (slot == nullptr) {
        // With all slots taken, the burn that expires first gives way, the lower index winning a
        // tie: expiries 5000, 4200, 6100, 4800 evict the second. This happens before the spawn, so
        // a failed spawn leaves the slot empty.
        slot = &state.burns[0];
        for (BurnEffectEntry& entry : state.burns)
            if (entry.expiry_ms < slot->expiry_ms) slot = &entry;
        release_burn_entry(*slot);
    }
    // The cast is unchecked, so player_actor must return an actor.
    const FVector at = static_cast<AActor*>(actor)->K2_GetActorLocation();
    UObject* effect = spawn_emitter_at_location(actor, context.burn_asset, {at.X, at.Y, at.Z}, {}, {1, 1, 1}, false, false);
    if (!is_live_object(effect)) {
        ++counters.visualSpawnFailures;
        status = u"burn-vfx-spawn-failed";
        return false;
    }
    // The character mesh is preferred as parent, with the root component as fallback. A failed
    // attachment is counted but does not end the burn; the flag is passed on to the activation.
    UObject* parent = find_component_with_name_parts(actor, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
    if (!is_live_object(parent)) parent = read_object_property(actor, u"RootComponent");
    bool attached = false;
    if (is_live_object(parent)) attached = attach_to_component_socket(effect, parent, u"None", false);
    attached ? ++counters.burnAttachSuccesses : ++counters.burnAttachFailures;
    // The actor is bound before activation so that the effect starts with its parameter set.
    // Auto-destroy is turned off because the entry keeps the pointer and a later hit activates the
    // same component again.
    const bool bound = set_actor_parameter(effect, u"state", actor);
    call_ufunction_with_bool_params(effect, u"SetAutoDestroy", u"bInAutoDestroy", false);
    call_ufunction_with_bool_params(effect, u"SetComponentTickEnabled", u"bEnabled", true);
    call_ufunction_with_bool_params(effect, u"SetHiddenInGame", u"NewHidden", false, u"bPropagateToChildren", false);
    call_ufunction_with_bool_params(effect, u"SetVisibility", u"bNewVisibility", true, u"bPropagateToChildren", false);
    // Activate is called only when ActivateSystem fails.
    const bool started = activate(effect, attached) || call_ufunction_with_bool_params(effect, u"Activate", u"bReset", true);
    if (!bound || !started) {
        // The slot is not filled yet, so a temporary entry hands the effect to release_burn_entry.
        // Without this the component would live on with no entry to destroy it.
        BurnEffectEntry failed;
        failed.effect = effect;
        release_burn_entry(failed);
        ++counters.visualSpawnFailures;
        status = bound ? u"burn-vfx-activation-failed" : u"burn-vfx-target-bind-failed";
        return false;
    }
    *slot = BurnEffectEntry{impact.target_id, actor, effect, now + kBurnLifetimeMs, attached, true};
    ++counters.burnSpawns;
    status = u"burn-vfx-spawned";
    if (context.log) {
        context.log(widen("magic: P_FireState attached target=" + std::to_string(impact.target_id) + " projectile=" +
                          std::to_string(impact.projectile_id) + " componentAttached=" + (attached ? "true" : "false")));
    }
    return true;
}

}  // namespace VekMP
