// The registry change log and the resets of the session and of one player's stream.
#include "mod/session/server_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mod/session/handlers/handlers.hpp"
#include "mod/session/json_fields.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/handlers/body.hpp"
#include "mod/session/session_checks.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "protocol/resource_event.hpp"
#include "protocol/session_checks.hpp"

namespace VekMP {

using session_checks::escape_log_text;

// ---- registry change log ---------------------------------------------------------------------------

void ServerSession::log_registry_changes() {
    // Nothing to do unless a record or a name changed; the work is bounded by the registry cap.
    const std::uint64_t revision = registry.generation() + roster_revision_;
    // One sum stands for two counters, so a change in either one lets the method go on.
    // reset_session_on_disconnect raises roster_revision_ itself, so the cleared name list is
    // looked at again after a disconnect.
    if (revision == logged_revision_) return;
    logged_revision_ = revision;
    std::map<std::uint32_t, std::string> now;
    for (std::uint32_t id : registry.list_remote_player_ids()) {
        std::string name;
        const auto it = player_names.find(id);
        if (it != player_names.end()) {
            // Names are stored as UTF-16 and reduced to ASCII one unit at a time, so a character
            // that takes two units becomes two question marks. Two names that differ only in such
            // characters compare equal here, and a change between them is not logged.
            for (char16_t c : it->second) name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        now.emplace(id, std::move(name));
    }
    // The revision can move without a visible difference, for example when a player is removed and
    // added again under the same name between two calls. Comparing the whole maps keeps such a
    // change out of the log.
    if (now == logged_players_) return;
    for (const auto& [id, name] : now) {
        const auto before = logged_players_.find(id);
        if (before == logged_players_.end()) log_limited("registry-join", "remote player joined registry player=" + std::to_string(id));
        // A player who joins with a known name gets a join line and a name line. A name that turns
        // empty gives no line, but the empty text is stored, so the same name coming back later is
        // logged again.
        if (!name.empty() && (before == logged_players_.end() || before->second != name)) {
            log_limited("registry-name", "remote player name player=" + std::to_string(id) + " name=" + escape_log_text(name));
        }
    }
    // Players who left are found only in the old map, so this pass has to run before
    // logged_players_ is replaced.
    for (const auto& [id, name] : logged_players_) {
        if (now.count(id) == 0) log_limited("registry-leave", "remote player left registry player=" + std::to_string(id));
    }
    logged_players_ = std::move(now);
    log_limited("registry-size", "remote player registry players=" + std::to_string(logged_players_.size()));
}

// ---- resets -----------------------------------------------------------------------------------------

void ServerSession::reset_session_on_disconnect() {
    // This check needs the id of the session that is ending, so it must come before player_id is
    // set to zero. A connection lost before an id was given produces no notice to the player.
    if (player_id != 0 && !terminal_disconnect)
        services_.notify_player("connection to the server " + server_host + ":" + std::to_string(server_port) +
                                " lost; reconnecting");
    ++roster_revision_;
    services_.on_session_reset();
    // The server states the progression afresh in the next session.
    progression = LocalProgression{};
    // The records go before the name, label, lifecycle and departed lists are cleared further
    // down, so anything a removal leaves in those lists is cleared with them.
    for (std::uint32_t id : registry.list_remote_player_ids()) remove_remote_player(id);
    clear_player_selection();
    services_.clear_spawned_effect_slots();
    stop_local_scripted_for_reset();
    reset_local_life_for_new_session(*this);
    // send_device_identity_proof refuses to answer while this flag, the answered challenge id or
    // player_id is set. All three must be cleared, or the next session could not answer its
    // challenge.
    device_proof_sent = false;
    answered_challenge_id = 0;
    player_id = 0;
    authoritative_health.pending = false;
    environment_ack_pending = false;
    accepted_ack_server_time_ms = 0;
    // An acknowledgement still waiting belongs to the old session. The flag stops
    // resend_position_ack from sending it, and the buffer is zeroed and given a fresh header so
    // that it still reads as a PositionAck.
    position_ack_pending = false;
    position_ack_packet.fill(0);
    const PacketHeader ack = make_header(MessageType::PositionAck);
    std::memcpy(position_ack_packet.data(), &ack, sizeof ack);
    if (services_.has_world_policy()) services_.end_mechanism_session();
    player_names.clear();
    player_labels.clear();
    voice_peer_states.clear();
    player_lifecycle.clear();
    // Snapshots from ids in this list are refused by the UDP and file transports. Emptying it lets
    // the next session hand out the same ids again.
    departed_player_ids.clear();
    if (services_.has_voice_engine()) services_.stop_voice_session();
    enet_peer = nullptr;
    peer_state = 0;
    connected = false;
    const std::uint64_t now = services_.tick_ms();
    // Both times come from one clock read, so waits measured from either of them start at the same
    // moment.
    last_state_change_ms = now;
    connect_attempt_ms = now;
    services_.log("ENet disconnected");
}

// Stops the local scripted animation and blanks the stored order. The blend time is worked out
// first, because it may come from the very message that is overwritten below.
void ServerSession::stop_local_scripted_for_reset() {
    // The blend of a stop still pending, else the stored order's blend time, else a short blend.
    const std::uint16_t blend_ms = handlers::u16(local_scripted.message.data(), 27);
    // The message states milliseconds, so 250 becomes 0.25 seconds, while 0 counts as not stated
    // and gives 0.15. A pending stop wins even if its blend is 0.
    const double blend_s = services_.pending_local_scripted_stop_blend().value_or(blend_ms != 0 ? blend_ms / 1000.0 : 0.15);
    const bool stopped = services_.stop_local_scripted_animation(blend_s, false, u"session-reset");
    // The whole state is replaced by a default one, so the accepted count is carried around the
    // assignment and continues across sessions.
    const std::uint32_t accepted = local_scripted.accepted;
    local_scripted = LocalScriptedState{};
    local_scripted.accepted = accepted;
    const PacketHeader header = make_header(MessageType::ScriptedAnimation);
    std::memcpy(local_scripted.message.data(), &header, sizeof header);
    local_scripted.message[23] = 1;
    // The stage text records whether the stop took effect at once or is still outstanding.
    local_scripted.stage = stopped ? u"session-reset" : u"session-reset-stop-pending";
}

// Puts one player's stream back to its starting values, or those of all remote players when id is
// 0. The call for all ends with no player selected, while the call for a single id does not clear
// the selection it made, so a caller has to do that itself.
void ServerSession::reset_network_stream(std::uint32_t id, bool stationary, std::string_view reason) {
    if (id == 0) {
        for (std::uint32_t each : registry.list_remote_player_ids()) {
            if (registry.select_player_state(each, false)) reset_network_stream(each, stationary, reason);
        }
        clear_player_selection();
        return;
    }
    // Only a join makes a record: a reset of an unknown player does nothing.
    if (!select_remote(id, false)) return;
    RemotePlayerState& r = registry.selected_player_state();
    // The presentation is reset first, while the record still holds the values of the old stream.
    services_.reset_remote_presentation(r, stationary);
    r.last_sequence = -1.0;
    r.snapshot_count = 0;
    r.snapshot_head = 0;
    r.snapshots = {};
    r.snapshot_times = {};
    r.snapshot_seen = false;
    r.snapshot_stale = false;
    r.waiting_for_snapshot = stationary;
    r.stationary = stationary;
    r.anim_state = 1;
    r.last_receive_ms = 0;
    r.last_receive_interval_ms = 0;
    r.receive_interval_average_ms = 0;
    r.jitter_average_ms = 0;
    r.last_receive_tick = 0;
    r.last_receive_engine_tick = 0;
    r.sender_clock = {};
    // Motion kinematics start from rest.
    r.motion_markers[0] = r.motion_markers[1] = 0;
    // Locomotion feed, overlays, animation pass, appearance markers: their none values.
    const RemotePlayerState fresh;
    // A default-built record supplies these values, so they follow the defaults of the type. The
    // record is not replaced as a whole, which means a new field that must not outlive a stream
    // has to be added here by hand.
    r.last_feed_marker = fresh.last_feed_marker;
    r.overlay_marker = fresh.overlay_marker;
    r.overlay_play_rate = fresh.overlay_play_rate;
    r.overlay_index_marker = fresh.overlay_index_marker;
    r.overlay_status = fresh.overlay_status;
    r.overlay_status_text = fresh.overlay_status_text;
    r.animationPassArmed = false;
    r.animation_pass_count = 0;
    r.appearance_animation_marker = fresh.appearance_animation_marker;
    r.appearance_marker16 = fresh.appearance_marker16;
    r.appearance_marker8 = fresh.appearance_marker8;
    r.visual_ready = r.presentation_confirmed = false;
    // Ranged and magic: shot and projectile slots, queues, tombstone-free state.
    r.ranged_shots = fresh.ranged_shots;
    r.spell_projectiles = fresh.spell_projectiles;
    r.bow_release_count = 0;
    r.newestSeenShotId = r.lastConsumedShotId = 0;
    r.aimStartMs = 0;
    r.ranged_hand_refresh = false;
    r.handStateKnown = false;
    r.persistentCastId = 0;
    r.persistentSpell = 0;
    r.persistentExpiryMs = 0;
    r.deferredVisualPending = false;
    r.loadout_known = false;
    reset_remote_action_state(*this);  // the record is the selected one
    r.actionEventWatermark = 0;
    // The current and the target delay start equal, so the new stream does not begin by drifting
    // from the old delay.
    r.render_delay_ms = r.target_delay_ms = registry.start_render_delay();
    r.ranged_animation_slot = 0xFF;
    r.mesh_colour[0] = r.mesh_colour[1] = r.mesh_colour[2] = 0xFF;
    reset_stored_message_copies(r);
    const std::u16string reset_text = u"network-stream-reset";
    r.proxy_status = reset_text;
    r.identity_visual_status = reset_text;
    r.appearance_status[0] = r.appearance_status[1] = reset_text;
    r.identity.nameplate.stage = reset_text;
    r.scripted_stage = reset_text;
    r.hand_action_status = reset_text;
    r.items.sound.stage = reset_text;
    r.player_id = id;
    // Counted per player: a reset with id 0 that reaches four records raises this by four, each
    // with the same reason.
    ++stream_resets;
    last_reset_reason = reason.empty() ? "unspecified" : std::string(reason);
}

}  // namespace VekMP
