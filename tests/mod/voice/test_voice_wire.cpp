// One voice engine against a scripted voice endpoint (a bare ENet host in the test): what the
// client sends, byte for byte, and what it accepts.

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/audio/null_sink.hpp"
#include "platform/audio/test_capture.hpp"
#include "protocol/packet.hpp"
#include "protocol/voice_packets.hpp"
#include "tests/mod/voice/voice_support.hpp"

namespace VekMP::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The id in the test tickets. Incoming frames and states that carry it count as the client's own.
constexpr std::uint32_t kOwnId = 7;
// Eight different bytes, so a wrong byte order or a cut-off value shows in the hello.
constexpr std::uint64_t kTicketValue = 0x1122334455667788ull;

// A packet as it arrived, with its channel and arrival time, which the tests use to check channels
// and measure gaps. The type is the byte at offset 6; a packet too short to have one gives 0.
struct Received {
    std::vector<std::uint8_t> bytes;
    std::uint8_t channel = 0;
    Clock::time_point at;
    std::uint8_t type() const { return bytes.size() > 6 ? bytes[6] : 0; }
};

// The scripted server side. It has no thread: packets are taken in only while the test pumps it,
// so between pumps the test decides what the client gets to see. Everything received is kept in
// order of arrival.
struct Endpoint {
    ENetHost* host = nullptr;
    ENetPeer* client = nullptr;
    bool disconnected = false;
    std::vector<Received> received;

    Endpoint() {
        enet_initialize();
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        // Port 0 lets the system pick a free port, which port() reads back for the ticket.
        address.port = 0;
        host = enet_host_create(&address, 4, 2, 0, 0);
    }
    ~Endpoint() {
        if (client != nullptr) enet_peer_reset(client);
        if (host != nullptr) enet_host_destroy(host);
    }
    std::uint16_t port() const { return host->address.port; }

