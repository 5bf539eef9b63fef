// The session messages: welcome, joins and leaves, names, labels, looks, voice, world
// environment, snapshots, terminal disconnects.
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

namespace {

// Applies the server's session messages to the roster, the per-id tables and the player registry,
// and passes looks, voice and identity marks on to the services. A welcome sets the local id and
// starts the tables anew; joins and leaves then decide which positive ids may carry a name or
// label. The set of departed ids makes late messages of a player who left fall away until a new
// join lifts the entry. Snapshots are only collected here, the newest per sender, and applied at
// the end of the receive pass or when the table fills. A terminal disconnect tears the session
// down and asks the game to close.
std::u16string widen_ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

// An id that already has an entry passes even in a full table, because writing it again does not
// grow the table. The callers insert right after a true result, so the check has to come first.
template <typename Table>
bool ServerSession::session_table_room(const Table& table, std::uint32_t id, std::string_view what) {
    // Joined players' entries are bounded by the roster; ids the server names but never joins
    // (server entities, strangers) fill the table only up to its cap.
    if (table.size() < kMaxSessionTableEntries || table.count(id) != 0) return true;
    const auto it = player_lifecycle.find(id);
    // Server entities have negative ids, which become large unsigned keys (-1 is 4294967295). The
    // cast back to signed keeps them from using the exemption for joined players.
    if (static_cast<std::int32_t>(id) > 0 && it != player_lifecycle.end() && it->second.active) return true;
    log_limited(std::string(what) + "-full", std::string(what) + " refused: session table full");
    return false;
}

// ---- session messages ---------------------------------------------------------------------------

void ServerSession::handle_welcome(const WelcomePacket& welcome) {
    // Kept because player_id is overwritten below, while on_welcome needs both the old and the new
    // id.
    const std::uint32_t old_id = player_id;
    // Only a changed id drops the remote records; a first welcome (player_id 0) or one repeating
    // the same id leaves them. The ids come as a separate vector, so removing records does not
    // disturb the loop.
    if (player_id != 0 && player_id != welcome.player_id) {
        for (std::uint32_t id : registry.list_remote_player_ids()) remove_remote_player(id);
        clear_player_selection();
    }
    // Set before the service calls below, which are handed the new id, and before later messages,
    // which is_remote_id and the own-player branches compare with it.
    player_id = welcome.player_id;
    if (services_.has_world_policy()) services_.begin_mechanism_session(welcome.session_epoch, player_id);
    connected = true;

    // Departures, labels and join entries belong to the old session. With the roster empty, a
    // positive id needs a new join before its name or label is taken.
    departed_player_ids.clear();
    voice_peer_states.clear();
    player_labels.clear();
    player_lifecycle.clear();
    presentation_retry_pending = false;
    presentation_retry_count = 0;
    presentation_retry_due_ms = 0;
    voice_allowed = true;
    voice_push_to_talk = true;
    voice_muted = false;
    if (services_.has_voice_engine()) services_.stop_voice_session();

    environment_ack_pending = false;
    accepted_ack_server_time_ms = 0;

    last_state_request_ms = 0;
    // Id 0 is the key of the local player's own record, so it is never treated as remote. Its
    // ticks are zeroed here together with the send pacing.
    RemotePlayerState& local = *registry.find_or_create_player_state(0);
    local.lifecycle_spawn_tick = 0;
    local.first_snapshot_tick = 0;
    reliable_snapshots_remaining = 3;
    reliable_snapshots_sent = 0;
    warmup_state_requests = 4;
    state_request_counter = 0;

    // What was last sent goes out afresh: a late echo of the old session's armor intent matches
    // nothing, and the old session's casts are over.
    armor.flight = false;
    armor.flight_armor = 0xFF;
    forget_cast_state(local_cast);
    reset_local_life_for_new_session(*this);
    progression.revision = 0;
    // With the known flags down, the next accepted skin or body packet requests an identity
    // refresh even if its indices equal the stored ones.
    local_skin_known = false;
    local_body_head_known = false;
    services_.clear_spawned_effect_slots();
    services_.clear_identity_request_table();
    reset_consumable_authority_state();
    services_.on_welcome(old_id, player_id);
    // The local copy of the last authoritative state starts anew for this player.
    local_cast.state_sync.fill(0);
    const PacketHeader sync = make_header(MessageType::StateSync);
    std::memcpy(local_cast.state_sync.data(), &sync, sizeof sync);
    std::memcpy(local_cast.state_sync.data() + 7, &player_id, sizeof player_id);
    std::memcpy(local_cast.state_sync.data() + 55, &kCatalogueCheckValue, sizeof kCatalogueCheckValue);

    // Local time minus server time: a local tick of 5000 and a server time of 4200 give 800. Both
    // are converted to double before subtracting, since an unsigned difference would wrap when the
    // server's clock is ahead.
    server_clock_offset_ms = static_cast<double>(services_.tick_ms()) - static_cast<double>(welcome.server_time_ms);
    server_clock_known = true;

    services_.send_welcome_reports();
    send_player_name();
}

// Enters the player in the roster, lifts a departure mark, then selects or creates the record. A
// roster refusal returns before the mark is lifted, so a refused id that had left stays departed.
void ServerSession::handle_join(std::int32_t id) {
    ++roster_revision_;
    const auto uid = static_cast<std::uint32_t>(id);
    if (id >= 0) {
        // The roster holds the players in the session and those who left (their label sequence
        // stays); a departed player's entry makes room for a newcomer, and a server that announces
        // ever new ids while all are in the session is refused beyond the bound.
        if (player_lifecycle.find(uid) == player_lifecycle.end() && player_lifecycle.size() >= kMaxRosterPlayers) {
            // The map has no order, so any departed entry may be the one to go, and its label
            // sequence goes with it. One is erased for one added, so the roster stays at its
            // bound.
            const auto departed = std::find_if(player_lifecycle.begin(), player_lifecycle.end(),
                                               [](const auto& entry) { return !entry.second.active; });
            if (departed == player_lifecycle.end()) {
                log_limited("join-refused", "remote player join refused: roster full");
                return;
            }
            player_lifecycle.erase(departed);
        }
        // A rejoin finds the old entry with its label_sequence, which is deliberately left alone
        // here; a new entry starts at 0, which lets the first label in whatever its sequence.
        PlayerLifecycleRecord& entry = player_lifecycle[uid];
        entry.player_id = id;
        entry.active = id > 0;
        entry.name_valid = false;
        entry.label_known = false;
        player_names.erase(uid);
        player_labels.erase(uid);
    }
    departed_player_ids.erase(uid);
    // If no record can be had, the roster entry made above stays, but nothing below runs.
    if (!select_remote(uid, true)) return;
    // The roster backs the record from now on, so it must no longer age out as unannounced.
    if (id > 0) unannounced_heard_ms_.erase(uid);
    RemotePlayerState& record = registry.selected_player_state();
    if (id > 0) {
        services_.mark_authoritative_identity_received(record);
        // A voice state may have come before the join; the stored one is applied again now that
        // the player is in the session.
        const auto voice = voice_peer_states.find(uid);
        if (services_.has_voice_engine() && voice != voice_peer_states.end())
            services_.apply_voice_peer_state(voice->second);
    }
    // A zero tick means this record has not been through a join yet. A repeated join only renews
    // the tick and does not restart the reliable snapshots.
    const std::uint64_t remembered = record.lifecycle_spawn_tick;
    record.lifecycle_spawn_tick = services_.tick_ms();
    last_state_request_ms = 0;
    if (remembered == 0) {
        // Raises the remaining count to at least 3 and never lowers it: 1 becomes 3, 5 would stay
        // 5.
        reliable_snapshots_remaining = std::max<std::uint8_t>(reliable_snapshots_remaining, 3);
        services_.on_remote_first_join();
        log_limited("lifecycle-spawn", "ENet remote lifecycle spawn player=" + std::to_string(id));
    }
}

void ServerSession::handle_leave(std::int32_t id) {
    ++roster_revision_;
    const auto uid = static_cast<std::uint32_t>(id);
    if (id >= 0) {
        // The entry stays with its label sequence: a label older than the one taken is not
        // taken again after a rejoin.
        const auto it = player_lifecycle.find(uid);
        if (it != player_lifecycle.end()) {
            it->second.active = false;
            it->second.name_valid = false;
            it->second.label_known = false;
        }
        player_names.erase(uid);
        player_labels.erase(uid);
    }
    // From here on, names, labels, voice states and snapshots for the id are dropped, so a late
    // packet cannot bring the removed player back.
    departed_player_ids.insert(uid, services_.tick_ms());
    services_.retire_player_customization(uid);
    remove_remote_player(uid);
    if (id < 0) {
        player_names.erase(uid);
        player_labels.erase(uid);
        voice_peer_states.erase(uid);
    }
}

void ServerSession::handle_name(const PlayerNamePacket& message) {
    ++roster_revision_;
    const auto uid = static_cast<std::uint32_t>(message.player_id);
    // Id 0 and the local player's own id are not remote, so their names are ignored here.
    if (!is_remote_id(uid) || departed_player_ids.count(uid) != 0) return;
    const auto name = validate_player_name(text_field(message.name));
    if (message.player_id > 0) {
        const auto it = player_lifecycle.find(uid);
        if (it == player_lifecycle.end() || !it->second.active) return;
        // For a joined player an invalid name also removes the earlier one. For an entity
        // (negative id) an invalid name is ignored and the old one stays.
        it->second.name_valid = name.has_value();
        if (name) player_names[uid] = widen_ascii(*name);
        else player_names.erase(uid);
        mark_identity(message.player_id);
    } else if (name && session_table_room(player_names, uid, "player name")) {
        player_names[uid] = widen_ascii(*name);
        mark_identity(message.player_id);
    }
}

void ServerSession::handle_label(const PlayerLabelPacket& message) {
    const auto uid = static_cast<std::uint32_t>(message.player_id);
    if (!is_remote_id(uid) || departed_player_ids.count(uid) != 0) return;
    // Entities have no roster entry, so there is no sequence to check: the latest label with flags
    // below 8 replaces the one before.
    if (message.player_id < 0) {
        if (message.flags >= 8 || !session_table_room(player_labels, uid, "player label")) return;
        player_labels[uid] = message;
        mark_identity(message.player_id);
        return;
    }
    const auto it = player_lifecycle.find(uid);
    if (it == player_lifecycle.end() || !it->second.active || it->second.player_id != message.player_id) return;
    PlayerLifecycleRecord& entry = it->second;
    const std::uint32_t s = message.sequence;
    const std::uint32_t t = entry.label_sequence;
    const bool valid = validate_player_label_packet(message);
    // A sequence of 0 on either side means there is no order to compare, and the label is taken as
    // new.
    if (s != 0 && t != 0) {
        if (s == t) {
            // The comparison starts at player_id and leaves out the packet header. With 5 stored,
            // an identical 5 is ignored, while a 5 with other content withdraws the label; further
            // copies of 5 then fail too, because label_known is false, until a newer sequence
            // comes.
            const bool identical = entry.label_known && valid &&
                                   std::memcmp(&entry.label.player_id, &message.player_id,
                                               sizeof(PlayerLabelPacket) - kPacketHeaderSize) == 0;
            if (identical) return;
            entry.label_known = false;
            player_labels.erase(uid);
            mark_identity(message.player_id);
            return;
        }
        if (!is_newer_label_sequence(s, t)) return;
    }
    // The sequence advances even when the label is invalid, so an older label cannot come back in
    // its place.
    entry.label_sequence = s;
    entry.label_known = false;
    if (!valid) {
        player_labels.erase(uid);
    } else {
        entry.label = message;
        entry.label_known = true;
        player_labels[uid] = message;
    }
    mark_identity(message.player_id);
}

void ServerSession::handle_skin(const SkinPacket& m) {
    services_.append_tick_log_line(
        "remote-visual-trace.log",
        "event=skin-packet player=" + std::to_string(m.player_id) +
            " sequence=" + std::to_string(m.sequence) + " skinIndex=" + std::to_string(m.skin_index) +
            " flags=" + std::to_string(m.flags) + " localPlayer=" + std::to_string(player_id));
    if (m.player_id == 0) return;
    const auto uid = static_cast<std::uint32_t>(m.player_id);
    if (uid != player_id) {
        // A player whose record does not exist yet gets one (the server sends this once).
        if (select_remote(uid, departed_player_ids.count(uid) == 0)) services_.apply_remote_skin_change(registry.selected_player_state(), m);
        return;
    }
    // Only a strictly higher sequence counts: with 4 stored, another 4 is dropped and 5 is taken.
    if (m.sequence <= local_skin_sequence || !validate_skin_packet(m)) return;
    // Compared before the new index is stored below, otherwise a change could not be seen.
    if (!local_skin_known || m.skin_index != local_skin_index) request_local_identity_refresh(u"skin-authoritative-change");
    local_skin_sequence = m.sequence;
    local_skin_index = m.skin_index;
    local_skin_known = true;
    services_.note_local_identity_change_received(false);
}

void ServerSession::handle_body_head(const BodyHeadPacket& m) {
    services_.append_tick_log_line(
        "remote-visual-trace.log",
        "event=bodyhead-packet player=" + std::to_string(m.player_id) + " sequence=" + std::to_string(m.sequence) +
            " bodyIndex=" + std::to_string(m.body_index) + " headIndex=" + std::to_string(m.head_index) +
            " flags=" + std::to_string(m.flags) + " localPlayer=" + std::to_string(player_id));
    if (m.player_id == 0) return;
    const auto uid = static_cast<std::uint32_t>(m.player_id);
    if (uid != player_id) {
        // A player whose record does not exist yet gets one (the server sends this once).
        if (select_remote(uid, departed_player_ids.count(uid) == 0)) services_.apply_remote_body_head_change(registry.selected_player_state(), m);
        return;
    }
    if (m.sequence <= local_body_head_sequence || !validate_body_head_packet(m)) return;
    // Must be worked out before the stored indices are overwritten. An accepted packet with the
    // same indices moves the sequence on without requesting a refresh.
    const bool changed =
        !local_body_head_known || m.body_index != local_body_index || m.head_index != local_head_index;
    local_body_head_sequence = m.sequence;
    local_body_index = m.body_index;
    local_head_index = m.head_index;
    local_body_head_known = true;
    if (changed) request_local_identity_refresh(u"appearance-authoritative-change");
    services_.note_local_identity_change_received(true);
}

void ServerSession::handle_voice_ticket(const VoiceSessionTicketPacket& ticket) {
    // The conditions run in order, so the voice session is started only with an engine present and
    // a ticket that validates for the local player id. Failure of any of the three ends in the
    // same log line.
    if (services_.has_voice_engine() && validate_voice_session_ticket(ticket, player_id) &&
        services_.start_voice_session(server_host, ticket)) {
        // Peer states received before the session started are replayed from the table.
        for (const auto& [id, state] : voice_peer_states) services_.apply_voice_peer_state(state);
        log_limited("voice-session-started", "voice session started");
        return;
    }
    log_limited("voice-ticket", "voice session ticket rejected or start failed");
}

void ServerSession::handle_voice_peer_state(const VoicePeerStatePacket& m) {
    if (!validate_voice_peer_state(m)) return;
    const auto uid = static_cast<std::uint32_t>(m.player_id);
    // For the local player the flags set the switches instead of a table entry: bit 1 allowed, bit
    // 4 muted, bit 8 push-to-talk. Flags of 9 mean allowed with push-to-talk and not muted.
    if (uid == player_id) {
        voice_allowed = (m.flags & 1) != 0;
        voice_push_to_talk = (m.flags & 8) != 0;
        voice_muted = (m.flags & 4) != 0;
        return;
    }
    if (departed_player_ids.count(uid) != 0 || !session_table_room(voice_peer_states, uid, "voice peer state")) return;
    voice_peer_states[uid] = m;
    if (services_.has_voice_engine()) services_.apply_voice_peer_state(m);
    mark_identity(m.player_id);
}

void ServerSession::handle_world_environment(const std::uint8_t* data) {
    WorldEnvironmentPacket environment;
    // No size is passed in, so the caller must have checked that the data holds a whole packet.
    // Copying avoids reading fields from unaligned bytes.
    std::memcpy(&environment, data, sizeof environment);
    if (!validate_world_environment(environment)) {
        // Only the stage changes on a rejection; the last good packet and its pending flags stay
        // as they were.
        world_environment.stage = "packet-rejected";
        log_limited("world-environment", "invalid server world environment packet rejected");
        return;
    }
    std::memcpy(world_environment.packet.data(), data, world_environment.packet.size());
    world_environment.received = true;
    // Both flags are raised for every valid packet, including one equal to the last.
    world_environment.pending = true;
    world_environment.rain_audio_pending = true;
    world_environment.receive_ms = services_.tick_ms();
    world_environment.stage = "packet-received";
    world_environment.rain_audio_stage = "packet-received";
}

void ServerSession::handle_snapshot(const RemoteSnapshotPacket& snapshot) {
    const std::uint32_t id = snapshot.player_id;
    if (id == 0 || id == player_id) {
        ++self_packets;
        return;
    }
    // Checked before select_remote, which would otherwise make a new record for a player who has
    // left.
    if (departed_player_ids.count(id) != 0) return;
    // Positions must be usable; a sender's first snapshot makes its record.
    if (!within_world(snapshot.position[0], snapshot.position[1], snapshot.position[2])) return;
    if (!select_remote(id, true)) return;
    RemotePlayerState* record = &registry.selected_player_state();
    // A negative last_sequence means there is nothing to compare with yet. The stored value is a
    // double and is cut to a whole number: with 12.0, snapshot 12 is stale and 13 passes.
    const bool stale = record->last_sequence >= 0.0 &&
                       static_cast<double>(snapshot.sequence) <= std::trunc(record->last_sequence);
    // The slot kept in the record counts only if it was set in this pass, lies within the filled
    // part and still carries this id. An early application or a departure can leave the record
    // pointing at an entry that is no longer its own.
    const bool held = record->newest_snapshot_pass == receive_pass_ && record->newest_snapshot_slot < newest_count_ &&
                      newest_snapshots_[record->newest_snapshot_slot].player_id == id;
    if (stale || (held && newest_snapshots_[record->newest_snapshot_slot].sequence >= snapshot.sequence)) {
        ++out_of_order_packets;
        return;
    }
    if (held) {
        // Replaced in place, so a sender takes one slot however many snapshots it sends in a pass.
        newest_snapshots_[record->newest_snapshot_slot] = snapshot;
        return;
    }
    if (newest_count_ == newest_snapshots_.size()) {
        apply_newest_snapshots();  // a pass of more players than the table holds
        // Applying the table selects other players' records, so this sender's must be selected
        // again and the pointer renewed before its slot is written.
        if (!select_remote(id, false)) return;
        record = &registry.selected_player_state();
    }
    record->newest_snapshot_pass = receive_pass_;
    record->newest_snapshot_slot = static_cast<std::uint32_t>(newest_count_);
    newest_snapshots_[newest_count_++] = snapshot;
}

void ServerSession::handle_terminal_disconnect(std::uint8_t code, std::string_view text) {
    // The flag makes this run once; a second terminal reason is ignored.
    if (!is_terminal_disconnect_reason(code) || terminal_disconnect) return;
    // Only a server that answered our hello with a challenge for our server id and received the
    // proof may end the session for good.
    if (!device_proof_sent && player_id == 0) {
        log_limited("unauthenticated-terminal", "terminal disconnect reason ignored from unauthenticated server");
        return;
    }
    terminal_disconnect = true;
    wipe_join_credential();
    // The status file is optional, and a failed write is only logged, so the session still ends.
    if (!disconnect_status_path.empty() &&
        !services_.write_disconnect_status(disconnect_status_path, code, text, server_id)) {
        services_.log("terminal disconnect status could not be written");
    }
    if (enet_peer != nullptr && enet_peer->state != ENET_PEER_STATE_DISCONNECTED) disconnect_peer_now(enet_peer, code);
    reset_session_on_disconnect();
    // The close request below counts as the first attempt; the next is due 250 ms later, so at
    // tick 10000 it is set to 10250.
    close_attempts = 1;
    next_close_ms = services_.tick_ms() + 250;
    // The text comes from the server, so it is escaped before it is shown; an empty one leaves out
    // the colon as well.
    services_.notify_player("the server ended the session" +
                            (text.empty() ? std::string() : ": " + escape_log_text(text)) +
                            " (reason code " + std::to_string(code) + "); the game closes");
    if (services_.request_game_window_close()) services_.log("terminal server disconnect requested game close");
    else services_.log("terminal server disconnect could not find game window");
}

}  // namespace VekMP
