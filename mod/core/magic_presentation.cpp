// The magic presentation passes and hooks of the mod object: the spell projectiles of the local
// player and of the selected remote player, the spell impact effects and burns, on the mod
// object's records (mod/items does the work).
#include <algorithm>
#include <cmath>

#include "mod/engine/engine_actors.hpp"
#include "mod/core/mod_session_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/items_presentation.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/combat/packet_fields.hpp"
#include "mod/items/magic/magic_presentation.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/remote/magic/remote_visual_clears.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_pose_samples.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/items/remote/remote_weapon.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The live local character for the local id, else the live proxy of that remote player.
UObject* player_actor_by_id(VekNativeMod& mod, std::uint32_t id) {
    if (id == 0) return nullptr;
    if (id == mod.session.player_id) return is_live_object(mod.local_pawn) ? mod.local_pawn : nullptr;
    RemotePlayerState* record = mod.session.registry.find_player_state(id);
    auto* proxy = record != nullptr ? static_cast<UObject*>(record->proxy_actor) : nullptr;
    return is_live_object(proxy) ? proxy : nullptr;
}

UObject* caster_mesh(VekNativeMod& mod, std::uint32_t id) {
    UObject* actor = player_actor_by_id(mod, id);
    if (actor == nullptr) return nullptr;
    if (id != mod.session.player_id) return find_remote_proxy_character_mesh(actor);
    return find_component_with_name_parts(actor, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
}

// A spell's sound of the shared magic asset cache (preloaded here first), null when not loaded.
UObject* spell_sound_of(VekNativeMod& mod, std::uint16_t spell, CastColumn column) {
    const RemoteContext& ctx = remote_context(mod);
    preload_magic_assets(ctx);
    if (spell >= kSpellSlots) return nullptr;
    UObject* sound = ctx.presentation->magic_assets.columns[spell][column];
    return is_live_object(sound) ? sound : nullptr;
}

ProjectileVisualContext projectile_context(VekNativeMod& mod, bool local) {
    MagicPresentation& magic = mod.magic_presentation;
    ProjectileVisualContext c;
    c.local_pawn = mod.local_pawn;
    c.now_ms = mod.session_services.now_ms();
    c.local_records = local;
    c.tick_ms = Platform::tick_count_ms();
    c.native_spawn_ms = magic.native_spawn_ms;
    c.native_spawn_spell = magic.native_spawn_spell;
    c.assets = &magic.assets;
    c.counters = &magic.projectiles;
    c.status = &mod.session.local_cast.magic_stage;
    c.caster_mesh = [&mod](std::uint32_t id) { return caster_mesh(mod, id); };
    c.loop_sound = [&mod](std::uint16_t spell) { return spell_sound_of(mod, spell, kProjectileSound); };
    c.protect = [&mod](UObject* actor) {
        if (mod.world_policy) protect_owned_object(*mod.world_policy, actor);
    };
    c.log = [](std::string_view line) { write_native_debug_log(line); };
    return c;
}

// Burns follow their target until they expire or it is gone.
void update_burn_effects(VekNativeMod& mod, ImpactEffectState& state, double now) {
    if (state.burns.empty_now()) return;
    for (BurnEffectEntry& entry : state.burns) {
        if (!entry.in_use) continue;
        UObject* target = player_actor_by_id(mod, entry.target_id);
        if (now >= entry.expiry_ms || target == nullptr || target != entry.target || !is_live_object(entry.effect)) {
            release_burn_entry(entry);
            continue;
        }
        if (!entry.attached) {
            if (const std::optional<LocalPose> at = read_pawn_root_pose(target)) set_world_location(entry.effect, {at->x, at->y, at->z});
        }
    }
}

}  // namespace

void confirm_projectile_owner_visual(VekNativeMod& mod) {
    if (!mod.session.magic_replication) return;
    const ProjectileVisualContext c = projectile_context(mod, true);
    SpellProjectileSlots& projectiles = mod.session.local_cast.projectiles;
    if (!projectiles.empty_now())
        for (SpellProjectileSlot& slot : projectiles) present_spell_projectile(slot, c);
    update_burn_effects(mod, mod.magic_presentation.local_impact, c.now_ms);
    update_ice_block_pieces(mod.magic_presentation.local_ice_pieces, c.now_ms);
}