    // Services the host at least once, even for a duration of 0. Each wait for an event is at most
    // 2 ms, so the end time is checked often, but a steady flow of packets is drained first.
    void pump(std::chrono::milliseconds duration) {
        const auto end = Clock::now() + duration;
        do {
            ENetEvent event;
            while (enet_host_service(host, &event, 2) > 0) {
                if (event.type == ENET_EVENT_TYPE_CONNECT) {
                    // Keeps the latest peer to connect, so after a new session send() goes to that
                    // one.
                    client = event.peer;
                } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    // The bytes are copied out, because a received packet belongs to the receiver
                    // and is destroyed right after.
                    received.push_back({std::vector<std::uint8_t>(event.packet->data,
                                                                  event.packet->data + event.packet->dataLength),
                                        event.channelID, Clock::now()});
                    enet_packet_destroy(event.packet);
                } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                    disconnected = true;
                }
            }
        } while (Clock::now() < end);
    }
    // Has to pump between tries: a plain wait would never see a new packet, since nothing else
    // services this host.
    template <class Predicate>
    bool pump_until(Predicate predicate, std::chrono::milliseconds limit = 15s) {
        const auto deadline = Clock::now() + limit;
        while (!predicate()) {
            if (Clock::now() > deadline) return false;
            pump(5ms);
        }
        return true;
    }
    // Needs a connected client, so it is used after connect(). Packets are reliable even on the
    // frame channel, which keeps loss out of these tests, and the flush sends them now instead of
    // at the next pump.
    void send(const std::vector<std::uint8_t>& bytes, std::uint8_t channel = 0) {
        enet_peer_send(client, channel, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
    // Returns copies, so a result stays valid while later pumps add to the list.
    std::vector<Received> of_type(Voice::PacketType type) const {
        std::vector<Received> out;
        for (const auto& r : received)
            if (r.type() == static_cast<std::uint8_t>(type)) out.push_back(r);
        return out;
    }
};

// The engine is destroyed in the destructor body, while the devices declared before it still
// exist.
struct Client {
    Platform::Audio::TestCapture capture{Platform::Audio::TestCapture::tone(1000.0, 0.3f)};
    Platform::Audio::NullSink sink{{48000, 2}};
    std::unique_ptr<VoiceEngine> voice =
        create_voice_engine({capture.opener(), sink.opener(), capture.default_device(), sink.default_device()});
    ~Client() { destroy_voice_engine(std::move(voice)); }
    std::uint64_t counter(VoiceCounter c) const { return voice->counters[c]; }
};

// A ticket the client accepts; tests change single fields to get it refused. The two 16-byte
// values count up from 0xA0 and 0xB0, so swapped or shifted values are noticed in the hello.
VoiceSessionTicketPacket make_ticket(std::uint16_t port) {
    VoiceSessionTicketPacket ticket = make_message<VoiceSessionTicketPacket>();
    ticket.player_id = kOwnId;
    ticket.session_value = kTicketValue;
    ticket.voice_port = port;
    ticket.flags = 1;
    for (std::uint8_t i = 0; i < 16; ++i) {
        ticket.first_session_value[i] = static_cast<std::uint8_t>(0xA0 + i);
        ticket.second_session_value[i] = static_cast<std::uint8_t>(0xB0 + i);
    }
    return ticket;
}

// The size is free so that malformed replies can be built; a full one has 23 bytes. The status is
// byte 19 and the interval bytes 21 and 22, each written only if the packet is long enough to hold
// it.
std::vector<std::uint8_t> auth_reply(std::size_t size, std::uint8_t status, std::uint16_t interval) {
    auto bytes = Voice::make_packet(Voice::PacketType::auth_reply, size);
    if (size > 19) bytes[19] = status;
    if (size >= 23) Voice::write_le(bytes.data(), 21, interval);
    return bytes;
}

// The frame only points at the payload, so the vector has to live until encode_frame has returned.
std::vector<std::uint8_t> frame_from(std::uint32_t speaker, std::uint32_t sequence, const std::vector<std::uint8_t>& payload) {
    Voice::Frame frame;
    frame.speaker = speaker;
    frame.sequence = sequence;
    frame.payload = payload.data();
    frame.payload_length = static_cast<std::uint16_t>(payload.size());
    return Voice::encode_frame(frame);
}

// Connects a client to the endpoint and waits for its hello.
void connect(Client& client, Endpoint& endpoint) {
    // Once this has passed, the endpoint knows its peer and can send. The reply is left to each
    // test, so the client is not yet authenticated.
    ASSERT_NE(endpoint.host, nullptr);
    ASSERT_TRUE(start_voice_session(*client.voice, "127.0.0.1", make_ticket(endpoint.port())));
    ASSERT_TRUE(endpoint.pump_until([&] { return !endpoint.of_type(Voice::PacketType::hello).empty(); }));
}

TEST(VoiceWire, HelloCarriesTheTicketAndOnlyAnExactAcceptingReplyAuthenticates) {
    Endpoint endpoint;
    Client client;
    connect(client, endpoint);
    const auto hellos = endpoint.of_type(Voice::PacketType::hello);
    ASSERT_EQ(hellos.size(), 1u);
    const auto& hello = hellos[0].bytes;
    // 7 bytes of header, 4 of player id, 8 of ticket value and twice 16 of session values make 51.
    ASSERT_EQ(hello.size(), 51u);
    EXPECT_EQ(hellos[0].channel, 0);
    // Compared by length and not as a string, because the header has a zero byte inside.
    EXPECT_EQ(std::memcmp(hello.data(), "QAVZ\x02\x00\x01", 7), 0);
    EXPECT_EQ(Voice::read_le<std::uint32_t>(hello.data(), 7), kOwnId);
    EXPECT_EQ(Voice::read_le<std::uint64_t>(hello.data(), 11), kTicketValue);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(hello[19 + i], 0xA0 + i);
        EXPECT_EQ(hello[35 + i], 0xB0 + i);
    }
    EXPECT_EQ(client.counter(auth_requests), 1u);

    // Replies of the wrong size are not read; a rejection is counted and keeps the link quiet.
    endpoint.send(auth_reply(22, 0, 1000));
    endpoint.send(auth_reply(24, 0, 1000));
    endpoint.send(auth_reply(23, 5, 1000));
    ASSERT_TRUE(endpoint.pump_until([&] { return client.counter(auth_rejected) == 1; }));
    // Longer than the 1000 ms interval in the replies, so a keep-alive sent by mistake would have
    // arrived by now.
    endpoint.pump(1300ms);
    EXPECT_EQ(client.counter(auth_accepted), 0u);
    EXPECT_FALSE(client.voice->authenticated);
    EXPECT_EQ(client.voice->last_auth_result, 5u);
    EXPECT_TRUE(endpoint.of_type(Voice::PacketType::speaking_state).empty());
    EXPECT_TRUE(endpoint.of_type(Voice::PacketType::keep_alive).empty());
    EXPECT_EQ(endpoint.of_type(Voice::PacketType::hello).size(), 1u) << "the hello is never repeated";

    // A rejection is not final: an accepting reply on the same connection still authenticates.
    endpoint.send(auth_reply(23, 0, 1000));
    ASSERT_TRUE(endpoint.pump_until([&] { return client.voice->authenticated.load(); }));
    EXPECT_EQ(client.voice->last_auth_result, 0u);
    // The first pass after it tells the endpoint that the player is not speaking.
    ASSERT_TRUE(endpoint.pump_until([&] { return !endpoint.of_type(Voice::PacketType::speaking_state).empty(); }));
    const auto state = endpoint.of_type(Voice::PacketType::speaking_state)[0].bytes;
    ASSERT_EQ(state.size(), 19u);
    // Player id at 7, the number of the state at 11, the speaking byte at 15.
    EXPECT_EQ(Voice::read_le<std::uint32_t>(state.data(), 7), kOwnId);
    EXPECT_EQ(Voice::read_le<std::uint32_t>(state.data(), 11), 1u);
    EXPECT_EQ(state[15], 0);
}

