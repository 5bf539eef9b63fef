// What the session sends (hello, device proof, name, position acknowledgement), the plain UDP
// transport with its local snapshot JSON, and the rate-limited logs.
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

// The %g format keeps six significant digits, so 123456.789 is written as 123457 and 1234567 as
// 1.23457e+06. JSON accepts the exponent form.
std::string format_number(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

// Wraps an angle into [-180, 180); a value that is not finite gives the fallback.
double normalize_angle(double angle, double fallback) {
    if (!std::isfinite(angle)) return fallback;
    // fmod keeps the sign of its input, so a negative remainder needs one more turn. For -190 the
    // remainder is -10, which becomes 350 and then 170; 190 gives 10 and then -170.
    double a = std::fmod(angle + 180.0, 360.0);
    if (a < 0) a += 360.0;
    return a - 180.0;
}

}  // namespace

// ---- senders ---------------------------------------------------------------------------------------

bool ServerSession::send_enet_hello() {
    // A refusal changes nothing in the session, so the hello can simply be tried again once the
    // missing part is there.
    if (transport != "enet" || !peer_connected()) return false;
    const auto name = validate_player_name(player_name);
    std::string key_copy = device_key_id;
    const bool key_ok = key_copy.size() == 32 && std::all_of(key_copy.begin(), key_copy.end(), [](char c) {
                            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                        });
    // Only the copy is lowered, so the stored key id may be written in either case and still match
    // the id of the loaded key. The check for 32 hex digits also guarantees the 32 bytes copied
    // into the packet below.
    for (char& c : key_copy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The pointer is tested before it is used, so the order of these conditions matters. The last
    // one makes sure that the announced key id and the public key sent with it belong to the same
    // identity.
    if (!name || !key_ok || server_id.empty() || !device_identity || !device_identity_ready(*device_identity) ||
        device_identity_key_id(*device_identity) != key_copy)
        return false;
    auto hello = make_message<ClientHelloPacket>();
    hello.hello_format = 1;
    std::memcpy(hello.device_key_id, key_copy.data(), 32);
    // The name is copied with its own length and without a terminator. The length limit comes from
    // validate_player_name, which must stay in step with the size of the packet field.
    std::memcpy(hello.player_name, name->data(), name->size());
    std::memcpy(hello.device_public_key, device_identity_public_key(*device_identity).data(), 64);
    hello.hello_flags = 1;
    if (!send_reliable(&hello, sizeof hello)) return false;
    ++packets_sent;
    services_.log("ENet client hello sent");
    return true;
}

// Answers the server's challenge once per session. It runs only before the server has given a
// player id, and reset_session_on_disconnect clears the fields that block a second answer.
bool ServerSession::send_device_identity_proof(const DeviceIdentityChallengePacket& c) {
    if (transport != "enet" || !peer_connected() || player_id != 0 || device_proof_sent ||
        answered_challenge_id != 0 || !device_identity || !device_identity_ready(*device_identity) ||
        !validate_device_identity_challenge(c, server_id))
        return false;
    const auto name = validate_player_name(player_name);
    if (!name) return false;
    Bytes32 nonce{};
    std::memcpy(nonce.data(), c.nonce, 32);
    Bytes64 signature{};
    // The signature covers the protocol version, the challenge id, the nonce, the server id and
    // the name, so it fits only this challenge on this server. Changing what goes in here requires
    // the same change on the server.
    if (!sign_device_proof(*device_identity, kProtocolVersion, c.challenge_id, nonce, server_id, *name, signature))
        return false;
    auto proof = make_message<DeviceIdentityProofPacket>();
    proof.challenge_id = c.challenge_id;
    std::memcpy(proof.signature, signature.data(), 64);
    // The password proof is added only when the server asks for it and a credential is loaded.
    // Without it the field keeps what make_message put there and the device proof is still sent.
    // Its digest also takes in the public key and the key id.
    if ((c.flags & kChallengeWantsPasswordProof) != 0 && join_credential_loaded) {
        const Bytes32 digest = device_proof_digest(kProtocolVersion, c.challenge_id, nonce,
                                                   device_identity_public_key(*device_identity),
                                                   device_identity_key_id(*device_identity), server_id, *name);
        const auto password_proof = build_join_password_proof(join_credential, digest);
        if (password_proof) std::memcpy(proof.password_proof, password_proof->data(), 32);
    }
    if (!send_reliable(&proof, sizeof proof)) return false;
    // The challenge is marked as answered only after the send succeeded. A failed send leaves the
    // session able to answer the same challenge again.
    answered_challenge_id = c.challenge_id;
    device_proof_sent = true;
    ++packets_sent;
    services_.log("device identity proof sent");
    return true;
}

bool ServerSession::send_player_name() {
    // Unlike the hello, the name message carries the player id, so it has to wait until the server
    // has given one.
    if (transport != "enet" || !connected || player_id == 0 || !peer_connected()) return false;
    const auto name = validate_player_name(player_name);
    if (!name) return false;
    auto message = make_message<PlayerNamePacket>();
    message.player_id = static_cast<std::int32_t>(player_id);
    std::memcpy(message.name, name->data(), name->size());
    if (!send_reliable(&message, sizeof message)) {
        // Only a failed send counts as a dropped packet; the refusals above never had a packet to
        // lose.
        ++dropped_packets;
        return false;
    }
    ++packets_sent;
    return true;
}

bool ServerSession::resend_position_ack() {
    if (!position_ack_pending || transport != "enet" || !connected || player_id == 0 || !peer_connected())
        return false;
    // The stored packet goes out as it is. On failure the pending flag stays set, so a later call
    // tries the same acknowledgement again.
    if (!send_reliable(position_ack_packet.data(), position_ack_packet.size())) {
        ++position_ack_failures;
        ++dropped_packets;
        return false;
    }
    ++position_acks_sent;
    ++packets_sent;
    position_ack_pending = false;
    return true;
}

void ServerSession::request_local_identity_refresh(std::u16string_view reason) {
    ++local_identity_revision;
    // When the counter wraps around it skips 0, so a requested refresh never leaves the revision
    // at 0.
    if (local_identity_revision == 0) local_identity_revision = 1;
    local_identity_refresh_reason = std::u16string(reason);
    services_.reset_local_identity_generation();
}

// ---- plain UDP -----------------------------------------------------------------------------------

bool ServerSession::ensure_native_udp_socket() {
    if (!native_udp) return false;
    // The socket is opened once and then kept. A failed open leaves the flag false, so
    // transport_step tries again on its next pass.
    if (udp_socket_ready) return true;
    if (!udp_socket.open()) {
        services_.write_mp_debug("native-udp", "socket failed");
        return false;
    }
    udp_socket_ready = true;
    services_.log("native UDP ready");
    return true;
}

bool ServerSession::send_udp_hello() {
    if (!udp_socket_ready) return false;
    const auto address = Platform::parse_dotted_ipv4(server_host);
    if (!address || server_port < 0 || server_port > 65535) return false;
    // Hellos and snapshots share this counter: after a hello with number 5 the next snapshot
    // carries 6. A number is used up even if its send fails.
    ++snapshot_sequence;
    const std::string text =
        "{\"type\":\"HELLO\",\"sequence\":" + std::to_string(snapshot_sequence) + ",\"client\":\"native\"}";
    const bool sent = udp_socket.send_to({*address, static_cast<std::uint16_t>(server_port)}, text.data(),
                                         text.size()) == Platform::UdpResult::ok;
    // The time is taken for failed sends too, but udp_hello_sent then stays false and
    // transport_step retries on its next pass. After a successful send it waits more than 1000 ms
    // for a welcome before it repeats the hello.
    last_udp_hello_ms = services_.tick_ms();
    udp_hello_sent = sent;
    return sent;
}

void ServerSession::poll_native_udp() {
    if (!udp_socket_ready) return;
    const auto address = Platform::parse_dotted_ipv4(server_host);
    const bool server_known = address && server_port >= 0 && server_port <= 65535;
    const Platform::Ipv4Endpoint server{address.value_or(0), static_cast<std::uint16_t>(server_port)};
    std::vector<char> buffer(8191);
    // At most 16 datagrams are read per call, so heavy traffic cannot hold up the step. Datagrams
    // from other senders use up the same budget.
    for (int n = 0; n < 16; ++n) {
        std::size_t received = 0;
        Platform::Ipv4Endpoint from;
        const auto result = udp_socket.receive_from(buffer.data(), buffer.size(), received, from);
        if (result == Platform::UdpResult::would_block) break;
        if (result == Platform::UdpResult::error) {
            services_.write_mp_debug("native-udp", "recvfrom error");
            break;
        }
        // Only the configured server speaks on this socket, also with empty datagrams.
        if (!server_known || !(from == server)) {
            ++udp_foreign_datagrams;
            continue;
        }
        // An empty datagram from the server ends this call; whatever is queued behind it waits for
        // the next one.
        if (received == 0) break;
        const std::uint64_t now = services_.tick_ms();
        // The gap needs an earlier receive and a clock that has not gone backwards, since the
        // unsigned subtraction would otherwise give a huge value. Receives at 1000 and 1040 give a
        // gap of 40.
        if (last_udp_receive_ms != 0 && last_udp_receive_ms <= now) {
            previous_udp_receive_ms = last_udp_receive_ms;
            udp_receive_gap_ms = now - last_udp_receive_ms;
        }
        last_udp_receive_ms = now;
        const std::string text(buffer.data(), received);
        const auto type = json_string_field(text, "type");
        if (!type) continue;
        if (*type == "WELCOME") {
            const auto id = json_number_field(text, "playerId");
            if (!id || !std::isfinite(*id)) continue;
            // The fraction is cut before the range check, so 7.9 becomes 7 while 0.5 becomes 0 and
            // is refused. The upper bound is the largest 32-bit unsigned value, which keeps the
            // cast below within range.
            const double whole = std::trunc(*id);
            if (whole < 1.0 || whole > 4294967295.0) continue;
            // A player id other than 0 is what makes transport_step change from sending hellos to
            // sending snapshots.
            player_id = static_cast<std::uint32_t>(whole);
            udp_hello_sent = true;
        } else if (*type == "SNAPSHOT") {
            // The snapshot belongs to the player it names, never to the local record.
            const auto id = json_number_field(text, "playerId");
            if (!id || !std::isfinite(*id)) continue;
            const double whole = std::trunc(*id);
            if (whole < 1.0 || whole > 2147483647.0) continue;
            const auto sender = static_cast<std::uint32_t>(whole);
            // The local player's own snapshot is ignored if it comes back. A late snapshot from a
            // departed player is ignored as well, because it would otherwise create that player's
            // record again.
            if (sender == player_id || departed_player_ids.count(sender) != 0) continue;
            // This transport has no join message: a sender's first snapshot makes its record.
            if (select_remote(sender, true)) apply_remote_snapshot_json(text);
            // The selection is dropped whether or not the snapshot was applied, so later code does
            // not work on this sender's record by accident.
            clear_player_selection();
        } else if (*type == "ERROR") {
            services_.write_mp_debug("native-udp", "server error");
        }
    }
}

// Builds the text of one snapshot and moves the stored motion state forward: previous position,
// held velocity, last yaw and sequence. Call it only for a snapshot that is meant to go out,
// because an extra call shortens the interval from which the next velocity is measured.
std::string ServerSession::build_local_snapshot_json(const LocalPose* pose, bool with_type) {
    if (pose == nullptr) return {};
    try {
        const std::uint64_t now = services_.tick_ms();
        const double position[3] = {pose->x, pose->y, pose->z};
        double velocity[3] = {0, 0, 0};
        if (previous_position_set && previous_position_ms < now) {
            const double dt = static_cast<double>(now - previous_position_ms) / 1000.0;
            // Velocity is the change of position over time: 4 units in 8 ms give 500 per second.
            // After a pause of a second or more it stays zero, as an average over such a gap says
            // little about the present motion.
            if (dt > 0.0001 && dt < 1.0) {
                for (int i = 0; i < 3; ++i) velocity[i] = (position[i] - previous_position[i]) / dt;
            }
        }
        for (int i = 0; i < 3; ++i) previous_position[i] = position[i];
        previous_position_ms = now;
        previous_position_set = true;

        double speed = std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1]);
        // Speed is horizontal only, so a fast fall does not trip this limit. A sudden move of 20
        // units in 8 ms gives 2500 and is treated as a jump in position, with all three components
        // set to zero. The hold below may still put back a recent velocity.
        if (!std::isfinite(speed) || speed > 1200.0) {
            speed = 0;
            velocity[0] = velocity[1] = velocity[2] = 0;
        }
        if (speed > 35.0) {
            for (int i = 0; i < 3; ++i) held_velocity[i] = velocity[i];
            held_speed = speed;
            held_ms = now;
        } else if (held_ms != 0) {
            // A short drop in speed is bridged with the last velocity above 35. If that was taken
            // at 1000, it is still used at 1200, the measured value counts again from 1280, and
            // from 1520 the held speed is cleared.
            if (now < held_ms + 280 && held_speed > 35.0) {
                for (int i = 0; i < 3; ++i) velocity[i] = held_velocity[i];
                speed = held_speed;
            } else if (now >= held_ms + 520) {
                held_speed = 0;
            }
        } else {
            held_speed = 0;
        }
        const double pitch = normalize_angle(pose->pitch, 0.0);
        const double roll = normalize_angle(pose->roll, 0.0);
        // A yaw that is not finite keeps the last heading, whereas pitch and roll fall back to 0.
        // A finite forward_yaw takes precedence over the yaw of the pose.
        double yaw = normalize_angle(pose->yaw, last_yaw);
        if (pose->forward_yaw && std::isfinite(*pose->forward_yaw)) yaw = normalize_angle(*pose->forward_yaw, yaw);
        for (int i = 0; i < 3; ++i) last_velocity[i] = velocity[i];
        last_speed = speed;
        last_yaw = yaw;

        // Vertical motion is tested first, so rising at 200 while moving at 600 is a Jump and not
        // a Sprint. The limits themselves belong to the slower state: a speed of exactly 45 is
        // Idle.
        const char* state = velocity[2] > 180.0    ? "Jump"
                            : velocity[2] < -260.0 ? "Fall"
                            : speed > 520.0        ? "Sprint"
                            : speed > 260.0        ? "Run"
                            : speed > 45.0         ? "Walk"
                                                   : "Idle";
        ++snapshot_sequence;
        std::string out = "{";
        if (with_type) out += "\"type\":\"SNAPSHOT\",";
        // The id is written as 0 even when the session has one.
        out += "\"playerId\":0,\"sequence\":" + std::to_string(snapshot_sequence) +
               ",\"timestamp\":" + std::to_string(now) + ",\"position\":{\"x\":" + format_number(position[0]) +
               ",\"y\":" + format_number(position[1]) + ",\"z\":" + format_number(position[2]) +
               "},\"rotation\":{\"pitch\":" + format_number(pitch) + ",\"yaw\":" + format_number(yaw) +
               ",\"roll\":" + format_number(roll) + "},\"velocity\":{\"x\":" + format_number(velocity[0]) +
               ",\"y\":" + format_number(velocity[1]) + ",\"z\":" + format_number(velocity[2]) +
               "},\"speed\":" + format_number(speed) + ",\"animationState\":\"" + state +
               "\",\"isAttacking\":false}";
        return out;
    } catch (const std::exception& e) {
        services_.write_mp_debug("build_local_snapshot_json", std::string("exception ") + e.what());
    } catch (...) {
        services_.write_mp_debug("build_local_snapshot_json", "unknown-exception");
    }
    // Both handlers end here. transport_step takes the empty text as nothing to send and leaves
    // its send time alone, so the next pass tries again.
    return {};
}

