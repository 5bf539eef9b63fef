// The device watch, one step at a time on a driven clock: scripted devices that fail to open,
// vanish or change the system's default, and the times the watch tries to open them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/mod/voice/voice_support.hpp"

namespace VekMP::Testing {
namespace {

namespace Audio = Platform::Audio;

struct FakeDevice;

// What the scripted system does: opens fail or succeed, which device is the default.
struct FakeSystem {
    bool open_fails = false;
    bool start_fails = false;
    std::string default_id = "mic-1";
    FakeDevice* current = nullptr;  // the last device opened
};

struct FakeDevice : Audio::Device {
    FakeDevice(FakeSystem& system, std::string id, std::uint32_t channels)
        : system(system), id(std::move(id)), channels(channels) {}
    ~FakeDevice() override {
        if (system.current == this) system.current = nullptr;
    }
    Audio::StreamFormat format() const override { return {48000, channels}; }
    std::string backend_name() const override { return "fake"; }
    std::string device_name() const override { return id; }
    bool start(std::string&) override { return !system.start_fails; }
    void stop() override {}
    bool alive() const override { return !dead; }
    std::string device_id() const override { return id; }

    FakeSystem& system;
    std::string id;
    std::uint32_t channels;
    bool dead = false;
};

struct WatchedCapture {
    FakeSystem system;
    std::unique_ptr<VoiceEngine> voice = create_voice_engine(devices());
    VoiceDeviceWatch watch = begin_voice_device_watch(*voice, voice_capture, 0);
    std::vector<std::uint64_t> attempts;  // when the watch tried to open the capture device

    VoiceDevices devices() {
        const auto open = [this](std::uint32_t channels) -> std::unique_ptr<Audio::Device> {
            if (system.open_fails) return nullptr;
            auto device = std::make_unique<FakeDevice>(system, system.default_id, channels);
            system.current = device.get();
            return device;
        };
        const auto query = [this](std::string& id) {
            if (system.default_id.empty()) return Audio::DefaultDevice::none;
            id = system.default_id;
            return Audio::DefaultDevice::found;
        };
        return {[open](const Audio::CaptureRequest&, std::string&) { return open(1); },
                [open](const Audio::PlaybackRequest&, std::string&) { return open(2); }, query, query};
    }