// The keep-alive interval of the reply, clamped to [250, 5000] ms: the gap from the accepting
// reply to the first keep-alive, and between keep-alives.
TEST(VoiceWire, KeepAliveIntervalIsClamped) {
    struct Case {
        std::uint16_t interval;
        std::chrono::milliseconds expected;
        int keep_alives;  // how many gaps to measure
    };
    // An interval of 100 is raised to 250 ms and measured over four gaps; 60000 is cut to 5000 ms,
    // where one gap is enough to keep the test short.
    for (const Case c : {Case{100, 250ms, 4}, Case{60000, 5000ms, 1}}) {
        SCOPED_TRACE(c.interval);
        Endpoint endpoint;
        Client client;
        connect(client, endpoint);
        endpoint.send(auth_reply(23, 0, c.interval));
        const auto accepted = Clock::now();
        // The limit grows with the case: 4 * 250 ms + 5 s = 6 s for the first and 10 s for the
        // second.
        ASSERT_TRUE(endpoint.pump_until(
            [&] { return endpoint.of_type(Voice::PacketType::keep_alive).size() >= static_cast<std::size_t>(c.keep_alives); },
            c.expected * c.keep_alives + 5s));
        const auto keep_alives = endpoint.of_type(Voice::PacketType::keep_alive);
        const auto& first = keep_alives[0].bytes;
        ASSERT_EQ(first.size(), 23u);
        // The two 8-byte fields after the header are equal in the first keep-alive.
        EXPECT_EQ(Voice::read_le<std::uint64_t>(first.data(), 7), Voice::read_le<std::uint64_t>(first.data(), 15));
        auto previous = accepted;
        for (int i = 0; i < c.keep_alives; ++i) {
            const auto gap = keep_alives[static_cast<std::size_t>(i)].at - previous;
            // The 30 ms below allow for the time between a packet's sending and its stamp here,
            // the 400 ms above for a busy machine. An unclamped 100 ms would still fall short of
            // 220 ms.
            EXPECT_GE(gap, c.expected - 30ms) << "keep-alive " << i;
            EXPECT_LE(gap, c.expected + 400ms) << "keep-alive " << i;
            previous = keep_alives[static_cast<std::size_t>(i)].at;
        }
    }
}

