// Two voice engines talking through the devserver's voice endpoint in this process: tone
// capture at A, null sink at B pulled by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio/null_sink.hpp"
#include "platform/audio/test_capture.hpp"
#include "protocol/voice_packets.hpp"
#include "sim/sim_world.hpp"
#include "protocol/packet.hpp"
#include "tests/mod/voice/voice_support.hpp"
#include "tools/devserver/voice_server.hpp"

namespace VekMP::Testing {
namespace {

using namespace std::chrono_literals;

// Runs on the test thread while the engines and the server work on. The predicate is tried before
// the clock is read, so a condition that already holds returns at once, and a predicate with side
// effects, such as one that services an ENet host, runs at least once. The deadline is looked at
// only after a failed try, so a slow predicate can overrun the limit.
template <class Predicate>
bool wait_for(Predicate predicate, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One end of the link: an engine with its own test devices. The destructor body runs before the
// members are destroyed, so the engine is gone while the capture and the sink it opened still
// exist.
struct Player {
    Platform::Audio::TestCapture capture;
    Platform::Audio::NullSink sink{{48000, 2}};
    std::unique_ptr<VoiceEngine> voice;
    explicit Player(float amplitude) : capture(Platform::Audio::TestCapture::tone(1000.0, amplitude)) {
        voice = create_voice_engine({capture.opener(), sink.opener(), capture.default_device(), sink.default_device()});
    }
    ~Player() { destroy_voice_engine(std::move(voice)); }
    std::uint64_t counter(VoiceCounter c) const { return voice->counters[c]; }
};

// The order of the members matters. The server's log callback uses the mutex and the events, so
// they are declared before it and destroyed after it, and both players are destroyed before the
// server they talk to.
struct Link {
    std::mutex mutex;
    std::vector<std::string> events;
    DevServer::VoiceServer server;
    // A captures a tone of amplitude 0.3 and B silence, so a 1000 Hz tone in B's sink can only
    // have come from A.
    Player a{0.3f};
    Player b{0.0f};

    // The callback takes the same mutex as count(), so lines can be added while a test is
    // searching them.
    explicit Link(DevServer::VoiceServerOptions options = {})
        : server(std::move(options), [this](const std::string& line) {
              std::lock_guard lock(mutex);
              events.push_back(line);
          }) {
        server.start();
    }
    // Takes the same path as a real ticket: the server issues it as bytes, which are copied into
    // the packet struct. The server therefore knows the ticket, unlike one that a test fills in by
    // hand.
    bool start(Player& player, std::uint32_t id) {
        const auto bytes = server.issue_ticket(id);
        VoiceSessionTicketPacket ticket;
        std::memcpy(&ticket, bytes.data(), sizeof ticket);
        return start_voice_session(*player.voice, "127.0.0.1", ticket);
    }
    bool logged(const std::string& line) { return count(line) > 0; }
    // Matches whole lines only; an event with more text after the given line is not counted.
    std::size_t count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), line));
    }
    // Pulls B's sink in real time for the given time; returns what it played.
    std::vector<float> listen(std::chrono::milliseconds duration, const std::array<float, 3>& a_position) {
        std::vector<float> heard;
        // The wake-up times are fixed 10 ms steps from the start and not sleeps of 10 ms, so a
        // late wake-up is made up for by the next pulls and the sink keeps its rate: 480 samples
        // per channel at 48000 Hz are 10 ms.
        auto next = std::chrono::steady_clock::now();
        const auto end = next + duration;
        while (std::chrono::steady_clock::now() < end) {
            // The position is set for player 1, so A has to be started with that id. It is set
            // again before each pull, as a running game would do.
            set_voice_speaker_position(*b.voice, 1, a_position);
            const auto block = b.sink.pull(480);
            heard.insert(heard.end(), block.begin(), block.end());
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        return heard;
    }
};

