// The item and combat presentation passes of the dispatcher, on the mod object's records: the
// blood queue, the local hit push and the selected remote player's weapon and weapon sounds.
#include "mod/core/items_presentation.hpp"

#include <cmath>

#include "mod/base/text.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_class_members.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/base/object_access.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/items/combat/hit_blood.hpp"
#include "mod/items/items_services.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/items/remote/remote_weapon.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_interaction.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The proxy of a remote player that has a record; never makes one.
UObject* proxy_of(VekNativeMod& mod, std::uint32_t id) {
    RemotePlayerState* record = mod.session.registry.find_player_state(id);
    auto* proxy = record != nullptr ? static_cast<UObject*>(record->proxy_actor) : nullptr;
    return is_live_object(proxy) ? proxy : nullptr;
}

// The live proxy's "bHidden": found by name for a new proxy, then read through the kept property
// while the record's proxy is the same live object.
bool proxy_hidden(ProxyHiddenFlag& flag, UObject* proxy) {
    thread_local ClassPropertySlot hidden(u"bHidden");
    if (!is_live_object(proxy)) return false;
    if (flag.property == nullptr || flag.proxy != proxy || resolve_weak_object_handle(flag.handle) != proxy) {
        const std::optional<bool> value = hidden.read_bool(proxy);
        flag = {};
        if (!value) return false;
        flag.proxy = proxy;
        flag.handle = make_weak_object_handle(proxy);
        flag.property = CastField<FBoolProperty>(hidden.find(proxy));  // the one the read checked
        return *value;
    }
    const FBoolProperty* p = flag.property;
    return (reinterpret_cast<const std::uint8_t*>(proxy)[p->GetOffset_Internal() + p->GetByteOffset()] & p->GetFieldMask()) != 0;
}

// The proxy's own components hide with it; the torch fire and a weapon actor of the game are
// actors of their own and are hidden with it here. True while the proxy is hidden.
bool hide_items_with_hidden_proxy(VekNativeMod& mod, RemotePlayerState& r) {
    auto* proxy = static_cast<UObject*>(r.proxy_actor);
    if (!proxy_hidden(r.items.proxy_hidden, proxy)) return false;
    RemoteWeaponVisual& weapon = r.items.weapon;
    if (weapon.shown || weapon.fire.lit) {
        destroy_remote_visual_actors(weapon, false, proxy, false);
        weapon.status = u"hidden-with-proxy";
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kEquipmentPresentation,
                             "stage=remote-items-hidden-with-proxy player=" + std::to_string(r.player_id));
    }
    return true;
}

UObject* local_mesh(UObject* pawn) {
    return find_component_with_name_parts(pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
}

}  // namespace


LocalHitDisplacementPort local_hit_displacement_port(VekNativeMod& mod) {
    LocalHitDisplacementPort port;
    port.riding = [&mod] { return mod.session_services.local_pawn_mount_riding(); };
    port.pawn_live = [&mod] { return is_live_object(mod.local_pawn); };
    port.read_location = [&mod]() -> std::optional<std::array<double, 3>> {
        double x, y, z;
        if (!mod.session_services.read_local_pawn_location(x, y, z)) return std::nullopt;
        return std::array<double, 3>{x, y, z};
    };
    // A push is swept, not teleported: a frame the sweep stops short is counted by the caller from
    // the location read back, so only a call that cannot be made fails here (not the game's
    // "nothing moved").
    port.set_location = [&mod](double x, double y, double z) {
        if (!ObjectAccess::is_live(mod.local_pawn)) return false;
        RC::Unreal::FHitResult hit{};
        bool moved = false;
        return set_actor_location_checked(static_cast<RC::Unreal::AActor*>(mod.local_pawn), {x, y, z}, true, hit, false, moved);
    };
    port.forward_yaw = [&mod]() -> std::optional<double> {
        double yaw;
        return mod.session_services.read_local_pawn_forward_yaw(yaw) ? std::optional<double>(yaw) : std::nullopt;
    };
    port.last_snapshot_yaw = mod.local.movement.lastSentYaw;
    port.extend_control_lock = [&mod](std::uint64_t until) {
        std::uint64_t& hold = mod.session.local_life.hit_hold_until_ms;
        if (until > hold) hold = until;
    };
    port.set_hold_pose = [&mod](double x, double y, double z, double yaw) { mod.session.freeze_anchor = {true, x, y, z, yaw}; };
    const LocalCombatState& combat = mod.local.combat;
    port.two_handed_drawn = combat.meleeDrawn && (combat.activeHandKind == 2 || combat.activeHandKind == 4 || combat.activeHandKind == 6);
    return port;
}