bool ServerSession::read_inbox_remote_snapshot() {
    // The namespace has to be written out, because the plain name would find this member instead
    // of the free function. The callback's result tells that function whether the snapshot was
    // applied.
    return VekMP::read_inbox_remote_snapshot(runtime_folder, [this](const std::string& text) {
        // The snapshot belongs to the player it names; the file exchange has no join message,
        // so the sender's first snapshot makes its record.
        const auto id = json_number_field(text, "playerId");
        if (!id || !std::isfinite(*id)) return false;
        const double whole = std::trunc(*id);
        if (whole < 1.0 || whole > 2147483647.0) return false;
        const auto sender = static_cast<std::uint32_t>(whole);
        if (sender == player_id || departed_player_ids.count(sender) != 0) return false;
        // The record must be selected before the text is applied, and the short circuit skips the
        // text when no record can be had.
        const bool applied = select_remote(sender, true) && apply_remote_snapshot_json(text);
        clear_player_selection();
        return applied;
    });
}

// Runs one full pass of the session. The registry log comes after the expiry and the transport
// step, so players added or removed by either show up in the same pass.
void ServerSession::track_transport(std::int64_t tick, const LocalPose* pose) {
    expire_unannounced_records();
    transport_step(tick, pose);
    log_registry_changes();
    flush_limited_logs();
}