TEST(VoiceWire, TalkSpurtSendsOneSpeakingStateThenNumberedFrames) {
    Endpoint endpoint;
    Client client;
    connect(client, endpoint);
    endpoint.send(auth_reply(23, 0, 1000));
    // Waits for the first "not speaking" before the key goes down, so that the talk spurt is sure
    // to bring the second and third state.
    ASSERT_TRUE(endpoint.pump_until([&] {
        return client.voice->capture_active && endpoint.of_type(Voice::PacketType::speaking_state).size() == 1;
    }));
    set_voice_transmit(*client.voice, true);
    ASSERT_TRUE(endpoint.pump_until([&] { return endpoint.of_type(Voice::PacketType::frame).size() >= 20; }));
    set_voice_transmit(*client.voice, false);
    ASSERT_TRUE(endpoint.pump_until([&] { return endpoint.of_type(Voice::PacketType::speaking_state).size() == 3; }));
    // Leaves time for a frame sent after the end of speech to show up, and for the last frames to
    // arrive before they are compared with the client's counters.
    endpoint.pump(300ms);

    // Exactly: not speaking, speaking (before the first frame), not speaking; numbered 1, 2, 3.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> states;
    // Starts past the last index, meaning no frame seen, so the minimum below finds the first one.
    // Positions in the list stand for the order of arrival.
    std::size_t first_frame = endpoint.received.size();
    std::size_t speaking_at = 0;
    for (std::size_t i = 0; i < endpoint.received.size(); ++i) {
        const auto& r = endpoint.received[i];
        if (r.type() == static_cast<std::uint8_t>(Voice::PacketType::speaking_state)) {
            EXPECT_EQ(r.channel, 0);
            states.emplace_back(Voice::read_le<std::uint32_t>(r.bytes.data(), 11), r.bytes[15]);
            if (r.bytes[15] == 1) speaking_at = i;
        }
        if (r.type() == static_cast<std::uint8_t>(Voice::PacketType::frame)) first_frame = std::min(first_frame, i);
    }
    // The first entry is the state that follows the authentication; the other two are the key
    // going down and up.
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> expected{{1, 0}, {2, 1}, {3, 0}};
    EXPECT_EQ(states, expected);
    EXPECT_LT(speaking_at, first_frame);

    // Frames: channel 1, own id, sequence 1, 2, 3 ... without gaps, 960 samples, flags 2.
    const auto frames = endpoint.of_type(Voice::PacketType::frame);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto decoded = Voice::decode_frame(frames[i].bytes.data(), frames[i].bytes.size());
        ASSERT_TRUE(decoded) << i;
        EXPECT_EQ(frames[i].channel, 1);
        EXPECT_EQ(decoded->speaker, kOwnId);
        // Numbering starts at 1, so the frame at index 0 has sequence 1; a lost or repeated frame
        // would shift all that follow.
        EXPECT_EQ(decoded->sequence, i + 1);
        EXPECT_EQ(decoded->flags, 2);
        EXPECT_EQ(frames[i].bytes[24], 0);
        bytes += frames[i].bytes.size();
    }
    EXPECT_EQ(client.counter(sent_frames), frames.size());
    // The client counts whole encoded packets, header included, not just the payload.
    EXPECT_EQ(client.counter(sent_bytes), bytes);
}