TEST(VoiceLink, ToneFromAReachesBWithDistanceGainAndPan) {
    Link link;
    ASSERT_TRUE(link.start(link.a, 1));
    ASSERT_TRUE(link.start(link.b, 2));
    // Authentication and the devices come up independently of each other, so both are awaited
    // before anything is measured.
    ASSERT_TRUE(wait_for([&] { return link.a.voice->authenticated && link.b.voice->authenticated; }));
    ASSERT_TRUE(wait_for([&] { return link.a.voice->capture_active && link.b.voice->playback_active; }));
    EXPECT_TRUE(link.logged("voice-auth player=1"));
    // The second vector is the listener's right, here +y, so A's y of 300 puts it on the
    // right-hand side.
    set_voice_listener_pose(*link.b.voice, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
    const std::array<float, 3> a_position{300.0f, 300.0f, 0.0f};  // ahead and to the right

    // Push-to-talk not held: nothing is sent or heard.
    link.listen(400ms, a_position);
    // Both ends are checked: A must not send without the key, and B must have nothing to decode.
    EXPECT_EQ(link.a.counter(sent_frames), 0u);
    EXPECT_EQ(link.b.counter(decoded_frames), 0u);

    set_voice_transmit(*link.a.voice, true);
    // Measured within the first second and a half: a steady tone later turns into comfort noise.
    link.listen(700ms, a_position);
    const std::vector<float> heard = link.listen(400ms, a_position);
    // A frame is 20 ms, so the 1100 ms since the key went down make about 55 frames; more than 25
    // shows a running stream without depending on exact timing.
    ASSERT_GT(link.b.counter(decoded_frames), 25u) << "sent " << link.a.counter(sent_frames);
    EXPECT_TRUE(is_voice_speaker_active(link.b.voice.get(), 1));

    // The expected level falls from 1 at distance 80 to 0 at 1600, squared. Here the distance is
    // 424.3, t is 344.3 / 1520 = 0.226 and the gain is 0.774 * 0.774 = 0.598.
    const double distance = std::sqrt(2.0) * 300.0;
    const double t = (distance - 80.0) / (1600.0 - 80.0);
    const double gain = (1.0 - t) * (1.0 - t);
    // The pan is the share of the direction that points right: 300 / 424.3 = 0.707. The square
    // roots keep the summed power of both channels the same for every pan, which gives about 0.069
    // on the left and 0.166 on the right.
    const double pan = 300.0 / distance;
    const double left = std::sqrt((1.0 - pan) * 0.5) * gain * 0.3;
    const double right = std::sqrt((1.0 + pan) * 0.5) * gain * 0.3;
    // With 25 % either way the left may reach 0.086 and the right may fall to 0.124. The two bands
    // do not meet, so swapped channels fail.
    EXPECT_NEAR(block_amplitude(heard, 0, 1000.0), left, left * 0.25);
    EXPECT_NEAR(block_amplitude(heard, 1, 1000.0), right, right * 0.25);

    // Releasing the key stops sending; B is told A stopped speaking (the first "not speaking"
    // came with the authentication).
    set_voice_transmit(*link.a.voice, false);
    ASSERT_TRUE(wait_for([&] { return link.count("voice-speaking player=1 speaking=0") == 2; }));
    // Read only after the server has logged the end of speech, so frames sent before the release
    // took effect are already in the count.
    const std::uint64_t sent = link.a.counter(sent_frames);
    link.listen(300ms, a_position);
    EXPECT_EQ(link.a.counter(sent_frames), sent);
    // The state still has to travel from the server to B, hence the wait. The slot exists because
    // listen() has set a position for player 1.
    ASSERT_TRUE(wait_for([&] { return !find_voice_speaker(*link.b.voice, 1)->speaking; }));
}

TEST(VoiceLink, LostFramesAreRecoveredOrConcealed) {
    DevServer::VoiceServerOptions options;
    // Drops frames 3, 10, 17 and so on: one in seven, and never two in a row.
    options.drop_frame = [](std::uint32_t, std::uint32_t sequence) { return sequence % 7 == 3; };
    Link link(options);
    ASSERT_TRUE(link.start(link.a, 1));
    ASSERT_TRUE(link.start(link.b, 2));
    ASSERT_TRUE(wait_for([&] { return link.a.voice->authenticated && link.b.voice->authenticated && link.a.voice->capture_active; }));
    set_voice_transmit(*link.a.voice, true);
    // Straight ahead and closer than 80, so there is no distance loss and no pan: each channel
    // gets 0.3 * 0.707 = 0.212.
    const std::array<float, 3> near{50.0f, 0.0f, 0.0f};
    link.listen(700ms, near);
    const std::vector<float> heard = link.listen(500ms, near);
    // A is still sending, so the sent count is read first; frames that arrive between the two
    // reads can only make the comparison below stricter.
    const std::uint64_t sent = link.a.counter(sent_frames);
    const std::uint64_t received = link.b.counter(received_audio_packets);
    EXPECT_LT(received, sent);  // some were lost on the way
    // Every frame played, lost ones rebuilt: the tone stays at its level.
    EXPECT_GE(link.b.counter(decoded_frames) + 8, sent);
    EXPECT_NEAR(block_amplitude(heard, 0, 1000.0), 0.3 * std::sqrt(0.5), 0.3 * 0.25);
}

TEST(VoiceLink, VanishedOrStalledCaptureDeviceIsReopenedWithBackOff) {
    Link link;
    ASSERT_TRUE(link.start(link.a, 1));
    VoiceEngine& voice = *link.a.voice;
    ASSERT_TRUE(wait_for([&] { return voice.capture_active.load(); }));
    // The generation counts successful opens: 1 for the first, then one more for each reopening
    // below.
    EXPECT_EQ(voice.device_generation[voice_capture], 1u);

    link.a.capture.vanish(true);
    ASSERT_TRUE(wait_for([&] { return !voice.capture_active; }));
    const auto gone = std::chrono::steady_clock::now();
    // 500 ms not started, then reopen attempts 250, 500 and 1000 ms apart: the third at 2250 ms
    // (1750 ms without the 500 ms wait).
    ASSERT_TRUE(wait_for([&] { return link.a.capture.opens() >= 4; }));
    const auto elapsed = std::chrono::steady_clock::now() - gone;
    EXPECT_GE(elapsed, 2100ms);
    // Failed attempts count as attempts but not as recoveries, which stay at 0 until the device is
    // back.
    EXPECT_GE(voice.device_counters[voice_capture][recovery_attempts], 3u);
    EXPECT_EQ(voice.device_counters[voice_capture][recoveries], 0u);

    link.a.capture.vanish(false);
    ASSERT_TRUE(wait_for([&] { return voice.capture_active.load(); }));
    EXPECT_EQ(voice.device_counters[voice_capture][recoveries], 1u);
    EXPECT_EQ(voice.device_generation[voice_capture], 2u);
    EXPECT_EQ(take_voice_status(voice).device_state[voice_capture], 2);

    // A device whose callbacks stop for 3 s trips the watchdog and is reopened.
    link.a.capture.stall(true);
    ASSERT_TRUE(wait_for([&] { return voice.device_counters[voice_capture][watchdog_trips] == 1; }));
    // Ended only after the watchdog has tripped, so the reopened device delivers callbacks again
    // and does not trip it a second time.
    link.a.capture.stall(false);
    // The generation is checked too, because capture_active alone would not tell the reopened
    // device from the stalled one.
    ASSERT_TRUE(wait_for([&] { return voice.device_generation[voice_capture] == 3 && voice.capture_active; }));
    EXPECT_EQ(voice.device_counters[voice_capture][recoveries], 2u);
}

TEST(VoiceLink, CaptureMovesToANewDefaultDeviceAfterTwoChecks) {
    Link link;
    ASSERT_TRUE(link.start(link.a, 1));
    VoiceEngine& voice = *link.a.voice;
    ASSERT_TRUE(wait_for([&] { return voice.capture_active.load(); }));
    EXPECT_EQ(link.a.capture.open_device_id(), "test-capture-1");
    // Two checks that find the open device as the default change nothing.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(voice.device_generation[voice_capture], 1u);

    // A new headset becomes the default: the second check after the change reopens the capture on it.
    link.a.capture.set_default_device("test-capture-2");
    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return voice.device_counters[voice_capture][default_device_changes] == 1; }));
    const auto elapsed = std::chrono::steady_clock::now() - switched;
    // The bounds fit checks about 2 s apart: a change just before a check is acted on some 2 s
    // later, one just after a check nearly 4 s later. Acting on the first sighting could take less
    // than 1900 ms.
    EXPECT_GE(elapsed, 1900ms) << "restarted on the first check that saw another device";
    EXPECT_LE(elapsed, 4500ms);
    ASSERT_TRUE(wait_for([&] { return voice.device_generation[voice_capture] == 2 && voice.capture_active; }));
    EXPECT_EQ(link.a.capture.open_device_id(), "test-capture-2");
    // A move to another default device is counted as a recovery as well, but only for the capture;
    // the playback side keeps its own counters.
    EXPECT_EQ(voice.device_counters[voice_capture][recoveries], 1u);
    EXPECT_EQ(voice.device_counters[voice_playback][default_device_changes], 0u);
    EXPECT_EQ(voice.last_result[voice_capture], 0);

    // No default device at all: restarted after two checks, then not reopened while there is none.
    link.a.capture.set_default_device("");
    ASSERT_TRUE(wait_for([&] { return voice.device_counters[voice_capture][default_device_changes] == 2; }));
    EXPECT_FALSE(voice.capture_active);
    link.a.capture.set_default_device("test-capture-3");
    ASSERT_TRUE(wait_for([&] { return voice.capture_active.load(); }));
    EXPECT_EQ(link.a.capture.open_device_id(), "test-capture-3");
}