void update_local_hit_displacement(VekNativeMod& mod) {
    LocalHitDisplacement& local = mod.local_hit_displacement;
    const std::u16string before = local.stage;
    update_local_hit_displacement(local, local_hit_displacement_port(mod), Platform::tick_count_ms());
    if (local.stage != before) mod.session.combat.combat_stage = local.stage;
}


void update_remote_equipment_transitions(VekNativeMod& mod) {
    RemotePlayerState& r = mod.session.selected_player_state();
    auto* proxy = static_cast<UObject*>(r.proxy_actor);
    const std::uint64_t tick = remote_tick_ms();
    load_combat_presentation_assets(mod.combat_assets, tick, static_cast<std::uint64_t>(mod.tick.load()));
    RemoteItemsPresentation& items = r.items;
    update_remote_ranged_shots(mod, r);
    // Here the step only hides what is shown: with nothing shown or lit the proxy's flag is not read.
    if (items.weapon.shown || items.weapon.fire.lit) hide_items_with_hidden_proxy(mod, r);
    const bool proxy_live = is_live_object(proxy);
    const double now_ms = remote_now_ms();

    // The bow or crossbow, then the archery edges and stored ranged records to the ranged
    // animation presentation, then the nocked arrow.
    const RemoteContext& ctx = remote_context(mod);
    const bool assets_live = preload_ranged_visual_classes(ctx, r);
    RemotePresentationRecord& state = ctx.state(r);
    RangedVisualContext ranged;
    ranged.now_ms = now_ms;
    ranged.tick_ms = tick;
    ranged.identity_stable = !r.identity.dirty && remote_now_ms() >= state.appearance.ranged_blocked_until_ms;
    ranged.stabilization_deadline_ms = &state.appearance.ranged_blocked_until_ms;
    ranged.last_shot = state.ranged.timeline_shot;
    ranged.last_shot_ms = state.ranged.timeline_release_ms;
    ranged.status = &mod.session.ranged.ranged_stage;
    // What the record shows: its hand and ranged states, which nothing in this pass writes.
    const RangedShown shown = ranged_shown(r, tick);
    ranged.shown = &shown;
    // No bow, nothing of one left, the arrow hidden and the binding at rest (most players, most
    // ticks): the bow, the nocked arrow and the binding steps would leave all of it as it is, so
    // only the ranged status, the archery edges and the held item run.
    if (remote_ranged_visuals_at_rest(r, items.ranged, ranged) && remote_bow_binding_at_rest(state.bow)) {
        set_text(mod.session.ranged.ranged_stage, u"ranged-visuals-hidden");  // as the bow step writes it
        update_remote_ranged_edges(ctx, r, remote_tick_ms());
        update_remote_interaction_held_item(mod, r, proxy, tick);
        return;
    }
    const auto equipment_log = [&mod](std::string_view line) {
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kEquipmentPresentation, line);
    };
    ranged.proxy = proxy_live ? proxy : nullptr;
    // The mesh the locomotion bound, else the proxy's character mesh (looked up only then).
    UObject* bound = state.locomotion.bound_mesh;
    ranged.mesh = bound != nullptr && is_live_object(bound) ? bound : proxy_live ? find_remote_proxy_character_mesh(proxy) : nullptr;
    ranged.identity_generation = r.identity.mutable_generation;
    ranged.identity_status = &r.identity.equipment_hide_stage;
    ranged.bow = &state.bow;
    const auto asset = [&state, assets_live](int index) -> UObject* {
        UObject* o = state.ranged.assets[index];
        return o != nullptr && (assets_live || is_live_object(o)) ? o : nullptr;
    };
    ranged.quiver_arrows = asset(4);
    ranged.nocked_arrow = asset(5);
    ranged.bolts = asset(6);
    ranged.forget_last_shot = [&state] {
        state.ranged.timeline_shot = 0;
        state.ranged.timeline_release_ms = 0;
    };
    ranged.log = equipment_log;
    update_remote_ranged_visuals(r, items.ranged, ranged);
    // The archery edges wait while the proxy's look is being swapped, and so does the animation
    // pass while the new mesh settles.
    if (ranged.identity_stable) {
        update_remote_ranged_edges(ctx, r, remote_tick_ms());
    } else if (remote_now_ms() < state.appearance.ranged_blocked_until_ms) {
        r.animationPassArmed = false;
    }
    // The bow's anim class and string, once the proxy's look has settled.
    BowVisualInputs bow;
    const RangedPart& weapon = items.ranged.weapon;
    UObject* bow_component = weapon.component != nullptr ? resolve_weak_object_handle(weapon.handle) : nullptr;
    bow.component = bow_component != nullptr && bow_component == weapon.component ? bow_component : nullptr;
    bow.published_kind = weapon.kind;
    bow.selected_kind = shown.kind;
    bow.selected_flags = static_cast<std::uint16_t>((shown.shown ? 1 : 0) | (shown.in_hand ? 2 : 0));
    const RemoteIdentityState& look = r.identity;
    // A player whose look never arrived keeps the proxy's own mesh: nothing will be swapped under the
    // bow.
    bow.appearance_settled = !look.remote_known || (is_live_object(look.appearance_asset) && !look.dirty &&
                             look.applied_catalog_index == look.remote_armor_catalog_index &&
                             look.applied_catalog_index == look.mutable_ready_catalog_index && !look.appearance_rebind_pending &&
                             !look.equipment_hide_before_swap_pending);
    const std::u16string nocked_before = r.nocked_arrow.status;
    update_remote_nocked_arrow(r, items.ranged, ranged);
    if (!same_text(r.nocked_arrow.status, nocked_before)) {
        std::string word;
        for (char16_t ch : r.nocked_arrow.status) word.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
        equipment_log("stage=remote-nocked-arrow player=" + std::to_string(r.player_id) + " status=" + word +
               " placement=" + std::to_string(r.nocked_arrow.placement));
    }
    // The nocked arrow first, then the anim instance, with the same time.
    rebind_remote_anim_instance(ctx, r, tick, bow);
    update_remote_interaction_held_item(mod, r, proxy, tick);
}

