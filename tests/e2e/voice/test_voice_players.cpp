// Two simulated players with the mod talk through vekmp-devserver's voice endpoint. Both run
// SDL's "disk" audio driver: A's microphone reads a 1 kHz tone from a file, B's speaker writes
// to a file, which the test measures against B's listener and A's position. The players do not
// send movement snapshots yet, so the server tells B where A stands (control "message").

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <complex>
#include <cstring>

#include "tests/e2e/session/e2e_process.hpp"

namespace VekE2E {
namespace {

void write_tone(const fs::path& path, double seconds, float amplitude) {
    std::ofstream out(path, std::ios::binary);
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
}

std::vector<float> read_floats(const fs::path& path) {
    const std::string bytes = read_text(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

double tone_amplitude(const float* samples, std::size_t frames, std::size_t channel) {
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0;
        sum += static_cast<double>(samples[i * 2 + channel]) * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    return 2.0 * std::abs(sum) / static_cast<double>(frames);
}

// Mean amplitude over the 10 ms blocks that are not silent (the playback ring can run dry now
// and then on a loaded machine).
double block_amplitude(const float* samples, std::size_t frames, std::size_t channel) {
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t at = 0; at + 480 <= frames; at += 480) {
        bool silent = true;
        for (std::size_t i = 0; i < 960 && silent; ++i) silent = samples[2 * at + i] == 0.0f;
        if (silent) continue;
        sum += tone_amplitude(samples + 2 * at, 480, channel);
        ++counted;
    }
    return counted == 0 ? 0.0 : sum / static_cast<double>(counted);
}

std::uint64_t json_number(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + key.size() + 4, nullptr, 10);
}

// The body (from offset 7) of a remote snapshot of player at x, y, z.
std::string snapshot_body(unsigned player, unsigned sequence, float x, float y, float z) {
    std::uint8_t body[60] = {};
    std::memcpy(body, &player, 4);
    std::memcpy(body + 4, &sequence, 4);
    const float position[3] = {x, y, z};
    std::memcpy(body + 16, position, sizeof position);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t b : body) hex += std::string{digits[b >> 4], digits[b & 15]};
    return hex;
}

unsigned welcomed_id(const std::string& output, const std::string& name) {
    for (const std::string& line : text_lines(output)) {
        if (line.rfind("welcome player=", 0) == 0 && line.size() > name.size() &&
            line.compare(line.size() - name.size() - 6, std::string::npos, " name=" + name) == 0)
            return static_cast<unsigned>(std::strtoul(line.c_str() + 15, nullptr, 10));
    }
    return 0;
}

std::unique_ptr<Process> start_voice_player(const fs::path& home, int port, const std::string& name,
                                            const std::string& script, const fs::path& microphone) {
    fs::create_directories(home / "runtime");
    write_text(home / "driver.txt", script);
    std::vector<std::string> args = {VEK_BIN_DIR "/vek-sim-game", "--mod", VEK_BIN_DIR "/libVekMultiplayerNative.so",
                                     "--seconds", "60", "--script", (home / "driver.txt").string(), "--"};
    for (const auto& o : enet_options(port, name)) args.push_back(o);
    args.push_back("-qavoRuntime=" + (home / "runtime").string());
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home.string()},
                                                    {"SDL_AUDIODRIVER", "disk"},
                                                    {"SDL_DISKAUDIOFILEIN", microphone.string()},
                                                    {"SDL_DISKAUDIOFILE", (home / "speaker.raw").string()}};
    return std::make_unique<Process>(args, env, home / "sim-output.txt");
}

