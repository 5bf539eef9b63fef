// SDL2 devices on the headless drivers, the null sink and the pan law.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/audio/audio_device.hpp"
#include "platform/audio/null_sink.hpp"

namespace VekMP::Platform::Audio {
namespace {

// The predicate is polled every 5 ms until it holds or the limit passes, and false means it timed
// out. The default limit is generous because it only costs time when a test fails.
template <class Predicate>
bool wait_for(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(AudioDevices, SdlDiskDriverPlaysWhatTheCallbackRenders) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vek-disk-audio-" + std::to_string(::getpid()) + ".raw");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "1", 1);
    // The render callback runs on the audio thread while the test reads the count, hence the
    // atomic.
    std::atomic<std::size_t> rendered{0};
    PlaybackRequest request;
    request.format = {48000, 2};
    request.render = [&](float* out, std::size_t frames) {
        // Samples are interleaved, two per frame. 0.25 is exact in a float, so the file can be
        // searched for it with a plain comparison.
        for (std::size_t i = 0; i < frames * 2; ++i) out[i] = 0.25f;
        rendered += frames;
    };
    std::string error;
    // SDL chooses its driver from the environment, so the variables above must be set before the
    // device is opened.
    auto device = open_sdl_playback(request, error);
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(device->backend_name(), "disk");
    EXPECT_EQ(device->format().sample_rate, 48000u);
    EXPECT_EQ(device->format().channels, 2u);
    EXPECT_EQ(rendered.load(), 0u);  // nothing before start
    ASSERT_TRUE(device->start(error));
    // 4800 frames are a tenth of a second at 48000 Hz.
    ASSERT_TRUE(wait_for([&] { return rendered.load() >= 4800; }));
    EXPECT_TRUE(device->alive());
    device->stop();
    // Once stop() has returned, no further callback may run. The pause gives a late one time to
    // show itself.
    const std::size_t stopped_at = rendered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rendered.load(), stopped_at);
    // The device is closed before its file is read, so that the driver has finished writing.
    device.reset();

    // The driver wrote our floats (after silence while the device was still paused).
    std::FILE* written = std::fopen(file.c_str(), "rb");
    ASSERT_NE(written, nullptr);
    std::size_t ours = 0, other = 0;
    float value = 0.0f;
    while (std::fread(&value, sizeof value, 1, written) == 1) {
        if (value == 0.25f) ++ours;
        else if (value != 0.0f) ++other;
    }
    std::fclose(written);
    EXPECT_GE(ours, 4800u * 2);
    EXPECT_EQ(other, 0u);
    std::filesystem::remove(file);
    ::unsetenv("SDL_AUDIODRIVER");
}

TEST(AudioDevices, NullSinkRendersOnlyWhenPulledWhileStarted) {
    NullSink sink({44100, 1});
    int calls = 0;
    PlaybackRequest request;
    request.render = [&](float* out, std::size_t frames) {
        ++calls;
        for (std::size_t i = 0; i < frames; ++i) out[i] = 1.0f;
    };
    std::string error;
    auto device = sink.opener()(request, error);
    ASSERT_TRUE(device);
    EXPECT_FALSE(sink.opener()(request, error));  // one device at a time
    // An open device that has not started gives silence, and its callback is not called.
    EXPECT_EQ(sink.pull(10), std::vector<float>(10, 0.0f));
    ASSERT_TRUE(device->start(error));
    EXPECT_EQ(sink.pull(10), std::vector<float>(10, 1.0f));
    device.reset();
    EXPECT_EQ(sink.pull(10), std::vector<float>(10, 0.0f));
    // Of the three pulls, only the one between start and reset reached the callback.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(sink.open());
}

TEST(AudioDevices, EqualPowerPan) {
    const struct {
        float pan, left, right;
    } cases[] = {{-1.0f, 1.0f, 0.0f}, {0.0f, 0.70710678f, 0.70710678f}, {1.0f, 0.0f, 1.0f},
                 {5.0f, 0.0f, 1.0f},  {NAN, 0.70710678f, 0.70710678f}};
    // The centre gain is the square root of one half, which keeps the summed power at 1. A pan of
    // 5 is held to the right edge, and NaN counts as centre.
    for (const auto& c : cases) {
        const PanGains gains = equal_power_pan(c.pan);
        EXPECT_NEAR(gains.left, c.left, 1e-6) << c.pan;
        EXPECT_NEAR(gains.right, c.right, 1e-6) << c.pan;
        EXPECT_NEAR(gains.left * gains.left + gains.right * gains.right, 1.0f, 1e-6);
    }
}

}  // namespace
}  // namespace VekMP::Platform::Audio