namespace {

RemoteSpellContext remote_spell_context(VekNativeMod& mod, RemotePlayerState& r, const RemoteContext& ctx) {
    RemoteSpellContext c;
    c.proxy = static_cast<UObject*>(r.proxy_actor);
    if (!is_live_object(c.proxy)) c.proxy = nullptr;
    c.mesh_pending = c.proxy != nullptr;  // looked up when the pass needs it
    c.local_pawn = mod.local_pawn;
    c.tick_ms = remote_tick_ms();
    c.now_ms = remote_now_ms();
    c.cast_presentation_active = remote_cast_presentation_active(r, remote_rune_transition(r), c.tick_ms);
    const MagicAssetCache& cache = ctx.presentation->magic_assets;
    const std::uint16_t cast_spell = packet_field<std::uint16_t>(r.spell_cast_state.data(), 35);
    // The systems as the cache holds them: the pass tests each for liveness where it uses it (most
    // ticks use none of them).
    const auto column = [&cache](std::uint16_t spell, int which) -> UObject* {
        return spell < kSpellSlots ? cache.columns[spell][which] : nullptr;
    };
    c.hand_aura_system = column(cast_spell, kHandEffect);
    c.rune_aura_system = cache.rune_aura;
    c.rune_trail_system = cache.rune_trail;
    c.orb_system = column(1, kExtraEffect);
    c.orb_loop_sound = column(1, kProjectileSound);
    c.orb_end_sound = column(1, kEndSound);
    c.sound = &r.items.sound;
    c.magic_status = &mod.session.local_cast.magic_stage;
    c.protect = [&mod](UObject* actor) {
        if (mod.world_policy) protect_owned_object(*mod.world_policy, actor);
    };
    c.log = [](std::string_view line) { write_native_debug_log(line); };
    return c;
}

}  // namespace

void update_remote_spell_presentation(VekNativeMod& mod) {
    if (!mod.session.magic_replication || mod.session.registry.selected_player_id() == 0) return;
    RemotePlayerState& r = mod.session.selected_player_state();
    const RemoteClockHold clocks;  // one reading of the clocks for the player's spell presentation
    const RemoteContext& ctx = remote_context(mod);
    cancel_remote_hand_action(ctx, r);
    // The transition advanced first: an unequip that ends now tears the presentation down in this pass.
    const std::u16string_view changed = update_remote_rune_transition(r.items.spell.rune, remote_tick_ms());
    if (!changed.empty()) mod.session.local_cast.magic_stage = changed;
    preload_magic_assets(ctx);
    if (r.items.spell.rune.terminal && r.actionType == kActionCast && (r.visualActive || r.visualPending)) {
        // The cast the rune carried ends with it.
        restore_remote_ground_overlay(ctx, r);
        reset_remote_action_state(ctx, r);
    }
    // The spell visuals stay away while the proxy's mesh is swapped for a new look; shots in
    // flight, burns and ice pieces carry on.
    // Only a known look is swapped (and clears these flags): one that never arrived holds nothing.
    const RemoteIdentityState& look = r.identity;
    const bool appearance_hold = look.remote_known && (look.appearance_rebind_pending || look.equipment_hide_before_swap_pending);
    double& appearance_wait = ctx.state(r).appearance.spell_blocked_until_ms;
    // The cast state of this player with a cast id that could not be shown when it arrived (its
    // montage not loaded yet, a hit reaction playing) is shown once it can (outside a look swap).
    const auto cast_animation = [&ctx, &r] { apply_pending_remote_cast_state(ctx, r); };
    // A player with nothing of a spell shown or due (most ticks of most players) needs no context.
    if (!remote_spell_visuals_idle(r, appearance_hold, appearance_wait)) {
        RemoteSpellContext spell = remote_spell_context(mod, r, ctx);
        spell.appearance_hold = appearance_hold;
        spell.appearance_wait_until_ms = &appearance_wait;
        spell.cast_animation = cast_animation;
        update_remote_spell_visuals(r, spell);
    } else {
        cast_animation();  // idle: no look swap, no rune or orb step to keep the order with
    }
    const double now = remote_now_ms();
    // The shots' context (its callbacks and clock readings) is made only for a player with a shot.
    const SpellProjectileSlots& projectiles = r.spell_projectiles;
    if (!r.spell_projectiles.empty_now() &&
        std::any_of(projectiles.begin(), projectiles.end(), [](const SpellProjectileSlot& slot) { return slot.live; })) {
        const ProjectileVisualContext c = projectile_context(mod, false);
        for (SpellProjectileSlot& slot : r.spell_projectiles) present_spell_projectile(slot, c);
    }
    update_burn_effects(mod, r.items.impact, now);
    update_ice_block_pieces(r.items.ice_pieces, now);
}

