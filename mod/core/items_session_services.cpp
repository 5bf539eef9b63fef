// The session's item and combat presentation hooks, handed to mod/items with the mod object's
// blood queue, local hit push, combat assets and the selected record's presentation.
#include <cmath>

#include "mod/engine/engine_actors.hpp"
#include "mod/core/items_presentation.hpp"
#include "mod/core/mod_session_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/world/world_state.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Turns the session's combat events into sparks, sounds, hit pushes and status text on the mod
// object's records. In the contact and impact hooks id 0 means the local pawn; another id is
// looked up in the registry, and its proxy must be live before a mesh is taken from it. Both hooks
// load the combat assets on demand and draw on one shared sound budget, hit_sounds. The push, draw
// and prop hooks hand the work to the functions of the same name and keep the outcome in the
// player's record or the local one.
UObject* live_local_mesh(UObject* pawn) {
    return is_live_object(pawn) ? find_component_with_name_parts(pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"})
                                : nullptr;
}

// The sound record of the selected player, else the local player's.
PresentationSoundRecord& sound_record(VekNativeMod& mod) {
    // The selection decides whose record takes the sound, not the id passed to the hook: a block
    // by player 0 while player 7 is selected is recorded under player 7.
    if (mod.session.registry.selected_player_id() != 0) return mod.session.selected_player_state().items.sound;
    return mod.local_sound;
}

}  // namespace

// The packet is validated while the arguments are built, and the verdict goes along with it: a
// packet that fails still reaches the queue call, whose answer the session gets unchanged.
bool ModSessionServices::enqueue_hit_result(const std::uint8_t* d) {
    return VekMP::enqueue_hit_result(mod_.hit_effects, d, tick_ms(), validate_hit_result_packet(d));
}

void ModSessionServices::spawn_block_contact(std::uint32_t blocking_player, float x, float y, float z) {
    UObject* actor = nullptr;
    UObject* mesh = nullptr;
    if (blocking_player == 0) {
        actor = mod_.local_pawn;
        mesh = live_local_mesh(actor);
    } else if (RemotePlayerState* record = mod_.session.registry.find_player_state(blocking_player)) {
        actor = static_cast<UObject*>(record->proxy_actor);
        mesh = is_live_object(actor) ? find_remote_proxy_character_mesh(actor) : nullptr;
    }
    // An unknown id or a proxy that is gone ends here, before assets are loaded or the sound
    // budget is touched.
    if (!is_live_object(actor)) return;
    load_combat_presentation_assets(mod_.combat_assets, tick_ms());
    Vector3d at{x, y, z};
    // The reported point is only the fallback. The blocker's weapon_r socket replaces it when it
    // can be read, so the spark sits on the weapon as it is posed here.
    if (const std::optional<Vector3d> socket = get_socket_location(mesh, u"weapon_r")) at = *socket;
    spawn_niagara_at_location(actor, mod_.combat_assets.block_spark, at, {}, {1, 1, 1}, true, true);
    // The budget is asked after the spark, so a spent budget silences the contact but still shows
    // it.
    if (mod_.hit_sounds.take(tick_ms(), kHitSoundsPerSecond))
        play_presentation_sound(sound_record(mod_), mod_.combat_assets.block_contact, mesh, u"melee-block-contact");
}

void ModSessionServices::play_impact_sound(std::uint32_t target_player, std::uint8_t weapon_kind) {
    UObject* component = nullptr;
    if (target_player == 0) {
        component = live_local_mesh(mod_.local_pawn);
    } else if (RemotePlayerState* record = mod_.session.registry.find_player_state(target_player)) {
        auto* proxy = static_cast<UObject*>(record->proxy_actor);
        component = is_live_object(proxy) ? find_remote_proxy_character_mesh(proxy) : nullptr;
    }
    // Without a live mesh for the target, the sound is attached to the local pawn's root, so the
    // impact does not go unheard because a proxy is missing.
    if (!is_live_object(component) && is_live_object(mod_.local_pawn)) {
        component = read_object_property(mod_.local_pawn, u"RootComponent");
    }
    // A flood of hit results plays the budget's sounds a second, no more.
    if (!mod_.hit_sounds.take(tick_ms(), kHitSoundsPerSecond)) return;
    // Loading waits until the budget has agreed, so a dropped sound costs no load, and it must
    // precede impact_sound_of, which picks from these assets.
    load_combat_presentation_assets(mod_.combat_assets, tick_ms());
    play_presentation_sound(sound_record(mod_), impact_sound_of(mod_.combat_assets, weapon_kind), component, u"impact-sound");
}

