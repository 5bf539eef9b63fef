// The action path of the animation pass: decides each tick whether the player's current action
// is shown on the proxy (bound and played on its own clock), handed to a pose, or left to the
// locomotion, and ends actions that have run their course.
#include <cmath>
#include <optional>

#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/items/remote/presentation_predicates.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/remote/action/remote_interaction.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_snapshot_view.hpp"

namespace VekMP {

using RC::Unreal::UObject;

// Kinds 7 and 8 count as ranged and 9 as spell, the same split hands_and_motion makes. The cast
// and ranged checks also catch a hand that is busy while the held kind says something else.
bool special_hand_busy(const RemotePlayerState& r) {
    const std::uint8_t held = held_weapon_kind(r);
    return remote_spell_cast_active(r) || held == 7 || held == 8 || held == 9 || remote_ranged_hand_active(r);
}

namespace {

// The prop an ended interaction held goes with it, in the same call.
void release_interaction_prop(RemotePlayerState& r) {
    // The check on the record makes this a no-op when no prop is held, so the expiry paths can
    // call it without testing first.
    if (held_prop_recorded(r.items.held)) release_remote_held_prop(r.items.held, true, static_cast<UObject*>(r.proxy_actor));
}

// Also serves as the "not a pickup" index: apply_remote_animation starts from this value, which
// fails both the table check and the narrower overlay check.
constexpr std::uint32_t kPickupRows = 14;  // the pickup montage table
constexpr std::uint8_t kPickupTraceStageVisual = 20;  // "pickup_visual"

// The pending stage is copied to the combat stage only on failure and only for a missing asset;
// after any other failure the combat stage keeps its earlier text.
bool apply_remote_rune_ready_pose(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh) {
    const bool ready = apply_remote_rune_ready_animation(ctx, r, mesh);
    if (!ready && ctx.presentation->action_stages.magic == u"remote-rune-ready-asset-pending")
        ctx.presentation->combat_stage() = u"remote-rune-ready-asset-pending";
    return ready;
}
// Lets chain_cast pass a whole record, including an edited copy. The VekMP:: qualifier picks the
// function of that namespace which takes the raw bytes, not this overload.
bool apply_remote_cast_animation(const RemoteContext& ctx, RemotePlayerState& r, const MessageCopy<96>& state, bool chained) {
    return VekMP::apply_remote_cast_animation(ctx, r, state.data(), chained);
}

// The newest cast state of the record: player id, cast id and phase.
struct CastState {
    std::uint32_t player = 0, cast_id = 0;
    // chain_cast acts on phases 2 to 6 only, and a result of 1 is one of the conditions for a held
    // charge to loop.
    std::uint8_t phase = 0, result = 0;
};
// Reads four bytes, lowest first, so neither alignment nor host byte order matters: 01 02 00 00
// gives 513. The casts come before the shifts so that a high top byte is not shifted into the sign
// of an int. The caller must make sure that at + 3 is inside the buffer.
std::uint32_t u32_at(const std::uint8_t* d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 | static_cast<std::uint32_t>(d[at + 2]) << 16 |
           static_cast<std::uint32_t>(d[at + 3]) << 24;
}
// The offsets are fixed by the record layout: player id at 7 to 10, cast id at 11 to 14, phase at
// 37, result at 38. chain_cast reads the spell id from 35 and 36 and overwrites 37 in a copy, so a
// change of layout must reach both places.
CastState cast_state_of(const MessageCopy<96>& copy) {
    return {u32_at(copy.data(), 7), u32_at(copy.data(), 11), copy[37], copy[38]};
}

// Pending means still to be bound, active means already bound; bind_or_play tells the two apart.
bool active(const RemotePlayerState& r) { return r.visualPending || r.visualActive; }

// Leaves visualPending, visualActive, actionId and the timing fields as they are. The callers here
// run restore_remote_ground_overlay first and clear these fields after it.
void clear_action_fields(RemotePlayerState& r) {
    r.actionType = r.phase = 0;
    r.visualEventId = r.montageId = 0;
    r.actionFlags = 0;
}

// Built once per call, after the life step, and then only read. Later steps may reset the action
// in the record, but the latch, the cast chain and the expiry step still judge by these values.
struct Evidence {
    bool fast = false, intent_move = false, moving_now = false;
    bool spell_hand = false, ranged_hand = false, armed = false, hand_ok = false;
    bool spell_moving = false, ranged_moving = false, unarmed_moving = false;
    std::uint8_t held = 0;
};

Evidence hands_and_motion(const RemoteContext& ctx, const RemotePlayerState& r, double speed, bool moving) {
    Evidence e;
    e.held = held_weapon_kind(r);
    const bool stance_like = r.actionType == kActionEquip || r.actionType == kActionCombatStance || r.actionType == kActionCast;
    // An equip, stance or cast action of weapon 9 that is still pending or active counts as a
    // spell hand even when the held kind does not say so yet.
    e.spell_hand = remote_spell_cast_active(r) || e.held == 9 || (active(r) && stance_like && r.actionWeapon == 9);
    e.ranged_hand = remote_ranged_hand_active(r) || e.held == 7 || e.held == 8;
    e.armed = r.equipmentInCombat || e.spell_hand || e.ranged_hand;
    // Kinds 1 to 6 must actually be in the hand. With kind 3 put away and no spell or ranged hand
    // this is false, and update_latch drops the latch at once.
    e.hand_ok = e.held == 0 || (e.held >= 1 && e.held <= 6 && r.equipmentInHand) || e.spell_hand || e.ranged_hand;
    // A spell hand counts as moving much earlier: a speed of 10 is motion for it, but not for the
    // other hands.
    const double threshold = e.spell_hand ? 6.0 : 18.0;
    const bool finite = std::isfinite(speed);
    e.fast = moving && finite && speed > threshold;
    const PositionIntent intent = position_intent(r);
    // A sample that reports both a move and a stop counts as no move.
    e.intent_move = intent.sample_valid && intent.reports_move && !intent.reports_stop;
    const double now = remote_now_ms();
    const double last_moving = ctx.state(r).last_moving_ms;
    // Bridges short gaps in the motion: movement last seen 200 ms ago still counts, 221 ms ago
    // does not. Zero means no movement was recorded, a time later than now is rejected, and a
    // reported stop ends the grace period at once.
    const bool recent = last_moving > 0.0 && last_moving <= now && now - last_moving <= 220.0 && r.last_moving_speed > threshold &&
                        !(intent.sample_valid && intent.reports_stop);
    // Unlike fast, this does not ask for the moving flag; a speed over the threshold, a reported
    // move or recent motion is each enough.
    e.moving_now = (finite && speed > threshold) || e.intent_move || recent;
    e.spell_moving = e.spell_hand && e.moving_now;
    e.ranged_moving = e.ranged_hand && e.moving_now;
    e.unarmed_moving = e.held == 0 && e.moving_now;
    return e;
}

// The armed-moving latch: set at once on unarmed, spell or ranged motion, after 80 ms of fast
// motion otherwise; released after 160 ms stopped.
void update_latch(ActionPresentation& a, const Evidence& e, double speed, bool moving) {
    const double now = remote_now_ms();
    // Losing the weapon or the combat state drops the latch without the 160 ms wait and clears the
    // timer, so a later start measures its own 80 ms.
    if (!e.armed || !e.hand_ok) {
        a.latched = false;
        a.latch_timer_ms = 0.0;
        return;
    }
    const bool instant = e.unarmed_moving || e.spell_moving || e.ranged_moving;
    const bool is_moving = e.fast || instant;
    // The limit for stopping is far below the one for starting. With a melee weapon, a speed of 10
    // is too slow to set the latch (18) but fast enough to keep it (4), so it does not flicker
    // around one value.
    const bool stopped = !instant && !(moving && std::isfinite(speed) && speed >= 4.0);
    if (!a.latched) {
        if (instant) {
            a.latched = true;
            a.latch_timer_ms = 0.0;
        } else if (is_moving) {
            // Zero means the timer is not running. The same timer measures the 80 ms before
            // setting and the 160 ms before releasing, so it has to be cleared each time the latch
            // flips.
            if (a.latch_timer_ms == 0.0) a.latch_timer_ms = now;
            if (now - a.latch_timer_ms >= 80.0) {
                a.latched = true;
                a.latch_timer_ms = 0.0;
            }
        } else {
            // A break in the fast motion starts the 80 ms over; short bursts do not add up.
            a.latch_timer_ms = 0.0;
        }
        return;
    }
    // In the same way, any tick of motion cancels a release that was being timed.
    if (!stopped) {
        a.latch_timer_ms = 0.0;
    } else {
        if (a.latch_timer_ms == 0.0) a.latch_timer_ms = now;
        if (now - a.latch_timer_ms >= 160.0) {
            a.latched = false;
            a.latch_timer_ms = 0.0;
        }
    }
}

// Step 20: an action that ran its course hands the proxy on.
bool end_expired_action(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh, double speed, bool moving_flag,
                        const Evidence& e) {
    // The branches run from the special cases to the general one. A false result is returned where
    // a moving proxy goes back to the locomotion; the other paths return true, even those that
    // restore the ground overlay.
    std::u16string& stage = ctx.presentation->combat_stage();
    ActionPresentation& a = ctx.state(r).action;
    // This stricter test serves the ranged and dodge branches; the later ones use the raw flag. At
    // a speed of 5 with the flag set, an ended dodge may still take the stance, while an ended
    // melee attack leaves for the locomotion.
    const bool moving = moving_flag && std::isfinite(speed) && speed > 7.0;
    const std::uint8_t type = r.actionType;
    // With a bow or crossbow in hand the ranged presentation takes the proxy back: a stance there
    // would name the bow, which binds none of the stance idles.
    const bool ranged = r.actionWeapon == 7 || r.actionWeapon == 8 ||
                        (type == kActionHitReact && !r.recoveryToLocomotion && remote_ranged_hand_active(r)) ||
                        (e.ranged_hand && !r.recoveryToLocomotion);
    if (ranged) {
        // The ids are looked up by slot and may be 0, hence the tests against 0 below: without
        // them an unresolved id would match an empty montageId.
        const std::uint32_t aim_id = ranged_anim_id_by_slot(18), release_id = ranged_anim_id_by_slot(9);
        const bool relax_to_aim = type == kActionCombatStance && r.actionWeapon == 7 && aim_id != 0 && r.montageId == aim_id;
        const bool release_to_reload = type == kActionAttack && r.actionWeapon == 7 && release_id != 0 && r.montageId == release_id;
        // A bow relaxing into its aim goes on with the chain even while moving; any other ranged
        // action gives way to the locomotion.
        if (!relax_to_aim && moving) {
            if (release_to_reload) reset_ranged_hand_edge_template(ctx, r);
            restore_remote_ground_overlay(ctx, r);
            ctx.presentation->action_stages.ranged = u"ranged-action-to-moving-locomotion";
            return false;
        }
        // The item id and the two chain flags are taken before reset_remote_action_state, because
        // the call after it still needs to know which attack just ended.
        const std::uint32_t attack = release_to_reload ? r.actionItemId : 0;
        if (release_to_reload) reset_ranged_hand_edge_template(ctx, r);
        // The finished one-shot leaves the slot: left there it would count as still running and
        // hold the steady stance back for good.
        reset_remote_action_state(ctx, r);
        if (!remote_ranged_animation_blocked(ctx, r, relax_to_aim || release_to_reload, attack)) {
            restore_remote_ground_overlay(ctx, r);
            return true;
        }
        if (relax_to_aim || release_to_reload) ++a.bow_chains;
        ctx.presentation->action_stages.ranged = relax_to_aim        ? u"bow-relax-to-aim-chain-complete"
                                                 : release_to_reload ? u"bow-release-reload-chain-complete"
                                                                     : u"ranged-action-to-persistent-pose";
        return true;
    }
    if (type == kActionDodge) {
        if (moving) {
            restore_remote_ground_overlay(ctx, r);
            stage = u"remote-dodge-to-moving-locomotion";
            return false;
        }
        // The stance is tried only in combat. If it cannot be applied, the proxy goes back to the
        // ground overlay rather than keep the finished dodge.
        if (r.equipmentInCombat && apply_remote_combat_stance(ctx, r, mesh, false)) {
            stage = u"remote-dodge-to-combat-stance";
        } else {
            restore_remote_ground_overlay(ctx, r);
            stage = u"remote-dodge-to-locomotion";
        }
        return true;
    }
    if (type == kActionEquip) {
        const bool unequip = r.phase == kPhaseUnequip;
        // Only a finished draw, standing still, in combat and with the weapon in hand, tries the
        // stance. The call stands last in the condition so that it has no effect unless the other
        // tests passed. A sheath fails the first test and goes to the locomotion.
        if (!(r.phase == kPhaseEquipStart && !moving_flag && r.equipmentInCombat && r.equipmentInHand &&
              apply_remote_combat_stance(ctx, r, mesh, false))) {
            restore_remote_ground_overlay(ctx, r);
            stage = unequip ? u"remote-sheath-to-locomotion" : u"remote-draw-to-locomotion";
        }
        return true;
    }
    if (type == kActionAttack && r.actionWeapon == 0 && a.latched && r.equipmentInCombat &&
        apply_remote_combat_stance(ctx, r, mesh, false)) {
        stage = u"remote-fist-attack-to-layered-stance";
        return true;
    }
    const bool hit = type == kActionHitReact && !r.recoveryToLocomotion;
    // Runs for a hit only, since settling also clears the motion state and the latch. When it
    // succeeds, a moving flag left over from before the hit no longer sends the proxy to the
    // locomotion.
    const bool settled = hit && settle_remote_idle_motion(ctx, r);
    if (moving_flag && !settled) {
        restore_remote_ground_overlay(ctx, r);
        stage = hit ? u"remote-hit-to-moving-locomotion" : u"remote-action-to-moving-locomotion";
        return false;
    }
    // A hit tries the stance even out of combat and tells the call so in the last argument; the
    // other branches here ask for equipmentInCombat first.
    if (hit && apply_remote_combat_stance(ctx, r, mesh, !r.equipmentInCombat)) {
        ++a.hit_recovery_transitions;
        return true;
    }
    if (r.recoveryToLocomotion) {
        restore_remote_ground_overlay(ctx, r);
        return true;
    }
    if (r.equipmentInCombat && apply_remote_combat_stance(ctx, r, mesh, false)) return true;
    restore_remote_ground_overlay(ctx, r);
    return true;
}

// Step 17: the phases of a spell cast follow each other.
bool chain_cast(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh, const Evidence& e, bool expired) {
    std::u16string& magic = ctx.presentation->action_stages.magic;
    ActionPresentation& a = ctx.state(r).action;
    const CastState cast = cast_state_of(r.spell_cast_state);
    // The record may already describe a later cast than the one being shown, so its phase drives
    // the current action only when player and cast id both match.
    const bool this_cast = cast.player == r.player_id && cast.cast_id == r.visualEventId;
    // A chargeable spell held in its charge or channel loops for as long as the player holds it.
    const std::uint16_t spell = static_cast<std::uint16_t>(r.spell_cast_state[35] | r.spell_cast_state[36] << 8);
    // Ids outside 1 to 27 are not looked up; the null entry then rules out the charged loop.
    const SpellEntry* entry = spell >= 1 && spell <= 27 ? find_spell_by_id(spell) : nullptr;
    const bool charged_loop = this_cast && cast.result == 1 && (cast.phase == 3 || cast.phase == 4) && entry != nullptr &&
                              spell_has_flag(*entry, kSpellChargeable);
    if (action_looped(r)) {
        // A looped cast ends when its cast state stopped arriving.
        if (!charged_loop && remote_now_ms() - r.castStateReceivedMs > 3500.0) {
            // The deferred phase is dropped together with the loop, so a leftover of the ended
            // cast cannot be chained on a later tick.
            reset_cast_record(r.deferred_visual_state);
            r.deferredVisualPending = false;
            restore_remote_ground_overlay(ctx, r);
            clear_action_fields(r);
            magic = u"remote-cast-loop-timeout";
            return true;
        }
        // While the action is looped, the chains below are not reached, whatever the expiry says.
        return bind_or_play(ctx, r, mesh);
    }
    if (!expired) return bind_or_play(ctx, r, mesh);
    if (r.phase == kPhaseCastStart) {
        if (this_cast && cast.phase >= 2 && cast.phase <= 4) {
            // Phases 2, 3 and 4 all continue as phase 3. The change is made in a copy, so the
            // received record keeps its real phase for later checks.
            MessageCopy<96> copy = r.spell_cast_state;
            copy[37] = 3;
            if (apply_remote_cast_animation(ctx, r, copy, true)) {
                ++a.cast_chains;
                magic = u"remote-cast-in-to-charge-chain";
            }
            // Returns true even if the apply failed, so a cast that is still charging does not
            // fall through to the branches that complete it.
            return true;
        }
        if (this_cast && (cast.phase == 5 || cast.phase == 6)) {
            const bool played = apply_remote_cast_animation(ctx, r, r.spell_cast_state, true);
            if (played) ++a.cast_chains;
            magic = played ? u"remote-cast-in-to-launch-chain" : u"remote-cast-release-chain-waiting";
            return true;
        }
    }
    // The record is taken out and the flag cleared before the apply, so that the call does not
    // find the phase it is playing still marked as deferred. On failure both are put back and a
    // later tick can try again.
    if (r.deferredVisualPending) {
        MessageCopy<96> deferred = r.deferred_visual_state;
        r.deferredVisualPending = false;
        reset_cast_record(r.deferred_visual_state);
        if (apply_remote_cast_animation(ctx, r, deferred, true)) {
            ++a.cast_chains;
            magic = u"remote-cast-deferred-phase-chain";
        } else {
            r.deferred_visual_state = deferred;
            r.deferredVisualPending = true;
            magic = u"remote-cast-deferred-chain-waiting";
        }
        return true;
    }
    // Only a later cast qualifies. With cast 12 shown, a record for cast 13 in phase 4 is played,
    // while one for cast 12 falls through to the ready pose or the completion.
    if (cast.player == r.player_id && cast.cast_id > r.visualEventId && cast.phase >= 2 && cast.phase <= 6) {
        const bool played = apply_remote_cast_animation(ctx, r, r.spell_cast_state, true);
        if (played) ++a.cast_chains;
        magic = played ? u"remote-cast-latest-phase-chain" : u"remote-cast-latest-chain-waiting";
        return true;
    }
    // With no phase left to play, a spell hand goes to the locomotion if the latch is set and to
    // the ready pose otherwise. The action fields are cleared here only on the moving path.
    if (e.spell_hand) {
        if (a.latched) {
            restore_remote_ground_overlay(ctx, r);
            clear_action_fields(r);
            ++a.cast_chains;
            magic = u"remote-cast-to-moving-locomotion";
            return false;
        }
        const bool ready = apply_remote_rune_ready_pose(ctx, r, mesh);
        if (ready) ++a.cast_chains;
        magic = ready ? u"remote-cast-to-ready-chain" : u"remote-cast-ready-chain-waiting";
        return true;
    }
    // Read before clear_action_fields sets the phase to 0; otherwise the stage could not tell a
    // launch from another phase.
    const bool launched = r.phase == kPhaseCastRelease;
    restore_remote_ground_overlay(ctx, r);
    clear_action_fields(r);
    magic = launched ? u"remote-cast-launch-complete" : u"remote-cast-phase-complete";
    return true;
}

}  // namespace

// Step 19: an action that is to be shown is played or bound.
bool bind_or_play(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh) {
    // When both flags are set, the pending action wins and is bound, rather than the old one being
    // played on.
    if (r.visualActive && !r.visualPending) return play_remote_action(ctx, r, mesh);
    return bind_remote_action(ctx, r, mesh);
}

// Returns false and changes nothing while the player still moves. A valid reported stop is enough
// by itself; without one, all three speeds must be at most 6. The test is written as a negated
// condition so that a NaN speed counts as not settled.
bool settle_remote_idle_motion(const RemoteContext& ctx, RemotePlayerState& record) {
    const PositionIntent intent = position_intent(record);
    const bool stop = intent.sample_valid && intent.reports_stop;
    const double horizontal = std::hypot(record.velocity_x, record.velocity_y);
    if (!stop && !(record.speed <= 6.0 && horizontal <= 6.0 && record.last_moving_speed <= 6.0)) return false;
    RemotePresentationRecord& s = ctx.state(record);
    // The raw, smoothed, derived and animation values are zeroed together, so that none of them
    // carries old motion into the next tick. The latch goes too, without its usual 160 ms.
    s.presentation_speed = 0.0;
    s.presentation_moving = false;
    s.derived_valid = false;
    s.locomotion.smoothed_speed = 0.0;
    s.anim_speed = s.sanitized_anim_speed = 0.0;
    s.anim_velocity = s.sanitized_anim_velocity = {};
    s.action.latched = false;
    s.action.latch_timer_ms = 0.0;
    s.kin_velocity = s.kin_acceleration = {};
    s.kin_speed = 0.0;
    s.kin_moving = false;
    record.gait_name = "Idle";
    return true;
}

// The steps run in order and the first one that settles the tick returns, so moving a step changes
// which rule wins. Several steps change the action in the record; code after them must read the
// record again instead of relying on flags taken earlier.
bool apply_remote_animation(const RemoteContext& ctx, RemotePlayerState& r, UObject* mesh, double speed, bool moving) {
    if (!ctx.settings.combat_visual || !is_live_object(mesh)) return false;
    RemotePresentationRecord& state = ctx.state(r);
    ActionPresentation& a = state.action;
    std::u16string& stage = ctx.presentation->combat_stage();
    const std::uint64_t now = remote_tick_ms();
    // Comes first because the pickup trace below already reads a.binding.
    sync_action_binding(ctx, r);

    // A pickup being shown is measured by the pickup trace for the rest of the call.
    const bool pickup_action = active(r) && is_pickup_montage_state(r.scriptedVisualActive, r.actionType, r.montageId);
    const std::uint32_t pickup_index = pickup_action ? find_pickup_montage_index(r.montageId) : kPickupRows;
    // Declared at function scope so that the span lasts until whichever return ends the call;
    // inside the if it would close at once.
    std::optional<ScopedPickupTraceSpan> pickup_span;
    if (pickup_index < kPickupRows)
        pickup_span.emplace(kPickupTraceStageVisual, PickupTraceEvent{r.actionId, 0, r.montageId, r.player_id, a.binding.init_phase}, false);

    // Step 2: a pickup on the ground with empty hands plays on the overlay over the locomotion.
    const bool pickup_now = pickup_index < 12;
    // Rows 12 and 13 are traced but do not use the overlay. A busy or armed hand, a player off the
    // ground or a missing asset also sends a pickup through the ordinary steps below.
    if (pickup_now && !is_non_ground_state(r.anim_state) && !remote_spell_cast_active(r) && !remote_ranged_hand_active(r) &&
        !r.equipmentInHand && !r.equipmentInCombat && ctx.overlay_class != nullptr && is_live_object(state.locomotion.domain_assets[0]))
        return apply_remote_pickup_overlay(ctx, r, mesh, speed, moving);

    // Step 3: the interaction and combat assets, a little per call.
    preload_interaction_assets(ctx, r);
    // The preloads stand before the life step, whose early returns would otherwise stop them from
    // advancing while the player is dead.
    run_combat_asset_preload(ctx, r);
    if (ctx.settings.magic_replication) preload_magic_assets(ctx);

    // Step 4: a held prop belongs to an interaction only (the item presentation shows it).
    // Step 5: life.
    const bool dead = r.lifeState != 0;
    const bool death_action = r.actionType == kActionDeath && active(r);
    // A death action still being shown is left to play out, and step 16 takes over when it ends.
    // Without one, modes 0 and 3 become 2 and the visual is marked dirty on each call while the
    // player is dead.
    if (dead && !death_action) {
        if (r.lifeVisualMode == 0 || r.lifeVisualMode == 3) r.lifeVisualMode = 2;
        r.lifeVisualDirty = true;
    }
    if (r.lifeVisualDirty) {
        if (apply_remote_life_visual(ctx, r, mesh)) return true;
        // If the life visual could not be applied, a dead player stops here, so no combat or
        // locomotion step touches the body. A living one goes on with the remaining steps.
        if (dead) {
            stage = u"remote-life-visual-waiting-preload";
            return death_action;
        }
    }

    // Step 6: hands and motion.
    const Evidence e = hands_and_motion(ctx, r, speed, moving);
    const bool equip_transition = active(r) && is_equip_transition(r);

    // Step 7: an attack that ended while the player runs hands over to locomotion after 160 ms.
    if (!r.transientKnockdown) {
        // The start is strict: the data must be at most 250 ms old and no older than the action
        // itself, so that the running seen here belongs to the time after the attack arrived.
        const bool starts = a.attack_tail_ms == 0 && r.actionType == kActionAttack && r.phase == kPhaseAttackEnd && r.actionWeapon <= 6 &&
                            r.visualActive && !r.scriptedVisualActive && !action_looped(r) && !dead && e.fast && speed > 18.0 &&
                            e.intent_move && !r.snapshot_stale && r.actionReceivedMs != 0 &&
                            r.last_receive_tick >= r.actionReceivedMs && now - r.last_receive_tick <= 250;
        // Once the timer runs, speed and freshness no longer matter, so slowing down does not
        // cancel the handover.
        const bool continues = a.attack_tail_ms != 0 && r.actionType == kActionAttack && !r.scriptedVisualActive && !dead;
        if (starts || continues) {
            // Only a layered attack found in the montage table gets the 160 ms tail. With the
            // timer set at 1000, it is still shown at 1159 and handed over at 1160. Other attacks
            // leave at once.
            bool to_locomotion = true;
            if (r.visualLayeredWithLocomotion && find_attack_montage_entry(kActionAttack, r.actionWeapon, r.montageId) != nullptr) {
                if (a.attack_tail_ms == 0) a.attack_tail_ms = now;
                if (now - a.attack_tail_ms < 160) {
                    to_locomotion = false;
                } else if (r.equipmentInHand && r.equipmentInCombat) {
                    // The flags are cleared before the overlay call, so that it sees no running
                    // attack. If it refuses, the code goes on to the plain locomotion handover
                    // below.
                    r.visualPending = r.visualActive = false;
                    a.attack_tail_ms = 0;
                    if (apply_remote_melee_overlay(ctx, r, mesh, speed, moving, now, 0)) {
                        r.animationPassArmed = true;
                        stage = u"remote-ended-attack-to-armed-ready";
                        return true;
                    }
                }
            }
            if (to_locomotion) {
                // Kept before the restore so that the log line names the attack that ended.
                const std::uint32_t action_id = r.actionId;
                restore_remote_ground_overlay(ctx, r);
                a.attack_tail_ms = 0;
                stage = u"remote-ended-attack-to-locomotion";
                ctx.event_log("remote-visual-trace.log", "event=attack-tail-to-locomotion player=" + std::to_string(r.player_id) +
                                                             " action=" + std::to_string(action_id) + " speed=" + std::to_string(speed));
                return false;
            }
        }
    }

    // Step 8: the armed-moving latch.
    update_latch(a, e, speed, moving);

    // Step 9: derived flags.
    const std::uint8_t type = r.actionType;
    const bool is_active = active(r);
    const bool expired = action_expired(r, now);
    // A fist action belongs to the overlay only while latched or already layered. One made
    // standing still goes on to the ordinary playback.
    const bool fist_action = is_active && r.actionWeapon == 0 &&
                             (type == kActionCombatStance || type == kActionAttack || type == kActionBlock) &&
                             (a.latched || r.visualLayeredWithLocomotion);
    const bool guard = is_active && type == kActionBlock && r.actionWeapon >= 1 && r.actionWeapon <= 6;
    const std::uint32_t rune_idle_id = ctx.presentation->magic_assets.rune_ids[kRuneReadyRow];
    const bool rune_ready = is_active && type == kActionCombatStance && r.actionWeapon == 9 && rune_idle_id != 0 && r.montageId == rune_idle_id;
    const bool flinch = type == kActionDodge || type == kActionHitReact || type == kActionDeath;
    const bool spell_action = type == kActionCast || (r.actionWeapon == 9 && (type == kActionEquip || type == kActionCombatStance));
    const bool spell_done = spell_action && is_active && expired;
    const bool fist_done = fist_action && type == kActionAttack && expired;
    const bool interaction = is_active && type == kActionInteract && r.actionInteraction >= 2 && r.actionInteraction <= 9;

    // Step 10: overlays and waits.
    if (!flinch && !r.scriptedVisualActive && !interaction && apply_remote_melee_overlay(ctx, r, mesh, speed, moving, now, action_elapsed_ms(r, now))) {
        // Once the melee overlay has the proxy, the moving cast is forgotten, so step 12 does not
        // try to resume it later.
        a.moving_cast = false;
        r.animationPassArmed = true;
        return true;
    }
    if (equip_transition) {
        // A duration of 0 means there is nothing to wait for. After the time is up, the action
        // goes on to the later steps.
        const std::uint32_t duration = equip_transition_duration_ms(r.actionWeapon, r.phase == kPhaseEquipStart);
        if (duration != 0 && action_elapsed_ms(r, now) < duration) {
            r.animationPassArmed = true;
            return false;
        }
    }
    if (guard) {
        // Reached only when the overlay above did not take the guard. Weapons 2, 4 and 6 need
        // stance idle 5 and preload step 17; weapons 1, 3 and 5 need idle 3 and step 4.
        const bool two = r.actionWeapon == 2 || r.actionWeapon == 4 || r.actionWeapon == 6;
        if (!entry_loaded(ctx.presentation->combat_assets.stance_idles[two ? 5 : 3])) {
            const std::uint8_t step = two ? 17 : 4;
            // The stage text doubles as memory: it tells whether the last call was already waiting
            // here. The first request goes out with no delay, a repeated one with 500 ms, and none
            // while the wanted step is already next. Changing the text in one place only would
            // break this.
            const bool waiting = stage == u"remote-melee-guard-waiting-preload";
            if (!waiting || state.melee.preload.next_step != step) request_melee_preload_step(ctx, r, step, waiting ? 500.0 : 0.0);
        }
        stage = u"remote-melee-guard-waiting-preload";
        r.animationPassArmed = true;
        return false;
    }
    if (fist_action && !fist_done) {
        const CombatAssetTables& t = ctx.presentation->combat_assets;
        // The ground overlay layers a fist attack by its sequence.
        if (type == kActionAttack && !entry_loaded(t.fist_attack_sequence) && a.preload.stage_attempted[kAttackStage]) {
            // Rearmed only after the stage was attempted once, so a first load that has not had
            // its turn is left alone.
            rearm_combat_preload_stage(ctx, r, kAttackStage, 750.0);
            stage = u"remote-fist-upper-body-waiting-preload";
        } else if (type != kActionAttack) {
            const bool guard_idle = type == kActionBlock || r.actionStance == 1 || r.actionStance == 3 || r.equipmentStance == 1 ||
                                    r.equipmentStance == 3;
            if (!entry_loaded(t.stance_idles[guard_idle ? 1 : 0]) && a.preload.stage_attempted[kStanceStage]) {
                rearm_combat_preload_stage(ctx, r, kStanceStage, 750.0);
                stage = u"remote-fist-stance-waiting-preload";
            }
        }
        r.animationPassArmed = true;
        return false;
    }

    // Step 11: a pose the overlay still shows leaves its upper body.
    if (melee_overlay_engaged(state) || r.visualLayeredWithLocomotion) reset_remote_locomotion_overlay(ctx, r, true);

    // Step 12: spell hands.
    if (e.spell_hand && a.latched) {
        // Counts stretches of moving with a spell hand, not ticks: the flag stays set until the
        // latch or the spell hand is gone.
        if (!a.moving_cast) ++a.moving_casts;
        a.moving_cast = true;
        // Flinches and finished spell actions go on, since the later steps have to play or end
        // them.
        const bool passes = (flinch && is_active) || spell_done;
        if (!passes) {
            // A shown spell action needs the full restore, as does a pending one when the
            // locomotion blend space is not set up. Otherwise a pending action only has its state
            // reset.
            if (spell_action && (r.visualActive || (r.visualPending && state.locomotion.blend_space_initialized != 1))) {
                restore_remote_ground_overlay(ctx, r);
            } else if (spell_action && r.visualPending) {
                reset_remote_action_state(ctx, r);
            }
            ctx.presentation->action_stages.magic =
                type == kActionCast ? u"remote-moving-cast-on-base-locomotion" : u"remote-moving-rune-on-base-locomotion";
            stage = ctx.presentation->action_stages.magic;
            return false;
        }
    } else if (a.moving_cast) {
        // Cleared before the attempt, so the cast is resumed at most once per stretch; if that
        // fails, the remaining steps decide.
        a.moving_cast = false;
        const CastState cast = cast_state_of(r.spell_cast_state);
        if (cast.player == r.player_id && cast.cast_id != 0 && cast.phase >= 2 && cast.phase <= 6 && !flinch && e.spell_hand &&
            apply_remote_cast_animation(ctx, r, r.spell_cast_state, true)) {
            ++a.cast_chains;
            ctx.presentation->action_stages.magic = u"remote-moving-cast-resumed-stationary";
            return true;
        }
    }
    if (rune_ready && (!e.spell_hand || a.latched)) {
        restore_remote_ground_overlay(ctx, r);
        stage = e.spell_hand ? u"remote-rune-ready-to-locomotion" : u"remote-rune-ready-unequipped";
        return false;
    }
    if (e.spell_hand && !rune_ready && is_active && type == kActionCombatStance) {
        restore_remote_ground_overlay(ctx, r);
        stage = u"remote-foreign-rune-stance-to-locomotion";
        return false;
    }

    // Step 13: stale stances.
    if (e.ranged_hand && is_active && type == kActionCombatStance && r.actionWeapon != 7 && r.actionWeapon != 8) {
        restore_remote_ground_overlay(ctx, r);
        stage = u"remote-stale-melee-stance-to-ranged";
        return false;
    }
    if (is_active && type == kActionCombatStance && !r.recoveryToLocomotion && a.latched) {
        const std::uint32_t aim_id = ranged_anim_id_by_slot(18);
        // A bow still moving into its aim may finish while the player moves slowly; fast motion
        // ends it like any other stance.
        const bool bow_aim = !action_looped(r) && r.actionWeapon == 7 && aim_id != 0 && r.montageId == aim_id;
        if (!(bow_aim && !e.fast)) {
            restore_remote_ground_overlay(ctx, r);
            stage = u"remote-stance-to-combat-locomotion";
            return false;
        }
        stage = u"bow-aim-transition-locomotion-tail-preserved";
    }

    // Step 14: no action.
    if (!active(r)) {
        if (!a.latched && e.spell_hand) return apply_remote_rune_ready_pose(ctx, r, mesh);
        // At most one attempt every 250 ms. The time is stored before the attempt, so a failing
        // one waits as well.
        if (e.ranged_hand || !r.equipmentInCombat || now - a.last_idle_stance_ms < 250) return false;
        a.last_idle_stance_ms = now;
        // On success the call does not return: the steps below continue in the same tick with the
        // action now in the record, which is why they read r.actionType and not type.
        if (!apply_remote_combat_stance(ctx, r, mesh, false)) return false;
    }

    // Step 15: expiry before binding.
    std::uint64_t elapsed = action_elapsed_ms(r, now);
    const bool pickup = r.actionType == kActionInteract && !r.scriptedVisualActive && find_pickup_montage_index(r.montageId) < kPickupSlots;
    // A pickup without a duration is given 1500 ms to be bound.
    if (pickup && r.visualPending && elapsed >= (r.durationMs == 0 ? 1500u : r.durationMs)) {
        reset_remote_action_state(ctx, r);
        restore_remote_ground_overlay(ctx, r);
        stage = u"remote-pickup-expired-before-bind";
        return false;
    }
    if (r.visualPending && !action_looped(r) && r.actionType != kActionEquip && (r.actionWeapon == 7 || r.actionWeapon == 8) &&
        action_expired(r, now)) {
        // A ranged action that expired before it was bound starts its clock now, so that it is
        // still shown; otherwise now_expired below would send it straight to the expiry step.
        r.actionStartMs = now;
        elapsed = 0;
        // A bow release that expired before it was shown: its fence covers it from now on.
        const std::uint32_t release_id = ranged_anim_id_by_slot(9);
        if (r.actionType == kActionAttack && r.actionWeapon == 7 && release_id != 0 && r.montageId == release_id) {
            RangedPresentation& ranged = state.ranged;
            ranged.fence_start_ms = now;
            // The fence outlasts the release by 500 ms: with a duration of 900 it ends 1400 ms
            // from now.
            ranged.fence_until_ms = now + r.durationMs + 500;
            ++ranged.release_late_starts;
        }
    }
    const std::uint8_t kind = r.actionType == kActionInteract ? r.actionInteraction : 0;
    if (r.visualPending && kind >= 4 && kind <= 6 && action_expired(r, now)) {
        // The clock is restarted only for a fresh start at most 750 ms old, and once per action
        // id. If the same action expires again before it is bound, it is dropped and not restarted
        // for ever.
        if (r.consumableStartFresh && r.consumableStartAgeMs <= 750 && a.rebased_action_id != r.actionId) {
            r.actionStartMs = now;
            a.rebased_action_id = r.actionId;
            stage = u"remote-consumable-live-prebind-rebased";
        } else {
            release_interaction_prop(r);
            reset_remote_action_state(ctx, r);
            restore_remote_ground_overlay(ctx, r);
            stage = u"remote-consumable-expired-before-bind";
            return false;
        }
    }
    if (r.visualPending && (kind == 2 || kind == 3 || kind >= 7) && action_expired(r, now)) r.actionStartMs = now;
    // Worked out again because the code above may have moved actionStartMs or put a new action in
    // the record; expired from step 9 may no longer hold.
    const bool now_expired = action_expired(r, now);

    // Step 16: a death that ran its course.
    if (r.actionType == kActionDeath && now_expired) {
        if (r.lifeState != 0) {
            r.lifeVisualMode = 2;
            r.lifeVisualDirty = true;
            if (!apply_remote_life_visual(ctx, r, mesh)) stage = u"remote-defeated-loop-waiting-preload";
            return true;
        }
        // Mode 1 turns to mode 3 and the action stays a death. When that expires in turn, this
        // test fails and the cleanup below ends the knockdown.
        if (r.transientKnockdown && r.lifeVisualMode == 1) {
            r.lifeVisualMode = 3;
            r.transientKnockdownPhase = 3;
            r.lifeVisualDirty = true;
            stage = apply_remote_life_visual(ctx, r, mesh) ? u"remote-transient-knockdown-standup-pending"
                                                          : u"remote-transient-knockdown-standup-waiting-preload";
            return true;
        }
        restore_remote_ground_overlay(ctx, r);
        clear_action_fields(r);
        r.endPhaseReached = false;
        r.lifeVisualMode = 0;
        r.lifeVisualDirty = false;
        if (r.transientKnockdown) {
            r.transientKnockdown = false;
            r.transientKnockdownPhase = r.transientKnockdownDirection = 0;
            r.transientKnockdownEventKey = 0;
            stage = u"remote-transient-knockdown-standup-complete";
        } else {
            stage = u"remote-defeated-standup-complete";
        }
        return true;
    }

    // Step 17: casts chain their phases.
    if (r.actionType == kActionCast) return chain_cast(ctx, r, mesh, e, now_expired);

    // Step 18: an interaction that ran its course.
    if (r.actionType == kActionInteract && kind >= 2 && kind <= 9 && now_expired) {
        // Kinds 2, 3 and 9 have a loop after their entry, so the end of the start phase leads into
        // it. Other kinds and phases are finished here.
        if (r.phase == kPhaseInteractStart && (kind == 2 || kind == 3 || kind == 9)) {
            apply_remote_interaction_animation(ctx, r, kind, kPhaseInteractStart, true);
            stage = u"remote-interaction-entry-to-loop";
            return true;
        }
        // The prop goes before the action fields are cleared, so it does not outlive the
        // interaction that held it.
        release_interaction_prop(r);
        restore_remote_ground_overlay(ctx, r);
        clear_action_fields(r);
        r.actionInteraction = 0;
        r.endPhaseReached = false;
        stage = u"remote-interaction-exit-complete";
        return true;
    }

    // Step 19: playback.
    if (r.scriptedVisualActive && now_expired) return complete_remote_scripted_one_shot(ctx, r, mesh);
    // Looped actions and those with a duration of 0 do not reach step 20; they are bound or played
    // on until an earlier step or a new action ends them.
    if (action_looped(r) || r.durationMs == 0 || !now_expired) return bind_or_play(ctx, r, mesh);

    // Step 20.
    return end_expired_action(ctx, r, mesh, speed, moving, e);
}

}  // namespace VekMP