TEST(VoiceLink, InvalidTicketsAndTheReportOfTheGameThread) {
    Link link;
    VoiceSessionTicketPacket ticket = make_message<VoiceSessionTicketPacket>();
    ticket.player_id = 1;
    ticket.voice_port = link.server.port();
    EXPECT_FALSE(start_voice_session(*link.a.voice, "127.0.0.1", ticket));  // voice not enabled in the ticket
    // With the flag set, the empty host is the only reason left to refuse the next call.
    ticket.flags = 1;
    EXPECT_FALSE(start_voice_session(*link.a.voice, "", ticket));
    EXPECT_FALSE(is_voice_running(link.a.voice.get()));

    // A ticket the endpoint did not issue is refused by it.
    ticket.session_value = 42;
    // Starting succeeds, since the client cannot tell that the value is unknown; the refusal comes
    // over the network.
    ASSERT_TRUE(start_voice_session(*link.a.voice, "127.0.0.1", ticket));
    ASSERT_TRUE(wait_for([&] { return link.a.counter(auth_rejected) == 1; }));
    EXPECT_FALSE(link.a.voice->authenticated);

    // Starts again on the same engine with an issued ticket. The counters carry on across
    // sessions, which is why the state line below has one accepted and one rejected
    // authentication.
    ASSERT_TRUE(link.start(link.a, 1));
    ASSERT_TRUE(wait_for([&] { return link.a.voice->authenticated.load(); }));
    VoiceReportState state;
    std::vector<std::string> lines;
    std::string status;
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    VoiceTickInput input;
    input.local_pawn = world.pawn();
    input.gameplay_marker = true;
    input.talk_key_down = true;
    input.input_focus_ok = false;  // typing elsewhere: the key does not open the microphone
    // The state object is kept between calls, so lines and status writes depend on the ticks
    // before. Lines pile up, while only the latest status text is kept.
    const auto report = [&] {
        report_voice_state(link.a.voice.get(), state, input, [&](const std::string& l) { lines.push_back(l); },
                           [&](const std::string& s) { status = s; });
    };
    report();
    EXPECT_TRUE(link.a.voice->enabled);
    EXPECT_FALSE(link.a.voice->transmit);
    input.input_focus_ok = true;
    input.now_ms = 500;
    report();
    EXPECT_TRUE(link.a.voice->transmit);
    input.muted = true;
    input.now_ms = 1000;
    report();
    EXPECT_FALSE(link.a.voice->enabled);
    // The first tick and the change of push-to-talk each give a line. Muting at 1000 ms gives
    // none, but the status text is written again there.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("voice state running=1 connected=1 capture=", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find(" ptt=1 authAccepted=1 authRejected=1 sentFrames="), std::string::npos) << lines[1];
    EXPECT_EQ(status.rfind("{\n  \"running\": true,\n  \"connected\": true,\n  \"gameplayReady\": true,\n", 0), 0u);
    EXPECT_NE(status.find("\"captureDeviceName\": \"Test Capture\""), std::string::npos);
    EXPECT_NE(status.find("\"decodedFrames\": 0\n}\n"), std::string::npos);
    // The ticket value is a credential and must not end up in the status file.
    EXPECT_EQ(status.find(std::to_string(link.a.voice->ticket_value)), std::string::npos);
}