void ModSessionServices::start_remote_hit_displacement(RemotePlayerState& record, const std::uint8_t* d) {
    RemotePresentationRecord& state = remote_context(mod_).state(record);
    std::optional<std::array<double, 3>> smoothed;
    // A proxy already on display offers its displayed position to the push; otherwise the optional
    // stays empty.
    if (state.display_initialized) smoothed = std::array<double, 3>{state.display_position.x, state.display_position.y, state.display_position.z};
    // The push is built in a scratch state, so a refused packet leaves a push already running on
    // this proxy untouched.
    HitDisplacementState push;
    if (!VekMP::start_remote_hit_displacement(push, d, tick_ms(), smoothed, record.yaw)) return;
    // The proxy placement moves the proxy along this push.
    HitDisplacement& target = state.displacement;
    // From here the new push replaces the running one, it is not added to it; progress goes back
    // to 0 along with the new start and target.
    target.active = true;
    target.awaiting_arrival = push.waiting_for_snapshot;
    target.event_id = push.event_id;
    target.requested_distance = push.requested_distance;
    target.yaw = push.yaw;
    target.start_ms = push.start_ms;
    target.duration_ms = push.duration_ms;
    target.hold_until_ms = push.deadline_ms;
    target.start = {push.start_x, push.start_y, push.start_z};
    target.target = {push.target_x, push.target_y, push.target_z};
    target.progress = 0.0;
    ++record.items.remoteHitDisplacementStarts;
}

void ModSessionServices::start_local_hit_displacement(const std::uint8_t* d) {
    LocalHitDisplacement& local = mod_.local_hit_displacement;
    // A copy, because the call may rewrite the stage in place. Only a changed stage is published,
    // so a repeated one does not overwrite what combat_stage has come to say since.
    const std::u16string before = local.stage;
    VekMP::start_local_hit_displacement(local, local_hit_displacement_port(mod_), d, tick_ms());
    if (local.stage != before) mod_.session.combat.combat_stage = local.stage;
}

void ModSessionServices::update_authoritative_draw_sheath(RemotePlayerState& record, bool drawing, std::uint32_t action_id,
                                                          std::uint64_t start_ms, std::uint8_t kind) {
    DrawTransitionOutputs out;
    VekMP::update_authoritative_draw_sheath(record.items.draw_transition, out, record.equipmentItemId, drawing, action_id,
                                            start_ms, kind, tick_ms());
    // Outputs apply only where set: refresh is raised here but not lowered, and an empty stage
    // keeps the former text.
    if (out.refresh) record.items.weapon.refresh = true;
    if (!out.audio_stage.empty()) record.items.sound.stage = out.audio_stage;
    if (!out.visual_stage.empty()) record.items.weapon.status = out.visual_stage;
}

void ModSessionServices::release_remote_held_prop(RemotePlayerState& record, bool destroy) {
    VekMP::release_remote_held_prop(record.items.held, destroy, static_cast<UObject*>(record.proxy_actor));
}

void ModSessionServices::retry_consumable_props_now() {
    if (mod_.session.registry.selected_player_id() != 0) mod_.session.selected_player_state().items.held.retry_ms = 0;
}

void ModSessionServices::preserve_hit_pair(std::uint32_t attacker, bool terminal) {
    // The mount riding status is described only when the log yields a line, so the two records
    // stay paired.
    if (auto line = mod_.hit_effects.hit_pair_log.line(tick_ms(), attacker, terminal, is_local_pawn_on_saddle_socket())) {
        VekMP::append_tick_log_line(mod_.config.runtime_folder / EventLogName::kMountRiding, *line);
        describe_mount_riding_status();
    }
}

void ModSessionServices::on_connection_reset() { mod_.hit_effects.clear(); }

// Only the push state is reset. The stage text beside it stays, so a next push ending in the same
// stage does not update combat_stage.
void ModSessionServices::clear_local_knockback() { mod_.local_hit_displacement.state = HitDisplacementState{}; }

}  // namespace VekMP
