// Poses the action path puts on a proxy as synthetic actions (the stance idle of the hands, a
// short hit recovery, the defeated visuals), and the hand-back to the ground overlay.
#include <cmath>

#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/local/action_lookups.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_snapshot_view.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"

namespace VekMP {

using RC::Unreal::UObject;

// Turns the weapon, stance and life state in a player's record into an action that can be bound to
// the mesh. Both appliers work alike: they pick an animation from the shared tables and return
// false, leaving the record as it was, when none is loaded. Otherwise they end the old action
// through reset_remote_action_state and write the new one with visualPending set and the binding
// at stage 0. The reset must come first, because it reads the old visual flags.
// restore_remote_ground_overlay uses the same reset, then keeps the running ground overlay or
// clears the locomotion binding.
std::uint8_t held_weapon_kind(const RemotePlayerState& record) { return record.equipmentInHand ? record.equipmentWeapon : 0; }

// Kinds 7 to 9 from record_weapon_kind count only during a cast or a ranged action, and then win
// over the held weapon even if equipmentInHand is false. Otherwise the held kind decides, and one
// outside 1 to 9 becomes 0.
std::uint8_t stance_hand_kind(const RemotePlayerState& record) {
    const std::uint8_t ready = record_weapon_kind(&record, remote_spell_cast_active(record), remote_ranged_hand_active(record));
    if (ready >= 7 && ready <= 9 && (remote_spell_cast_active(record) || remote_ranged_hand_active(record))) return ready;
    const std::uint8_t held = held_weapon_kind(record);
    return held >= 1 && held <= 9 ? held : 0;
}

bool apply_remote_combat_stance(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh, bool recovery) {
    std::u16string& stage = ctx.presentation->combat_stage();
    if (!is_live_object(mesh)) return false;
    const std::uint8_t hand = stance_hand_kind(record);
    // With no usable kind in hand the equipped one is looked at, so that the test below can refuse
    // a melee stance whose weapon is not drawn.
    const std::uint8_t kind = hand != 0 ? hand : record.equipmentWeapon;
    const bool melee = kind >= 1 && kind <= 6;
    if (melee && !record.equipmentInHand) {
        stage = ctx.presentation->remote_action_status = u"remote-melee-stance-without-weapon";
        return false;
    }
    // A bow, crossbow or rune in hand is named although the idle is the fists'.
    const std::uint8_t weapon = melee ? kind : hand;
    const bool guard = record.equipmentStance == 1 || record.equipmentStance == 3;
    // Kind 4 with stance 3 gives 4 + 1 = slot 5, the two-handed guard; kind 3 with stance 0 gives
    // slot 2. A bow (7) is not melee and lands in slot 0 or 1, the fists.
    const int slot = (!melee ? 0 : (kind == 2 || kind == 4 || kind == 6) ? 4 : 2) + (guard ? 1 : 0);
    CombatAssetTables& t = ctx.presentation->combat_assets;
    AnimAssetEntry asset = t.stance_idles[slot];
    // An empty slot is resolved on the spot, so a stance need not wait for the preload.
    if (!entry_loaded(asset)) asset = resolve_stance_idle_asset(melee ? kind : 0, record.equipmentStance);
    if (!entry_loaded(asset)) {
        stage = ctx.presentation->remote_action_status = u"remote-stance-asset-unavailable";
        return false;
    }
    asset.duration_ms = 1000;
    t.stance_idles[slot] = asset;
    // The table has just changed; ~0 makes the next validate_tables check it again even within the
    // same tick.
    t.validated_tick = ~0ull;
    // Slot 0 and fist_stance hold the same idle and validate_tables wants both loaded, so they are
    // written together.
    if (slot == 0) {
        t.fist_stance = asset;
        ctx.state(record).action.preload.stage_preloaded[kStanceStage] = true;
    }
    // The ids, the variant, the server start, the combo and the sub-kind stay those of the
    // previous visual.
    const std::uint32_t action_id = record.actionId, event_id = record.visualEventId, attack_id = record.actionItemId;
    const std::uint32_t variant = record.actionVisual;
    const std::uint64_t server_ms = record.actionServerMs;
    const std::uint8_t combo = record.actionAttackCount, sub_kind = record.actionInteraction;
    reset_remote_action_state(ctx, record);
    record.actionId = action_id;
    record.visualEventId = event_id;
    record.actionItemId = attack_id;
    record.actionVisual = variant;
    record.actionServerMs = server_ms;
    record.actionAttackCount = combo;
    record.actionInteraction = sub_kind;
    record.actionType = recovery ? kActionHitReact : kActionCombatStance;
    record.phase = recovery ? kPhaseHitReactEnd : kPhaseCombatStance;
    record.actionWeapon = weapon;
    record.actionStance = record.equipmentStance;
    // A recovery borrows the stance idle but ends after 320 ms; a stance runs the entry's 1000 ms.
    record.durationMs = recovery ? 320u : static_cast<std::uint32_t>(asset.duration_ms);
    record.montageId = asset.id;
    record.actionStartMs = record.actionReceivedMs = remote_tick_ms();
    record.actionFlags = recovery ? 0 : 0x8;
    record.visualPending = true;
    record.visualActive = false;
    record.recoveryToLocomotion = recovery;
    ctx.state(record).action.binding.init_phase = 0;
    stage = recovery ? u"remote-hit-recovery-pending" : u"remote-stance-pending";
    ctx.presentation->remote_action_status = stage;
    return true;
}

// Places the visual on the local clock, so a late message joins it part way in. With a server time
// of 50000 and an offset of 2000 the start is 52000; at now = 52400 the visual is already 400 ms
// old. Knockdowns, the loop (mode 2) and an unknown clock start at now.
std::uint64_t life_visual_start_ms(const RemoteContext& ctx, bool knockdown, std::uint8_t mode, std::uint64_t life_server_ms,
                                  std::uint64_t now) {
    if (knockdown || mode == 2 || !ctx.server_clock_known || life_server_ms == 0) return now;
    const double t = static_cast<double>(life_server_ms) + ctx.server_clock_offset_ms;
    // A start more than 1000 ms ahead is refused. The finite and negative tests must precede the
    // cast, which is undefined for such values.
    if (!std::isfinite(t) || t < 0.0 || t > static_cast<double>(now) + 1000.0) return now;
    return static_cast<std::uint64_t>(t);
}

// Modes 1, 2 and 3 are entry, loop and exit of the defeated pose. lifeVisualDirty is cleared only
// on success, so a call that found no asset leaves the request standing.
bool apply_remote_life_visual(const RemoteContext& ctx, RemotePlayerState& record, UObject* mesh) {
    const std::uint8_t mode = record.lifeVisualMode;
    if (!is_live_object(mesh) || mode < 1 || mode > 3) return false;
    CombatAssetTables& t = ctx.presentation->combat_assets;
    const bool knockdown = record.transientKnockdown;
    AnimAssetEntry asset;
    std::uint32_t duration = 0;
    if (mode == 1) {
        const int direction = record.transientKnockdownDirection > 3 ? 0 : record.transientKnockdownDirection;
        static constexpr std::uint32_t kEntryMs[4] = {1947, 1920, 2133, 2133};
        // A push that is not loaded falls back to the common entry; the knockdown then takes 1947
        // ms, the same as direction 0.
        if (knockdown && entry_loaded(t.defeated_pushes[direction])) {
            asset = t.defeated_pushes[direction];
            duration = kEntryMs[direction];
        } else {
            asset = t.defeated[0];
            duration = knockdown ? 1947 : 2433;
        }
    } else if (mode == 2) {
        asset = t.defeated[1];
        duration = 11100;
    } else {
        asset = t.defeated[2];
        duration = knockdown ? 4480 : 5600;
    }
    if (!entry_loaded(asset)) {
        ctx.presentation->combat_stage() = ctx.presentation->remote_action_status = u"remote-life-visual-asset-unavailable";
        return false;
    }
    // Only the action id survives here, while the stance also keeps variant, combo and the rest.
    const std::uint32_t action_id = record.actionId;
    reset_remote_action_state(ctx, record);
    record.actionId = action_id;
    record.actionType = kActionDeath;
    record.phase = mode == 3 ? kPhaseDeathEnd : kPhaseDeathStart;
    record.actionInteraction = mode;
    // A knockdown is identified by its own event key, cut to 32 bits, and any other life visual by
    // the life state revision.
    record.visualEventId = knockdown ? static_cast<std::uint32_t>(record.transientKnockdownEventKey) : record.lifeStateRevision;
    record.durationMs = duration;
    record.montageId = asset.id;
    const std::uint64_t now = remote_tick_ms();
    record.actionServerMs = knockdown ? 0 : record.lifeStateServerTimeMs;
    record.actionReceivedMs = now;
    record.actionStartMs = life_visual_start_ms(ctx, knockdown, mode, record.lifeStateServerTimeMs, now);
    record.actionFlags = mode == 2 ? 0x8 : 0;
    record.endPhaseReached = record.lifeState == 2;
    record.visualPending = true;
    record.visualActive = false;
    ctx.state(record).action.binding.init_phase = 0;
    record.lifeVisualDirty = false;
    ctx.presentation->combat_stage() = mode == 1   ? u"remote-defeated-entry-pending"
                                     : mode == 2 ? u"remote-defeated-loop-pending"
                                                 : u"remote-defeated-standup-pending";
    ctx.presentation->remote_action_status = ctx.presentation->combat_stage();
    return true;
}

// The fields are cleared last: the prop release needs the old visualEventId, and the overlay test
// needs the old visual flags.
void reset_remote_action_state(const RemoteContext& ctx, RemotePlayerState& record) {
    // The props of a scripted visual are kept by its revision (the visual's event id).
    if (record.scriptedVisualActive) request_scripted_prop_release(record.player_id, record.visualEventId);
    // Only an action that was armed or playing has layers on the overlay to take back; a reset of
    // an idle record leaves the overlay's binding alone (a mount's stroke plays on the same mesh).
    if (record.visualPending || record.visualActive || record.scriptedVisualActive) reset_remote_locomotion_overlay(ctx, record, true);
    clear_remote_action_fields(record);
}

void restore_remote_ground_overlay(const RemoteContext& ctx, RemotePlayerState& record) {
    RemotePresentationRecord& state = ctx.state(record);
    // Counted before the reset, while the flags still tell whether an action was running.
    if (record.visualPending || record.visualActive) ++ctx.presentation->restores_during_action;
    reset_remote_action_state(ctx, record);
    state.action.binding.init_phase = 0;
    record.playing_montage = nullptr;
    LocomotionState& l = state.locomotion;
    GroundOverlayBinding& overlay = state.overlay;
    UObject* live = get_anim_instance(overlay.mesh);
    bool resident = false;
    try {
        // The overlay is resident only if the mesh still runs the very instance that was recorded
        // and its class fits. An exception during the check counts as not resident.
        resident = is_live_object(overlay.mesh) && is_live_object(overlay.instance) && ctx.overlay_class != nullptr &&
                   live == overlay.instance && overlay.instance->IsA(ctx.overlay_class);
    } catch (...) {
        resident = false;
    }
    // The resident overlay is taken over without a new bind: locomotion is set straight to its
    // bound state. Busy special hands, a non-ground state or a dead blend space rule this out.
    if (resident && !special_hand_busy(record) && !is_non_ground_state(record.anim_state) && is_live_object(l.blend_space)) {
        l.bound_mesh = overlay.mesh;
        record.remote_anim_instance = overlay.instance;
        l.sequence_state = 1;
        l.blend_mode = 0;
        l.pending_mode = 0;
        l.overlay_stage = 5;
        l.bind_ticks[0] = l.bind_ticks[1] = ctx.engine_tick;
        record.overlay_status_text = u"ground-resident";
        ctx.presentation->combat_stage() = u"remote-ground-overlay-retained";
        return;
    }
    if (overlay.mesh != nullptr || overlay.instance != nullptr) reset_remote_locomotion_overlay(ctx, record, false);
    // A collected blend space is forgotten together with its load_attempted mark, so that it can
    // be loaded again.
    if (l.blend_space != nullptr && !is_live_object(l.blend_space)) {
        l.blend_space = nullptr;
        l.load_attempted = false;
    }
    clear_locomotion_binding(record, state);
    ctx.presentation->combat_stage() = u"remote-locomotion-restore-pending";
}

}  // namespace VekMP
