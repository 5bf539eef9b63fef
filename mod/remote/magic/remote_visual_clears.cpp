/*
 * Takes down what a remote player's record holds of magic and ranged visuals and puts its fields
 * and status texts back to resting values. With `destroy` set, each engine object is released
 * while the record still points to it, and the slot is overwritten afterwards; the other order
 * would lose the pointer. clear_remote_magic_presentation runs the orb and rune aura clears and
 * then its own; clear_remote_visuals_for_world_transition covers the ranged side and does not call
 * it, so a full clear needs both.
 */
#include "mod/remote/magic/remote_visual_clears.hpp"

#include "mod/items/combat/impact_effects.hpp"
#include "mod/items/magic/ice_block.hpp"
#include "mod/items/magic/projectile_visuals.hpp"
#include "mod/items/magic/ranged_shots.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"

namespace VekMP {

void clear_remote_spell_orb(RemotePlayerState& record, bool destroy) {
    RemoteSpellPresentation& spell = record.items.spell;
    if (destroy) clear_remote_spell_orb(spell);
    RuneVisual& v = spell.visual;
    // Reset in both modes, because without `destroy` the one-argument overload has not run.
    v.actor = v.root = v.attach_mesh = nullptr;
    v.visible = v.needs_attach = false;
    v.made_for = 0;
    record.orb_flag = 1;
    record.spell_visual_status[kFloatingStatus] = u"inactive";
    record.spell_visual_status[kVisualStatus] = destroy ? u"destroyed" : u"cleared-for-world-transition";
}

void clear_remote_rune_aura(RemotePlayerState& record, bool destroy) {
    RemoteSpellPresentation& spell = record.items.spell;
    if (destroy) {
        // An active cue is told it goes before it is destroyed.
        auto* cue = static_cast<RC::Unreal::UObject*>(spell.floating.legacy_cue);
        // This has to come before clear_remote_charge_visuals, which removes the cue. The answer
        // of call_on_remove picks the counter that goes up.
        if (cue != nullptr && is_live_object(cue) && record.orb_flag != 0) ++(call_on_remove(cue) ? spell.cue_removes_ran : spell.cue_removes_failed);
        clear_remote_charge_visuals(spell);
    }
    spell.floating = FloatingRune{};
    for (int slot : {kFloatingStatus, kChargeStatus, kAuraStatus}) record.spell_visual_status[slot] = u"cleared";
}

void clear_remote_magic_presentation(RemotePlayerState& record, bool destroy) {
    // The cast visual: the stored cast state and a deferred one start from their defaults.
    reset_cast_record(record.spell_cast_state);
    reset_cast_record(record.deferred_visual_state);
    // Without this, a cast put off until it could be shown would still be pending after the clear.
    record.deferredVisualPending = false;
    // The orb goes first: it sets orb_flag to 1, which the aura clear tests before telling the
    // cue, and its "inactive" floating status is then replaced by "cleared".
    clear_remote_spell_orb(record, destroy);
    clear_remote_rune_aura(record, destroy);
    RemoteSpellPresentation& spell = record.items.spell;
    // With null arguments no end sound is played.
    if (destroy) clear_remote_spell_visuals(spell, nullptr, nullptr, nullptr);
    spell.persistent.orb = spell.persistent.light = spell.persistent.mesh = nullptr;
    // Whatever else `persistent` holds is not reset by these lines.
    spell.persistent.retry_ms = 0;
    record.spell_visual_status[kPersistentStatus] = u"cleared";
    for (SpellProjectileSlot& slot : record.spell_projectiles) {
        if (destroy) clear_spell_projectile(slot);
        slot = SpellProjectileSlot{};
    }
    for (BurnEffectEntry& entry : record.items.impact.burns) {
        if (destroy) release_burn_entry(entry);
        entry = BurnEffectEntry{};
    }
    if (destroy) clear_ice_block_pieces(record.items.ice_pieces);
    record.items.ice_pieces = IceBlockPieces{};
}

std::u16string_view clear_remote_visuals_for_world_transition(RemotePlayerState& record, bool destroy) {
    for (RangedShotSlot& shot : record.ranged_shots) {
        if (destroy) destroy_projectile_visual(shot);
        shot = RangedShotSlot{};
    }
    if (destroy) {
        clear_remote_ranged_visuals(record.items.ranged, record.nocked_arrow, true, static_cast<RC::Unreal::UObject*>(record.proxy_actor));
    } else {
        // Only the named fields are forgotten here; the rest of the ranged visual and of the arrow
        // slot keeps its values.
        RemoteRangedVisual& v = record.items.ranged;
        v.weapon = v.quiver = v.ammo = RangedPart{};
        v.attached_item = 0;
        NockedArrowSlot& a = record.nocked_arrow;
        a.visual_component = a.parent = nullptr;
        a.handle = 0;
        a.placement = 0;
        a.visible = false;
    }
    // Raised after either branch, so both modes leave the refresh requested.
    record.items.ranged.refresh = record.items.ranged.quiver_refresh = true;
    // The last ranged state message is taken again from the next one.
    reset_ranged_record(record.ranged_state);
    record.appearance_status[0] = destroy ? u"visuals-destroyed" : u"world-transition";
    return destroy ? u"visuals-destroyed" : u"visuals-cleared-for-world-transition";
}

}  // namespace VekMP