void update_remote_ranged_shots(VekNativeMod& mod, RemotePlayerState& record) {
    MagicPresentation& magic = mod.magic_presentation;
    const double now = remote_now_ms();
    // Both meshes found live once in a dispatch stay live for the rest of it: the engine collects
    // garbage between ticks, never inside the mod's post-tick dispatch, and nothing of the mod
    // destroys an asset. While one is missing every player's call tests them (and loads on time).
    const bool in_dispatch = mod.in_engine_tick_post;
    if (!(in_dispatch && magic.ammo_live_dispatch == mod.dispatch_count)) {
        const bool live = is_live_object(magic.arrow_mesh) && is_live_object(magic.bolt_mesh);
        if (!live && now >= magic.next_ammo_load_ms) {
            magic.next_ammo_load_ms = now + 500.0;
            magic.arrow_mesh = load_soft_object_path(kRemoteArrowMeshPath);
            magic.bolt_mesh = load_soft_object_path(kRemoteBoltMeshPath);
        }
        magic.ammo_live_dispatch = in_dispatch && live ? mod.dispatch_count : -1;
    }
    // The shots' context (its callbacks, clock readings and liveness tests) is made only for a
    // player with a shot: the pass skips every free slot.
    const RangedShotSlots& shots = record.ranged_shots;
    if (record.ranged_shots.empty_now() || std::none_of(shots.begin(), shots.end(), [](const RangedShotSlot& slot) { return slot.active; }))
        return;
    RangedShotContext c;
    c.local_pawn = mod.local_pawn;
    c.now_ms = now;
    c.arrow_mesh = magic.arrow_mesh;
    c.bolt_mesh = magic.bolt_mesh;
    c.status = &mod.session.ranged.ranged_stage;
    c.protect = [&mod](UObject* actor) {
        if (mod.world_policy) protect_owned_object(*mod.world_policy, actor);
    };
    // The player's trail (of the ranged preload) and the release its bow presented last.
    const RemoteContext& ctx = remote_context(mod);
    const RemotePresentationRecord& state = ctx.state(record);
    UObject* trail = state.ranged.assets[kRangedTrailAsset];
    c.trail_system = trail != nullptr && is_live_object(trail) ? trail : nullptr;
    c.player_id = record.player_id;
    c.presented_shot = state.ranged.timeline_shot;
    c.presented_release_ms = state.ranged.timeline_release_ms;
    c.tick_ms = remote_tick_ms();
    c.release_held_arrow = [&mod, &record] {
        const bool changed = record.nocked_arrow.status != u"projectile-handoff";
        reset_remote_presentation_slot(record.nocked_arrow, u"projectile-handoff");
        // The ranged debug dump shows the hand-off at once rather than up to a second later.
        if (mod.config.ranged_debug && mod.config.debug_writes) mod.diagnostics.last_ranged_dump_ms = 0;
        if (changed)
            append_tick_log_line(mod.config.runtime_folder / EventLogName::kEquipmentPresentation,
                                 "stage=remote-nocked-arrow player=" + std::to_string(record.player_id) +
                                     " status=projectile-handoff placement=" + std::to_string(record.nocked_arrow.placement));
    };
    c.counters = &record.items.shots;
    update_remote_ranged_shots(record.ranged_shots, c);
}

void clear_remote_item_visuals(RemotePlayerState& record) {
    clear_remote_magic_presentation(record, true);
    clear_remote_visuals_for_world_transition(record, true);
    release_remote_held_prop(record.items.held, true, static_cast<UObject*>(record.proxy_actor));
    destroy_remote_visual_actors(record.items.weapon, true, static_cast<UObject*>(record.proxy_actor), false);
}

