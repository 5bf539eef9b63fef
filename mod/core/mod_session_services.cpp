/*
 * Carries the session component's requests out to the mod object's subsystems, mostly by adding
 * mod_, or a part of it, and calling a free function of the same name. Those calls are qualified
 * with a namespace because inside a member function the plain name finds the member first. The
 * pipe bridge, voice engine and world policy may be absent; the hooks then do nothing or answer
 * false. Local-pawn hooks go to the live pawn, except the snapshot outbox, which uses the pose
 * stored by set_local_pose. on_welcome and on_remote_first_join send nothing themselves: they
 * reset the state that later ticks work from.
 */
#include "mod/core/mod_session_services.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/core/items_presentation.hpp"
#include "mod/items/remote/remote_weapon.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/base/object_access.hpp"
#include "mod/core/status_files.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/session/join_secret.hpp"
#include "mod/session/session_checks.hpp"
#include "mod/world/world_state.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"

namespace VekMP {

using RC::Unreal::UObject;

// Overwrites the stored pose even when the read fails. A pawn that has gone therefore leaves pose_
// empty, and last tick's position is not written out again.
void ModSessionServices::set_local_pose(UObject* pawn) { pose_ = read_pawn_root_pose(pawn); }

std::uint64_t ModSessionServices::tick_ms() { return Platform::tick_count_ms(); }

// A different clock from tick_ms(). Nothing here gives the two a common zero, so take time
// differences within one of them.
double ModSessionServices::now_ms() { return Platform::monotonic_ms(); }

std::int64_t ModSessionServices::engine_tick() { return mod_.tick.load(); }

void ModSessionServices::log(std::string_view line) { write_native_debug_log(line); }

// The file name is taken relative to the runtime folder. The folder is read from the configuration
// on each call, not remembered here.
void ModSessionServices::append_tick_log_line(std::string_view file_name, std::string_view text) {
    ::VekMP::append_tick_log_line(mod_.config.runtime_folder / std::string(file_name), text);
}

bool ModSessionServices::write_disconnect_status(const std::string& path, std::uint8_t code, std::string_view message,
                                                std::string_view server_id) {
    // The path goes through as given; unlike the tick log, it is not joined to the runtime folder.
    return ::VekMP::write_disconnect_status(path, code, message, server_id);
}

// Looks for this process's main window among the top-level windows at the time of the call, so no
// handle is kept that could go stale. True means that the close request was posted, not that the
// window has closed.
bool ModSessionServices::request_game_window_close() {
    Platform::WindowSystem& windows = Platform::window_system();
    const Platform::WindowHandle game =
        Platform::main_window_of_process(windows.top_level_windows(), Platform::current_process_id());
    // The handle is tested first, so a process without a main window gives false and nothing is
    // posted to handle 0.
    return game != 0 && windows.post_close_request(game);
}

// Builds the whole line before writing it, so prefix, text and newline go out in one fwrite:
// "joined" becomes "VekMP: joined" and a newline. The flush brings it out at once even where
// stderr is buffered.
void ModSessionServices::notify_player(std::string_view line) {
    std::string text = "VekMP: ";
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Clears what belongs to the old session, whether or not the id changed. The previous id is logged
// only if it is non-zero and different: 3 to 5 logs "player=5 previous=3", while 0 to 5 and 5 to 5
// log only "player=5".
void ModSessionServices::on_welcome(std::uint32_t old_id, std::uint32_t new_id) {
    // A server that floods Welcomes gets one line a second.
    write_folded_main_log("enet-welcome", "ENet welcome player=" + std::to_string(new_id) +
                                              (old_id != 0 && old_id != new_id ? " previous=" + std::to_string(old_id) : std::string()));
    // A new session: the equipment state and the combat stats go out afresh, the monster hits
    // are counted anew.
    LocalCombatState& combat = mod_.local.combat;
    combat.equipmentSent = {};
    combat.lastStatsSendMs = 0;
    combat.monsterHitsSent = 0;
    forget_actions_for_new_session(mod_.local.capture);
    mod_.script_frozen = false;  // the old session's script freeze ends with it
    // A flood of Welcomes costs one reset a tick.
    mod_.local_identity_reset_due = true;
    // The server states every world item afresh; drops are tracked from a new sample.
    reset_world_item_entries(mod_.session.world_items);
    reset_world_item_drop_tracking(mod_.local.drops);
    // Drop intents are numbered within a session, so the count restarts together with the item
    // entries and the drop tracking.
    mod_.session.world_items.drop_intent_sequence = 0;
    // World-object observations are numbered anew; the monsters' nameplates come again.
    mod_.observation_counter = 0;
    mod_.monster_messages.refresh_for_new_session();
}

// Only two "already sent" marks are dropped. The combat stats, hit counts and world items stay as
// they are, because the session itself goes on.
void ModSessionServices::on_remote_first_join() {
    // The new player has seen none of the local states: the next equipment state goes out again.
    mod_.local.combat.equipmentSent = {};
    mod_.local.magic.loadoutSent = false;  // and the held spell from the next loadout
}

void ModSessionServices::process_client_pipe_requests() { ::VekMP::process_client_pipe_requests(mod_); }

bool ModSessionServices::has_pipe_bridge() { return mod_.pipe_bridge != nullptr; }

// Without a bridge the message is dropped and the caller is not told. A caller that needs to know
// asks has_pipe_bridge() first.
void ModSessionServices::queue_client_pipe_message(const std::uint8_t* data, std::size_t size) {
    if (mod_.pipe_bridge) ::VekMP::queue_client_pipe_message(*mod_.pipe_bridge, data, size);
}

// Tells only that the engine object exists. Whether voice is running is a separate question, which
// report_voice_state puts to is_voice_running.
bool ModSessionServices::has_voice_engine() { return mod_.voice != nullptr; }

void ModSessionServices::stop_voice_session() {
    if (mod_.voice) ::VekMP::stop_voice_session(*mod_.voice);
}

// False stands both for a missing engine and for a failed start; has_voice_engine() tells the two
// apart.
bool ModSessionServices::start_voice_session(const std::string& server_host, const VoiceSessionTicketPacket& ticket) {
    return mod_.voice && ::VekMP::start_voice_session(*mod_.voice, server_host, ticket);
}

void ModSessionServices::apply_voice_peer_state(const VoicePeerStatePacket& message) {
    if (mod_.voice) ::VekMP::apply_voice_peer_state(*mod_.voice, message);
}

void ModSessionServices::set_voice_speaker_position(std::uint32_t id, double x, double y, double z) {
    // The casts are required, since brace initialisation refuses to narrow a double silently. A
    // float holds whole units exactly up to 16,777,216, so positions further out are rounded.
    if (mod_.voice) {
        ::VekMP::set_voice_speaker_position(*mod_.voice, id,
                                            {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
    }
}

bool ModSessionServices::has_world_policy() { return mod_.world_policy != nullptr; }

void ModSessionServices::apply_world_policy_packet(const std::uint8_t* data, std::size_t size) {
    if (mod_.world_policy) ::VekMP::apply_world_policy_packet(*mod_.world_policy, data, size);
}

void ModSessionServices::begin_mechanism_session(std::uint64_t epoch, std::uint32_t player_id) {
    if (mod_.world_policy) mod_.world_policy->begin_mechanism_session(epoch, player_id);
}

void ModSessionServices::end_mechanism_session() {
    if (mod_.world_policy) mod_.world_policy->end_mechanism_session();
}

// The server time becomes a double, which is exact for whole numbers up to 2^53, about 9.0e15.
void ModSessionServices::apply_mechanism_state_message(const std::uint8_t* data, std::size_t size, std::uint64_t server_time) {
    if (mod_.world_policy) mod_.world_policy->apply_mechanism_state_message(data, size, static_cast<double>(server_time));
}

// The free function receives the mod and the local pawn, not the record handed in, so the argument
// has no influence on what is updated.
void ModSessionServices::update_remote_proxy(RemotePlayerState&) { ::VekMP::update_remote_proxy(mod_, mod_.local_pawn); }

void ModSessionServices::remove_remote_player_visuals(std::uint32_t id) {
    // The player's arrows, spells, held item and mounts leave with it.
    if (RemotePlayerState* record = mod_.session.registry.find_player_state(id)) clear_remote_item_visuals(*record);
    // This step and the next go by id alone, so they run even when the registry has no record for
    // the player.
    remove_remote_mounts_of(id);
    ::VekMP::remove_remote_player_visuals(mod_, id);
}

// The player's stream starts over: the identity head overlay, the item and spell visuals, the held
// item and the weapon component go; the presentation forgets what it kept of the old stream.
void ModSessionServices::reset_remote_presentation(RemotePlayerState& record, bool) {
    ::VekMP::clear_remote_identity_head_visual(mod_, record);
    clear_remote_item_visuals(record);
    // The proxy pointer and the two equipment fields are read here, ahead of the presentation
    // reset below. The last argument is true if the record names a weapon or has equipment in
    // hand, so weapon 0 with an item in hand still counts.
    destroy_remote_visual_actors(record.items.weapon, true, static_cast<UObject*>(record.proxy_actor),
                                 record.equipmentWeapon != 0 || record.equipmentInHand);
    ::VekMP::reset_remote_presentation_state(mod_, record);
}

void ModSessionServices::sample_remote_receive_interval(RemotePlayerState& record, double interval_ms) {
    ::VekMP::sample_remote_receive_interval(mod_, record, interval_ms);
}

void ModSessionServices::update_remote_motion_kinematics(RemotePlayerState& record) {
    ::VekMP::update_remote_motion_kinematics(mod_, record);
}

void ModSessionServices::restore_remote_ground_overlay(RemotePlayerState& record) {
    ::VekMP::restore_remote_ground_overlay(mod_, record);
}

void ModSessionServices::reset_remote_action_state(RemotePlayerState& record) { ::VekMP::reset_remote_action_state(mod_, record); }

bool ModSessionServices::local_scripted_animation_running() { return ::VekMP::local_scripted_animation_running(mod_); }

bool ModSessionServices::stop_local_scripted_animation(double blend_s, bool keep_order, std::u16string_view reason) {
    return ::VekMP::stop_local_scripted_animation(mod_, blend_s, keep_order, reason);
}

void ModSessionServices::reset_local_scripted_progress() { ::VekMP::reset_local_scripted_progress(mod_); }
void ModSessionServices::reset_remote_scripted_progress(RemotePlayerState& record) {
    ::VekMP::reset_remote_scripted_progress(mod_, record);
}

std::optional<double> ModSessionServices::pending_local_scripted_stop_blend() {
    return ::VekMP::pending_local_scripted_stop_blend(mod_);
}

void ModSessionServices::apply_remote_cast_animation(RemotePlayerState& record, const std::uint8_t* cast_state96) {
    VekMP::apply_remote_cast_animation(mod_, record, cast_state96);
}

void ModSessionServices::apply_remote_interaction_animation(RemotePlayerState& record, std::uint8_t kind, std::uint8_t phase,
                                                           bool late) {
    ::VekMP::apply_remote_interaction_animation(mod_, record, kind, phase, late);
}

void ModSessionServices::log_melee_timeline(RemotePlayerState& record, std::u16string_view stage, const std::uint8_t* message) {
    ::VekMP::log_melee_timeline(mod_, record, stage, message);
}

// Works from the pawn held by the mod at this moment, not from the pose kept in pose_.
void ModSessionServices::send_movement_snapshot() { mod_.send_local_movement_snapshot(mod_.local_pawn); }

bool ModSessionServices::write_local_snapshot_outbox() {
    // Without a pose nothing is written and the caller gets false.
    if (!pose_) return false;
    return ::VekMP::write_local_snapshot_outbox(mod_.config.runtime_folder,
                                               mod_.session.build_local_snapshot_json(&*pose_, false));
}

}  // namespace VekMP

namespace VekMP {

namespace {

// Gives the local pawn as an actor, or null once it is no longer live. The static_cast checks
// nothing, so local_pawn must hold an actor. Ask again for each use instead of keeping the result,
// since the pawn can go away between ticks.
RC::Unreal::AActor* local_actor(VekNativeMod& mod) {
    return ObjectAccess::is_live(mod.local_pawn) ? static_cast<RC::Unreal::AActor*>(mod.local_pawn) : nullptr;
}

}  // namespace

bool ModSessionServices::local_pawn_live() { return local_actor(mod_) != nullptr; }

// True only if the pawn is live, the call succeeded and the actor actually moved. False therefore
// also covers a call that went through but left the pawn where it was. The hit result is needed by
// the call and then discarded.
bool ModSessionServices::set_local_pawn_location(double x, double y, double z, bool sweep) {
    RC::Unreal::AActor* actor = local_actor(mod_);
    RC::Unreal::FHitResult hit{};
    bool moved = false;
    // The order of the terms matters: moved is read only after the call has had the chance to set
    // it.
    return actor != nullptr && set_actor_location_checked(actor, {x, y, z}, sweep, hit, true, moved) && moved;
}

// Gives -1 without a live pawn or when the call fails, 0 when the call went through but nothing
// turned, and 1 when the pawn turned. Pitch and roll are set to zero along with the new yaw.
int ModSessionServices::set_local_pawn_yaw(double yaw) {
    RC::Unreal::AActor* actor = local_actor(mod_);
    bool rotated = false;
    if (actor == nullptr || !set_actor_rotation_checked(actor, {0.0, yaw, 0.0}, false, rotated)) return -1;
    return rotated ? 1 : 0;
}

bool ModSessionServices::read_local_pawn_location(double& x, double& y, double& z) {
    // Reads the root component afresh instead of using pose_, so a move made earlier in the same
    // tick is already seen.
    const std::optional<LocalPose> pose = read_pawn_root_pose(mod_.local_pawn);
    if (!pose) return false;
    x = pose->x;
    y = pose->y;
    z = pose->z;
    return true;
}

void ModSessionServices::restart_local_movement_capture(double x, double y, double z) {
    // The snapshot's motion starts again from here: no velocity across the jump.
    MovementSnapshotState& m = mod_.local.movement;
    // The new position replaces the old sample. If the old one stayed, a jump of 5000 units
    // followed by a sample 50 ms later would read as 100,000 units a second.
    m.sample[0] = x, m.sample[1] = y, m.sample[2] = z;
    // The time is stamped together with the position and comes from the clock behind tick_ms(),
    // not the one behind now_ms().
    m.sample_ms = Platform::tick_count_ms();
    m.sample_valid = true;
    // The held values are cleared along with the last ones; otherwise a speed from before the jump
    // could still be reported after it.
    for (int i = 0; i < 3; ++i) m.last_velocity[i] = m.held_velocity[i] = 0;
    m.last_speed = m.held_speed = 0;
    m.held_ms = 0;
}

bool ModSessionServices::read_local_pawn_forward_yaw(double& yaw) {
    const std::optional<double> forward = actor_forward_yaw(local_actor(mod_));
    if (!forward) return false;
    yaw = *forward;
    return true;
}

bool ModSessionServices::local_player_frozen() { return mod_.script_frozen; }

// Liveness is tested first, so the riding query is not made on a pawn that has gone.
bool ModSessionServices::local_pawn_mount_riding() {
    return ObjectAccess::is_live(mod_.local_pawn) && is_local_pawn_mount_riding(mod_.local_pawn);
}

// A remote player whose synchronised mount carries the proxy (visible with a phase, or seated).
bool ModSessionServices::remote_mount_pair_active(std::uint32_t player) {
    // The records are matched by owner, not by their key, hence the scan.
    for (const auto& [id, record] : remote_mount_records()) {
        // Visibility is needed in both cases. A visible mount with phase 0 and a seated rider
        // counts, and so does one with phase 2 and no rider yet; a hidden mount with phase 2 does
        // not.
        if (record.owner == player && record.visible && (record.latest.phase != 0 || record.rider_seated)) return true;
    }
    return false;
}

// Widens the reason one byte at a time, which is correct for ASCII text only. A multi-byte UTF-8
// character would become several unrelated UTF-16 units, so keep reasons in ASCII.
void ModSessionServices::request_mount_recovery(std::string_view reason) {
    ::VekMP::request_mount_recovery(std::u16string(reason.begin(), reason.end()));
}

}  // namespace VekMP