TEST(VoicePlayers, ToneCapturedAtAComesOutOfBWithDistanceGainAndPan) {
    TempFolder root;
    write_tone(root.path / "tone.raw", 60.0, 0.3f);
    write_tone(root.path / "quiet.raw", 1.0, 0.0f);
    DevServer server(root.path, {"--port", "0", "--voice-port", "0", "--control", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();
    const int control_port = server.port("control");
    ASSERT_GT(control_port, 0) << server.output();
    ASSERT_GT(server.port("voice"), 0) << server.output();

    // B stands at the origin looking along +x; A stands 3 m ahead and 3 m to the right and
    // holds V from tick 300 on. Both keep their game window in front.
    const fs::path a_home = root.path / "Alice", b_home = root.path / "Bob";
    // The second player to join is placed apart on joining; both go back to their spots every
    // tenth of a second, so the geometry holds once the placement ran.
    auto stay_at = [](std::initializer_list<const char*> commands) {
        std::string lines;
        for (int tick = 6; tick <= 1800; tick += 6)
            for (const char* command : commands) lines += std::to_string(tick) + " " + command + "\n";
        return lines;
    };
    auto b = start_voice_player(b_home, port, "Bob", "1 focus; 1 teleport 0 0 100; 1 yaw 0\n" + stay_at({"teleport 0 0 100", "yaw 0"}),
                                root.path / "quiet.raw");
    auto a = start_voice_player(a_home, port, "Alice", "1 focus; 1 teleport 300 300 100\n300 key 86 1\n" + stay_at({"teleport 300 300 100"}),
                                root.path / "tone.raw");
    ASSERT_TRUE(a->started() && b->started());

    ASSERT_TRUE(wait_for([&] { return welcomed_id(server.output(), "Alice") && welcomed_id(server.output(), "Bob"); }, 20000))
        << server.output();
    const unsigned a_id = welcomed_id(server.output(), "Alice"), b_id = welcomed_id(server.output(), "Bob");

    const fs::path b_status = b_home / "runtime" / "voice-debug.json";
    unsigned sequence = 0;
    const bool heard = wait_for(
        [&] {
            control(control_port, "message " + std::to_string(b_id) + " 3 " + snapshot_body(a_id, ++sequence, 300, 300, 100));
            return json_number(read_text(b_status), "decodedFrames") > 100;
        },
        40000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<float> speaker = read_floats(b_home / "speaker.raw");
    const std::string a_json = read_text(a_home / "runtime" / "voice-debug.json");
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    // Both games end cleanly: exit code 0, so nothing is left behind for LeakSanitizer (the voice
    // device watch thread gives SDL's per-thread state back before it ends).
    EXPECT_EQ(a->wait(30000), 0) << a->output();
    EXPECT_EQ(b->wait(30000), 0) << b->output();
    ASSERT_TRUE(heard) << server.output() << read_text(b_status) << a_json;

    EXPECT_NE(server.output().find("voice-auth player="), std::string::npos);
    EXPECT_GT(json_number(a_json, "sentFrames"), 0u) << a_json;
    EXPECT_NE(a_json.find("\"captureDeviceName\""), std::string::npos);
    EXPECT_NE(a_json.find("\"gameplayReady\": true"), std::string::npos) << a_json;
    // Push-to-talk gated sending: A's log shows the key up while connected, then down.
    const auto a_log = main_log(a_home);
    const std::size_t up = index_of(a_log, "voice state running=1 connected=1");
    ASSERT_LT(up, a_log.size());
    EXPECT_NE(a_log[up].find(" ptt=0 "), std::string::npos) << a_log[up];
    EXPECT_LT(index_of(a_log, "voice state running=1 connected=1 capture=1 playback=1 enabled=1 ptt=1", up), a_log.size());

    // A steady tone turns into comfort noise after a while (the encoder's voice detection adapts
    // to it), so B's speaker is measured from 0.2 s to 1 s after the tone's onset.
    const std::size_t total = speaker.size() / 2, step = 2400;
    std::size_t onset = 0;
    while (onset + step <= total && tone_amplitude(speaker.data() + 2 * onset, step, 1) < 0.03) onset += step;
    const std::size_t frames = 38400;
    ASSERT_LE(onset + 9600 + frames, total) << "no tone in B's speaker";
    const float* tail = speaker.data() + 2 * (onset + 9600);
    const double distance = std::sqrt(2.0) * 300.0;
    const double t = (distance - 80.0) / (1600.0 - 80.0);
    const double gain = (1.0 - t) * (1.0 - t) * 0.3;
    const double pan = 300.0 / distance;
    const double left = std::sqrt((1.0 - pan) * 0.5) * gain, right = std::sqrt((1.0 + pan) * 0.5) * gain;
    EXPECT_NEAR(block_amplitude(tail, frames, 0), left, left * 0.3);
    EXPECT_NEAR(block_amplitude(tail, frames, 1), right, right * 0.3);
}

}  // namespace
}  // namespace VekE2E
