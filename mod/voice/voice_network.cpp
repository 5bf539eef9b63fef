// The voice network thread: the ENet link to the voice endpoint, the hello and its reply, the
// receive dispatch, the speaking state, the keep-alive, and each pass's encoding and play-out.

#include <enet/enet.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <thread>

#include "mod/voice/voice_internal.hpp"
#include "protocol/voice_packets.hpp"

namespace VekMP {

namespace {

// Runs the client end of the voice link on its own thread, from connecting to teardown. Each pass
// handles waiting ENet events and then, once an auth reply with status 0 has arrived, announces
// speaking changes, encodes captured frames, plays out received ones and sends keep-alives.
// NetworkState is used by this thread alone, while the engine record carries what other threads
// set or read. A disconnect or a cleared running flag ends the loop.
void network_debug_message(const char* text) { std::fprintf(stderr, "[VekMP Voice] %s\n", text); }

// ENet takes over the packet only when the send succeeds; after a failure it is still ours to
// destroy.
bool send_packet(ENetPeer* peer, const std::vector<std::uint8_t>& bytes, std::uint8_t channel, bool reliable) {
    if (peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) return false;
    ENetPacket* packet =
        enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (packet == nullptr) return false;
    if (enet_peer_send(peer, channel, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

// Lives on the network thread's stack, so it needs no lock. Its authenticated flag steers the
// loop, while the engine's flag of that name is for other threads.
struct NetworkState {
    VoiceStreams streams;
    std::uint32_t frame_sequence = 0;
    std::uint32_t speaking_sequence = 0;
    bool authenticated = false;
    // While false, the speaking state is due even if it has not changed.
    bool speaking_sent = false;
    bool last_speaking = false;
    std::uint64_t keep_alive_ms = 1000;
    std::uint64_t last_keep_alive = 0;
};

void handle_receive(VoiceEngine& voice, NetworkState& state, const std::uint8_t* data, std::size_t size) {
    const auto type = Voice::packet_type(data, size);
    if (!type) return;
    switch (static_cast<Voice::PacketType>(*type)) {
    case Voice::PacketType::auth_reply: {
        // The exact size is checked first because the status and interval are read at fixed
        // offsets.
        if (size != Voice::kAuthReplySize) return;
        const std::uint8_t status = data[19];
        voice.last_auth_result = status;
        if (status != 0) {
            voice.count(auth_rejected);
            return;
        }
        voice.count(auth_accepted);
        state.authenticated = true;
        voice.authenticated = true;
        // Makes the next pass announce the current speaking state, whether or not it is talking.
        state.speaking_sent = false;
        const auto interval = Voice::read_le<std::uint16_t>(data, 21);
        // Bounds the server's interval: 100 becomes 250 and 20000 becomes 5000.
        state.keep_alive_ms = std::clamp<std::uint64_t>(interval, 250, 5000);
        state.last_keep_alive = voice_now_ms();
        return;
    }
    case Voice::PacketType::frame: {
        const auto frame = Voice::decode_frame(data, size);
        if (!frame || frame->speaker == voice.own_player_id) return;
        voice.count(received_audio_packets);
        receive_voice_frame(voice, frame->speaker, frame->sequence, frame->flags, frame->payload,
                            frame->payload_length, voice_now_ms(), state.streams);
        return;
    }
    case Voice::PacketType::speaker_state: {
        if (size != Voice::kSpeakerStateSize) return;
        const auto speaker = Voice::read_le<std::uint32_t>(data, 7);
        VoiceSpeakerSlot* slot = find_or_claim_voice_speaker(voice, speaker);
        if (slot == nullptr) return;
        slot->active = true;
        slot->speaking = data[15] != 0;
        // Drops the decoder and the frames still queued, so the next frame starts a fresh stream.
        // Frames already in the slot's ring still play.
        if (data[15] == 0) state.streams.erase(speaker);
        return;
    }
    default:
        return;
    }
}

}  // namespace

void run_voice_network_thread(VoiceEngine* engine) {
    VoiceEngine& voice = *engine;
    enet_initialize();
    NetworkState state;
    OpusEncoder* encoder = create_voice_encoder();
    // Nothing but the encoder has been requested from Opus or ENet's host yet, so there is nothing
    // to tear down here.
    if (encoder == nullptr) {
        network_debug_message("Opus encoder initialization failed");
        voice.running = false;
        return;
    }
    // A null address makes a client host; it has one peer, two channels and no bandwidth limit.
    ENetHost* host = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetPeer* peer = nullptr;
    if (host != nullptr) {
        host->maximumPacketSize = Voice::kMaxPacketSize;
        host->maximumWaitingData = 0x18000;
        ENetAddress address{};
        // Name lookup can block, and here it holds up only this thread.
        if (enet_address_set_host(&address, voice.voice_host.c_str()) == 0) {
            address.port = voice.voice_port;
            peer = enet_host_connect(host, &address, 2, 0);
        }
    }
    if (peer == nullptr) {
        network_debug_message("voice ENet connection could not be created");
    } else {
        enet_peer_timeout(peer, 8, 3000, 10000);
        enet_peer_ping_interval(peer, 1000);
    }

    while (peer != nullptr && voice.running) {
        ENetEvent event;
        int handled = 0;
        // Waits up to 4 ms for an event. The cap on events per pass keeps steady incoming traffic
        // from holding back encoding and play-out.
        while (handled < kVoiceEventsPerPass && enet_host_service(host, &event, 4) > 0) {
            ++handled;
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                Voice::Hello hello;
                hello.player_id = voice.own_player_id;
                hello.ticket_value = voice.ticket_value;
                std::memcpy(hello.key_a, voice.ticket_key_a, 16);
                std::memcpy(hello.key_b, voice.ticket_key_b, 16);
                send_packet(peer, Voice::encode_hello(hello), 0, true);
                voice.count(auth_requests);
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                handle_receive(voice, state, event.packet->data, event.packet->dataLength);
                // A received packet belongs to us. It can go now because receive_voice_frame
                // copies the payload.
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                // Servicing stops; the pass still runs to its end (what it received is queued
                // and played out) and the loop ends with running cleared.
                voice.count(disconnects);
                voice.authenticated = false;
                voice.running = false;
                break;
            }
        }
        // Read after the events, so it is not earlier than the times stored while handling them
        // and the unsigned differences below do not wrap.
        const std::uint64_t now = voice_now_ms();
        if (state.authenticated) {
            const bool transmitting = voice.enabled && voice.transmit && voice.capture_active;
            bool skip_encoding = false;
            if (!state.speaking_sent || transmitting != state.last_speaking) {
                // The sequence advances on each attempt, so a failed send leaves a gap in the
                // numbers.
                const auto packet = Voice::encode_speaking_state(voice.own_player_id, ++state.speaking_sequence, transmitting);
                if (send_packet(peer, packet, 0, true)) {
                    // Recorded only after a successful send; a failed one is tried again on the
                    // next pass.
                    state.speaking_sent = true;
                    state.last_speaking = transmitting;
                    enet_host_flush(host);
                    // When talk begins, the announcement is flushed first and encoding waits for
                    // the next pass. When talk ends, encoding is still called, which empties the
                    // capture ring.
                    skip_encoding = transmitting;
                }
            }
            if (!skip_encoding) encode_voice_frames(voice, peer, encoder, state.frame_sequence);
            play_out_voice_streams(voice, now, state.streams);
            if (now - state.last_keep_alive >= state.keep_alive_ms) {
                send_packet(peer, Voice::encode_keep_alive(now), 0, false);
                state.last_keep_alive = now;
            }
            enet_host_flush(host);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Also reached when no peer could be created, so other threads see the session as ended.
    voice.authenticated = false;
    voice.running = false;
    // Tells the server without waiting for an answer. It must precede enet_host_destroy, which
    // frees the peer.
    if (peer != nullptr && peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(peer, 0);
    if (host != nullptr) enet_host_destroy(host);
    state.streams.clear();
    opus_encoder_destroy(encoder);
}

}  // namespace VekMP