TEST(VoiceWire, ReceivedFramesAndSpeakerStates) {
    Endpoint endpoint;
    Client client;
    connect(client, endpoint);
    endpoint.send(auth_reply(23, 0, 1000));
    ASSERT_TRUE(endpoint.pump_until([&] { return client.voice->authenticated.load(); }));
    // Six frames for two talk spurts: 0 to 2 for the first, 3 to 5 for the second.
    const auto tone = tone_frames(6);
    VoiceEngine& voice = *client.voice;

    // The player's own frames and states are not taken.
    endpoint.send(frame_from(kOwnId, 1, tone[0]), 1);
    endpoint.send(Voice::encode_speaker_state(kOwnId, true));
    // Speaker 9: a state of another size is not read; one of 19 bytes is.
    auto long_state = Voice::encode_speaker_state(9, true);
    // One byte more than the 19 of a proper state.
    long_state.push_back(0);
    endpoint.send(long_state);
    // That something is ignored can only be seen by waiting; 200 ms give the client time to act on
    // all three packets.
    endpoint.pump(200ms);
    EXPECT_EQ(find_voice_speaker(voice, 9), nullptr);
    EXPECT_EQ(find_voice_speaker(voice, kOwnId), nullptr);
    // The player's own frame is dropped before it is counted as received.
    EXPECT_EQ(client.counter(received_audio_packets), 0u);
    // A proper state is enough to claim a slot for a speaker not heard before.
    endpoint.send(Voice::encode_speaker_state(9, true));
    ASSERT_TRUE(endpoint.pump_until([&] { return find_voice_speaker(voice, 9) != nullptr; }));
    EXPECT_TRUE(find_voice_speaker(voice, 9)->speaking);
    EXPECT_TRUE(is_voice_speaker_active(&voice, 9));

    // Frames 1-3 are played out; "not speaking" drops the stream, so frames 1-3 of the next talk
    // spurt start a new one instead of being late for the old one.
    for (std::uint32_t s = 1; s <= 3; ++s) endpoint.send(frame_from(9, s, tone[s - 1]), 1);
    ASSERT_TRUE(endpoint.pump_until([&] { return client.counter(decoded_frames) == 3; }));
    endpoint.send(Voice::encode_speaker_state(9, false));
    // States use channel 0 and frames channel 1, and ENet keeps order only within a channel.
    // Without this wait the new frames could overtake the state and be taken for late ones of the
    // old stream.
    ASSERT_TRUE(endpoint.pump_until([&] { return !find_voice_speaker(voice, 9)->speaking; }));
    for (std::uint32_t s = 1; s <= 3; ++s) endpoint.send(frame_from(9, s, tone[s + 2]), 1);
    // Six in total means that all three of the second spurt were decoded. If they were treated as
    // late, the count would stay at 3 until the limit.
    ASSERT_TRUE(endpoint.pump_until([&] { return client.counter(decoded_frames) == 6; }, 3s));
    EXPECT_EQ(client.counter(received_audio_packets), 6u);
}

TEST(VoiceWire, DisconnectEndsTheSessionForGood) {
    Endpoint endpoint;
    Client client;
    connect(client, endpoint);
    endpoint.send(auth_reply(23, 0, 1000));
    ASSERT_TRUE(endpoint.pump_until([&] { return client.voice->authenticated.load(); }));
    // Only queues the disconnect; it goes out with the pumping below.
    enet_peer_disconnect(endpoint.client, 0);
    ASSERT_TRUE(endpoint.pump_until([&] { return !is_voice_running(client.voice.get()); }));
    EXPECT_FALSE(client.voice->authenticated);
    EXPECT_EQ(client.counter(disconnects), 1u);
    // Gives a reconnection time to happen, so that the single hello below means something.
    endpoint.pump(1500ms);
    EXPECT_FALSE(is_voice_running(client.voice.get()));
    EXPECT_EQ(endpoint.of_type(Voice::PacketType::hello).size(), 1u) << "no reconnection";
}