void ServerSession::transport_step(std::int64_t tick, const LocalPose* pose) {
    if (transport == "enet") {
        double t0 = services_.now_ms();
        // The session is pumped before and after the movement snapshot is sent. The stored maximum
        // is the longer of the two pumps, with the connection check counted into the first.
        ensure_enet_connection();
        pump_enet_session();
        double t1 = services_.now_ms();
        poll_enet_max_ms = std::max(poll_enet_max_ms, t1 - t0);
        services_.send_movement_snapshot();
        double t2 = services_.now_ms();
        send_snapshot_max_ms = std::max(send_snapshot_max_ms, t2 - t1);
        pump_enet_session();
        poll_enet_max_ms = std::max(poll_enet_max_ms, services_.now_ms() - t2);
    } else if (native_udp) {
        ensure_native_udp_socket();
        poll_native_udp();
        const std::uint64_t now = services_.tick_ms();
        if (player_id == 0) {
            if (!udp_hello_sent || now > last_udp_hello_ms + 1000) send_udp_hello();
        } else if (udp_socket_ready && (last_udp_snapshot_ms == 0 || now >= last_udp_snapshot_ms + 8)) {
            // Snapshots are at least 8 ms apart, at most 125 a second, and the first one goes out
            // at once because the send time is still 0.
            const std::string text = build_local_snapshot_json(pose, true);
            const auto address = Platform::parse_dotted_ipv4(server_host);
            if (!text.empty() && address && server_port >= 0 && server_port <= 65535 &&
                udp_socket.send_to({*address, static_cast<std::uint16_t>(server_port)}, text.data(), text.size()) ==
                    Platform::UdpResult::ok) {
                // Only a successful send starts the 8 ms wait, so a failed one is retried on the
                // next pass.
                last_udp_snapshot_ms = now;
            }
        }
        poll_native_udp();
    } else {
        // The file exchange runs at most every second tick. This return leaves the whole method,
        // so the update of the remote players below is skipped on the ticks in between.
        if (tick - last_file_exchange_tick < 2) return;
        last_file_exchange_tick = tick;
        services_.write_local_snapshot_outbox();
        RemotePlayerState& current = registry.selected_player_state();
        if (tick - current.last_inbox_read_tick >= 2) {
            current.last_inbox_read_tick = tick;
            read_inbox_remote_snapshot();
        }
    }
    // The longest update is kept for the debug dump only: timed while it is written, with one
    // clock read per player (the end of one update starts the next).
    bool timing = false;
    double t0 = 0.0;
    for (std::uint32_t id : registry.list_remote_player_ids()) {
        // Updating one player may affect the registry, so an id whose record can no longer be
        // selected is passed over and not created anew.
        if (!registry.select_player_state(id, false)) continue;
        // The switch is read for each player. If it comes on in the middle of the loop, the start
        // time is read here first, so the difference is not taken from a stale or zero value.
        if (debug_writes && !timing) t0 = services_.now_ms();
        timing = debug_writes;
        services_.update_remote_proxy(registry.selected_player_state());
        if (!timing) continue;
        const double t1 = services_.now_ms();
        update_proxy_max_ms = std::max(update_proxy_max_ms, t1 - t0);
        t0 = t1;
    }
    clear_player_selection();
}

// The callers here pass a fixed key for each kind of line and put the player id and name into the
// line itself, so lines of one kind share a key across all players.
void ServerSession::log_limited(std::string_view key, const std::string& line) {
    limited_logs_.write(key, line, services_.tick_ms(), [this](const std::string& text) { services_.log(text); });
}

void ServerSession::flush_limited_logs() {
    // Flushing does not depend on a new line arriving, which is why track_transport calls it at
    // the end of each pass.
    limited_logs_.flush(services_.tick_ms(), [this](const std::string& text) { services_.log(text); });
}

}  // namespace VekMP