// The weapon steps of the animation pass read the pass's held clocks.
void update_remote_weapon_sounds(VekNativeMod& mod, RemotePlayerState& r, UObject* mesh) {
    const std::uint64_t tick = remote_tick_ms();
    load_combat_presentation_assets(mod.combat_assets, tick, static_cast<std::uint64_t>(mod.tick.load()));
    RemoteItemsPresentation& items = r.items;
    // The swing request the action relay left in the record is consumed here.
    SwingSoundRequest swing{r.swingSoundActionId, r.swingSoundWeapon, r.swingSoundAtMs};
    update_remote_weapon_sounds(items.weapon, items.draw_transition, items.sound, swing, mod.combat_assets.weapon, mesh, tick);
    r.swingSoundActionId = swing.id;
    r.swingSoundWeapon = swing.weapon_kind;
    r.swingSoundAtMs = swing.due_ms;
}

bool update_remote_weapon_component(VekNativeMod& mod, RemotePlayerState& r, UObject* mesh) {
    if (hide_items_with_hidden_proxy(mod, r)) return false;
    // Nothing of a weapon wanted or left: the inputs and their callbacks are not made.
    if (rest_remote_weapon_component(r.items.weapon, r.items.draw_transition, r.equipmentInHand, r.hasEquippedWeapon,
                                     static_cast<UObject*>(r.proxy_actor), mesh, remote_now_ms()))
        return false;
    RemoteWeaponInputs in;
    in.player_id = r.player_id;
    in.proxy = static_cast<UObject*>(r.proxy_actor);
    in.mesh = mesh;
    in.active_kind = r.equipmentWeapon;
    in.equipped_kind = r.equippedWeapon;
    in.in_hand = r.equipmentInHand;
    in.weapon_equipped = r.hasEquippedWeapon;
    in.item_id = r.equipmentItemId;
    in.spell_cast = remote_spell_cast_active(r);
    in.ranged_hand = remote_ranged_hand_active(r);
    in.ranged_kind = remote_ranged_hand_kind(r);
    in.identity_generation = r.identity.mutable_generation;
    in.tick_ms = remote_tick_ms();
    in.now_ms = remote_now_ms();
    in.log = [&mod](std::string_view line) {
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kEquipmentPresentation, line);
    };
    in.protect = [&mod](UObject* actor) {
        if (mod.world_policy) protect_owned_object(*mod.world_policy, actor);
    };
    return update_remote_weapon_component(r.items.weapon, r.items.draw_transition, in);
}