// The pass that sees the disconnect still plays out what it received before it: frames that
// arrive just ahead of the disconnect are decoded. When frames and disconnect land in one pass
// depends on the timing, so a few sessions are tried; every one must decode what it received.
TEST(VoiceWire, FramesJustBeforeADisconnectArePlayedOut) {
    const auto tone = tone_frames(3);
    std::uint64_t received = 0;
    // Each try has a new endpoint and client, so the counters start from 0. The loop ends with the
    // first session that received anything.
    for (int attempt = 0; attempt < 5 && received == 0; ++attempt) {
        Endpoint endpoint;
        Client client;
        connect(client, endpoint);
        endpoint.send(auth_reply(23, 0, 1000));
        ASSERT_TRUE(endpoint.pump_until([&] { return client.voice->authenticated.load(); }));
        for (std::uint32_t s = 1; s <= 3; ++s) endpoint.send(frame_from(9, s, tone[s - 1]), 1);
        // A short gap after the frames, which are already flushed, while the disconnect waits for
        // the next pump: close enough to be seen together.
        std::this_thread::sleep_for(2ms);
        enet_peer_disconnect(endpoint.client, 0);
        ASSERT_TRUE(endpoint.pump_until([&] { return !is_voice_running(client.voice.get()); }));
        // Ends the session before the counters are read, so received and decoded belong to the
        // same final state.
        stop_voice_session(*client.voice);  // the network thread has ended
        received = client.counter(received_audio_packets);
        // Also holds for a try in which nothing arrived, as 0 equals 0; the check after the loop
        // makes sure that one try did receive all three.
        EXPECT_EQ(client.counter(decoded_frames), received) << "attempt " << attempt;
    }
    EXPECT_EQ(received, 3u) << "no session received the frames before its disconnect";
}

// Tickets that must not start a session, and a new ticket that replaces a running session.
TEST(VoiceWire, TicketsAndSessionReplacement) {
    Endpoint endpoint;
    Client client;
    struct Case {
        const char* what;
        std::string host;
        // Each change breaks one field of an otherwise valid ticket, so the refusal can only come
        // from that field.
        void (*change)(VoiceSessionTicketPacket&);
    };
    // Flags of 2 show that the lowest bit is what enables voice, not just any value other than 0.
    const Case refused[] = {
        {"empty host", "", [](VoiceSessionTicketPacket&) {}},
        {"player id 0", "127.0.0.1", [](VoiceSessionTicketPacket& t) { t.player_id = 0; }},
        {"port 0", "127.0.0.1", [](VoiceSessionTicketPacket& t) { t.voice_port = 0; }},
        {"voice not enabled", "127.0.0.1", [](VoiceSessionTicketPacket& t) { t.flags = 2; }},
    };
    for (const Case& c : refused) {
        VoiceSessionTicketPacket ticket = make_ticket(endpoint.port());
        c.change(ticket);
        EXPECT_FALSE(start_voice_session(*client.voice, c.host, ticket)) << c.what;
        EXPECT_FALSE(is_voice_running(client.voice.get())) << c.what;
    }

    connect(client, endpoint);
    endpoint.send(auth_reply(23, 0, 1000));
    ASSERT_TRUE(endpoint.pump_until([&] { return client.voice->authenticated.load(); }));
    // Setting a position claims a slot without any packet, which gives the next session something
    // to clear.
    set_voice_speaker_position(*client.voice, 9, {1.0f, 2.0f, 3.0f});
    ASSERT_NE(find_voice_speaker(*client.voice, 9), nullptr);
    // A refused ticket still ends the running session.
    VoiceSessionTicketPacket off = make_ticket(endpoint.port());
    off.flags = 0;
    // The running session is stopped even though nothing takes its place, so a ticket with voice
    // turned off works as a stop.
    EXPECT_FALSE(start_voice_session(*client.voice, "127.0.0.1", off));
    EXPECT_FALSE(is_voice_running(client.voice.get()));
    EXPECT_FALSE(client.voice->authenticated);

    // The next session starts with every slot free and unauthenticated until its own reply.
    ASSERT_TRUE(start_voice_session(*client.voice, "127.0.0.1", make_ticket(endpoint.port())));
    // Checked right after the start, so it is the start itself that frees the slots.
    EXPECT_EQ(find_voice_speaker(*client.voice, 9), nullptr);
    // The endpoint has not been pumped since the start, so no reply can have come; the flag must
    // not be left over from the session before.
    EXPECT_FALSE(client.voice->authenticated);
}

}  // namespace
}  // namespace VekMP::Testing