// The endpoint's refusals of a flood of bad hellos cost one line a second, not one a hello.
TEST(VoiceLink, EndpointFoldsItsRejections) {
    Link link;
    // A bare ENet client stands in for an engine, because an engine sends only one hello per
    // session.
    ENetHost* client = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(client, nullptr);
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = link.server.port();
    ENetPeer* peer = enet_host_connect(client, &address, 2, 0);
    ASSERT_NE(peer, nullptr);
    ENetEvent event;
    // Connecting only queues the request; the handshake goes on while the host is being serviced.
    ASSERT_TRUE(wait_for([&] {
        return enet_host_service(client, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_CONNECT;
    }));
    Voice::Hello hello;
    hello.player_id = 9;
    hello.ticket_value = 1;
    const auto bytes = Voice::encode_hello(hello);
    // Reliable packets, so none of the 50 is lost. They are queued here and go out when the loop
    // below services the host.
    for (int i = 0; i < 50; ++i)
        enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    int replies = 0;
    // Every hello gets its reply even if its log line is folded. Waiting for all 50 makes sure
    // that the server has handled the whole flood before the lines are counted.
    ASSERT_TRUE(wait_for([&] {
        while (enet_host_service(client, &event, 5) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                ++replies;
                enet_packet_destroy(event.packet);
            }
        }
        return replies == 50;
    })) << replies << " replies";
    std::size_t lines = 0;
    {
        std::lock_guard lock(link.mutex);
        // Compares the start of the line only, so any text after the player id does not matter.
        for (const auto& line : link.events) lines += line.rfind("voice-auth-rejected player=9", 0) == 0;
    }
    EXPECT_LE(lines, 2u);  // the first, and at most one more if the flood spans a second
    // The peer belongs to the host, so it is reset before the host is destroyed.
    enet_peer_reset(peer);
    enet_host_destroy(client);
}

}  // namespace
}  // namespace VekMP::Testing