void update_remote_interaction_held_item(VekNativeMod& mod, RemotePlayerState& r, UObject* proxy, std::uint64_t tick) {
    RemoteHeldProp& held = r.items.held;
    const bool active = r.visualPending || r.visualActive;
    const std::uint8_t kind = r.actionType == kActionInteract && active ? r.actionInteraction : 0;
    double elapsed = -1.0;
    if (r.visualActive && r.actionStartMs != 0) elapsed = tick >= r.actionStartMs ? static_cast<double>(tick - r.actionStartMs) : 0.0;
    const HeldItemRequest request = held_item_request(kind, r.actionVisual, elapsed);
    if (!request.interaction) {
        if (held_prop_recorded(held)) release_remote_held_prop(held, true, proxy);
        return;
    }
    if (!mod.config.combat_visual) return;
    const RemoteContext& ctx = remote_context(mod);
    HeldItemInputs in;
    in.proxy = proxy;
    in.mesh = find_remote_proxy_character_mesh(proxy);  // null for a proxy that is not live
    in.interaction = request.kind;
    in.family_hint = request.visual;
    in.item_id = r.actionItemId;
    in.visible = request.shown;
    in.generation = r.identity.mutable_generation;
    in.now_ms = remote_now_ms();
    in.family_mesh = [&ctx](std::uint8_t family) -> UObject* {
        if (family == 0) return interaction_prop_mesh(ctx, kInteractMining, 0);
        const std::uint8_t kind = family <= 2 ? kInteractEating : family <= 4 ? kInteractDrinking : kInteractSmoking;
        return interaction_prop_mesh(ctx, kind, family);
    };
    in.log = [&mod](std::string_view line) {
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kConsumableProp, line);
    };
    update_remote_held_item(held, in);
}


void run_pending_hit_effects(VekNativeMod& mod, UObject* local_pawn) {
    HitEffectQueue& queue = mod.hit_effects;
    if (!mod.session.connected) {
        queue.clear();
        return;
    }
    if (queue.entries.empty()) return;
    const std::uint64_t now = Platform::tick_count_ms();
    if (is_live_object(local_pawn) && !is_live_object(static_cast<UObject*>(queue.splash_asset)) && now >= queue.next_splash_load_ms) {
        queue.next_splash_load_ms = now + 500;
        queue.splash_asset = load_soft_object_path(kBloodSplashAssetPath);
    }
    HitBloodPort port;
    port.local_player_id = mod.session.player_id;
    port.now_ms = now;
    port.local_pawn = local_pawn;
    port.proxy_actor = [&mod](std::uint32_t id) { return proxy_of(mod, id); };
    port.body_mesh = [](UObject* actor, bool local) { return local ? local_mesh(actor) : find_remote_proxy_character_mesh(actor); };
    const auto log = [&mod](const PendingHitEffect& e, const std::string& what, const std::string& tail) {
        const HitResultKey key = hit_result_key(e.packet.data());
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kCombatPresentation,
                             what + " attacker=" + std::to_string(key.attacker) + " target=" + std::to_string(key.target) +
                                 " request=" + std::to_string(key.request) + tail);
    };
    retry_pending_hit_effects(
        queue, now,
        [&](PendingHitEffect& e) {
            if (!play_hit_blood(e, queue, port)) return false;
            ++queue.counters.bloodFxStarted;
            log(e, "event=hit-blood-started", " delayMs=" + std::to_string(now - e.received_ms));
            return true;
        },
        [&](PendingHitEffect& e) {
            ++queue.counters.bloodFxFailures;
            log(e, "event=hit-blood-expired",
                std::string(" assetLive=") + (is_live_object(static_cast<UObject*>(queue.splash_asset)) ? "1" : "0"));
        });
    mod.session.clear_player_selection();
}

}  // namespace VekMP