void ModSessionServices::clear_remote_spell_visuals(RemotePlayerState& record) {
    auto* proxy = static_cast<UObject*>(record.proxy_actor);
    UObject* mesh = is_live_object(proxy) ? find_remote_proxy_character_mesh(proxy) : nullptr;
    const MagicAssetCache& cache = remote_context(mod_).presentation->magic_assets;
    UObject* end_sound = cache.columns[1][kEndSound];
    VekMP::clear_remote_spell_visuals(record.items.spell, is_live_object(end_sound) ? end_sound : nullptr, mesh, &record.items.sound);
}

void ModSessionServices::begin_remote_rune_transition(RemotePlayerState& record, std::uint8_t kind, std::uint16_t spell,
                                                      std::uint64_t start_ms) {
    VekMP::begin_remote_rune_transition(record.items.spell.rune, kind, spell, start_ms);
}

bool ModSessionServices::spawn_ice_block_pieces(const std::uint8_t* impact) {
    MagicPresentation& magic = mod_.magic_presentation;
    const bool remote = mod_.session.registry.selected_player_id() != 0;
    IceBlockPieces& pieces = remote ? mod_.session.selected_player_state().items.ice_pieces : magic.local_ice_pieces;
    IceBlockContext context;
    context.local_pawn = mod_.local_pawn;
    context.local_player = mod_.session.player_id;
    context.now_ms = now_ms();
    context.piece_class = &magic.ice_piece_class;
    context.failures = &magic.projectiles.visualSpawnFailures;
    context.status = &mod_.session.local_cast.magic_stage;
    // The BeginPlay hook must not take the piece for the local game's own ice block.
    context.finishing = &mod_.session.registry.peek_selected_player_state().spawning_ice_block;
    context.player_actor = [this](std::uint32_t id) { return player_actor_by_id(mod_, id); };
    context.protect = [this](UObject* actor) {
        if (mod_.world_policy) protect_owned_object(*mod_.world_policy, actor);
    };
    context.log = [](std::string_view line) { write_native_debug_log(line); };
    return VekMP::spawn_ice_block_pieces(pieces, context, impact);
}

void ModSessionServices::clear_remote_spell_projectiles(RemotePlayerState& record) {
    for (SpellProjectileSlot& slot : record.spell_projectiles) clear_spell_projectile(slot);
}

void ModSessionServices::clear_spawned_effect_slots() {
    for (SpellProjectileSlot& slot : mod_.session.local_cast.projectiles) clear_spell_projectile(slot);
    for (BurnEffectEntry& entry : mod_.magic_presentation.local_impact.burns) release_burn_entry(entry);
    clear_ice_block_pieces(mod_.magic_presentation.local_ice_pieces);
}

SessionServices::SpellImpactEffects ModSessionServices::spawn_spell_impact(std::uint32_t projectile, std::uint32_t target,
                                                                          std::uint16_t spell, std::uint8_t effect,
                                                                          std::uint8_t kind, float x, float y, float z) {
    MagicPresentation& magic = mod_.magic_presentation;
    const double now = now_ms();
    // The impact handler selected the remote target, else the remote caster; else the local record.
    ImpactEffectState& state = mod_.session.registry.selected_player_id() != 0 ? mod_.session.selected_player_state().items.impact
                                                                               : magic.local_impact;
    ImpactEffectContext context;
    context.local_pawn = mod_.local_pawn;
    context.impact_system = impact_effect_of(magic.assets, spell, now);
    context.impact_sound = spell_sound_of(mod_, spell, kImpactSound);
    context.burn_asset = burn_effect_of(magic.assets, now);
    context.player_actor = [this](std::uint32_t id) { return player_actor_by_id(mod_, id); };
    context.log = [](std::u16string_view line) { write_native_debug_log(line); };
    context.now_ms = now;
    SpellImpactView impact;
    impact.projectile_id = projectile;
    impact.target_id = target;
    impact.spell_id = spell;
    impact.effect = effect;
    impact.kind = kind;
    impact.x = x;
    impact.y = y;
    impact.z = z;
    std::u16string& status = mod_.session.local_cast.magic_stage;
    SpellImpactEffects effects;
    effects.impact_spawned = spawn_spell_impact_vfx(state, magic.impacts, status, context, impact);
    effects.burn_active = refresh_burn_vfx(state, magic.impacts, status, context, impact);
    return effects;
}

}  // namespace VekMP