    // Watch steps every 50 ms from `from` to `to`; the device's callbacks keep coming, so the
    // watchdog stays quiet.
    void run(std::uint64_t from, std::uint64_t to, const std::function<void(std::uint64_t)>& script) {
        for (std::uint64_t now = from; now <= to; now += 50) {
            script(now);
            voice->count(capture_callbacks);
            const std::uint64_t before = voice->device_counters[voice_capture][init_attempts];
            ensure_voice_device(*voice, voice_capture, watch, now);
            if (voice->device_counters[voice_capture][init_attempts] != before) attempts.push_back(now);
        }
    }
};

// The back-off between failed opens doubles from 250 ms up to its cap of 5000 ms and starts
// again at 250 ms once a device has run for 10 s; a default device that differs for one check
// and then matches again does not count towards the two checks that move to the new default.
TEST(VoiceDeviceWatch, BackOffAndDefaultDeviceChecksOnADrivenClock) {
    using Script = std::function<void(FakeSystem&, std::uint64_t now)>;
    const auto vanish_at = [](std::uint64_t at) {
        return [at](FakeSystem& s, std::uint64_t now) {
            s.open_fails = now < 3000;  // four failed opens first: 0, 250, 750, 1750
            if (now == at && s.current != nullptr) s.current->dead = true;
        };
    };
    const auto default_from = [](std::vector<std::pair<std::uint64_t, const char*>> changes) {
        return [changes](FakeSystem& s, std::uint64_t now) {
            for (const auto& [at, id] : changes)
                if (now == at) s.default_id = id;
        };
    };
    struct Case {
        const char* what;
        Script script;
        std::uint64_t end;
        std::vector<std::uint64_t> attempts;
        bool open_at_end = true;
    };
    const Case cases[] = {
        {"every open fails: the delay stops growing at 5000 ms",
         [](FakeSystem& s, std::uint64_t) { s.open_fails = true; }, 28000,
         {0, 250, 750, 1750, 3750, 7750, 12750, 17750, 22750, 27750}, false},
        // Opened at 3750 after four failures; the last step that sees it running is 10 s later,
        // so the restart 500 ms after it vanished waits 250 ms.
        {"running 10 s resets the back-off", vanish_at(13800), 20000, {0, 250, 750, 1750, 3750, 14550}},
        // Seen running for 9.9 s only: the restart at 14200 waits the fifth delay, 4000 ms.
        {"running 9.9 s keeps the back-off", vanish_at(13700), 20000, {0, 250, 750, 1750, 3750, 18200}},
        // Checks at 2000 (same), 4000 (other), 6000 (same again), 8000 (other), 10000 (same).
        {"a one-check blip of another default device",
         default_from({{3000, "mic-2"}, {5000, "mic-1"}, {7000, "mic-2"}, {9000, "mic-1"}}), 11000, {0}},
        // Checks at 4000 and 6000 find mic-2: restarted at 6000, opened on mic-2 250 ms later.
        {"another default device for two checks", default_from({{3000, "mic-2"}}), 11000, {0, 6250}},
        {"no default device for two checks", default_from({{3000, ""}, {6100, "mic-3"}}), 11000, {0, 6250}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedCapture w;
        w.run(0, c.end, [&](std::uint64_t now) { c.script(w.system, now); });
        EXPECT_EQ(w.attempts, c.attempts);
        EXPECT_EQ(w.voice->capture_active.load(), c.open_at_end);
    }
}

// A failed open or start says which device and which step, with the device layer's name.
TEST(VoiceDeviceWatch, FailureMessages) {
    struct Case {
        VoiceDevice which;
        bool open_fails, start_fails;
        const char* message;
    };
    const Case cases[] = {
        {voice_capture, true, false, "[VekMP Voice] WASAPI capture device initialization failed\n"},
        {voice_capture, false, true, "[VekMP Voice] WASAPI capture device failed to start\n"},
        {voice_playback, true, false, "[VekMP Voice] WASAPI playback device initialization failed\n"},
        {voice_playback, false, true, "[VekMP Voice] WASAPI playback device failed to start\n"},
    };
    for (const Case& c : cases) {
        WatchedCapture w;
        w.system.open_fails = c.open_fails;
        w.system.start_fails = c.start_fails;
        VoiceDeviceWatch watch = begin_voice_device_watch(*w.voice, c.which, 0);
        testing::internal::CaptureStderr();
        ensure_voice_device(*w.voice, c.which, watch, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(w.voice->device_counters[c.which][start_failures], c.start_fails ? 1u : 0u) << c.message;
        EXPECT_EQ(w.voice->last_result[c.which], -1) << c.message;
        EXPECT_EQ(w.voice->device_counters[c.which][recovery_attempts], 1u) << c.message;
    }
}

// A device that stops on its own is counted once, when the watch first finds it stopped.
TEST(VoiceDeviceWatch, ADeviceThatStopsIsCountedOnce) {
    WatchedCapture w;
    w.run(0, 400, [&](std::uint64_t now) {
        if (now == 200 && w.system.current != nullptr) w.system.current->dead = true;
    });
    EXPECT_EQ(w.voice->device_counters[voice_capture][stopped_notifications], 1u);
    EXPECT_FALSE(w.voice->capture_active.load());
}

// A session starts with an empty capture ring (nothing the last one captured is sent) and closes
// both devices when it stops.
TEST(VoiceSession, StartsWithAnEmptyCaptureRingAndClosesTheDevicesWhenItStops) {
    WatchedCapture w;
    w.voice->capture_write = 3;  // two frames the last session did not send
    w.voice->capture_read = 1;
    VoiceSessionTicketPacket ticket{};
    ticket.player_id = 5;
    ticket.voice_port = 9;  // nothing answers: the session never authenticates
    ticket.flags = 1;
    ASSERT_TRUE(start_voice_session(*w.voice, "127.0.0.1", ticket));
    EXPECT_EQ(w.voice->capture_write.load(), w.voice->capture_read.load());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(w.voice->capture_active && w.voice->playback_active) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(w.voice->capture_active && w.voice->playback_active);
    stop_voice_session(*w.voice);
    EXPECT_EQ(w.voice->device[voice_capture], nullptr);
    EXPECT_EQ(w.voice->device[voice_playback], nullptr);
    EXPECT_FALSE(w.voice->capture_active.load());
}

}  // namespace
}  // namespace VekMP::Testing
