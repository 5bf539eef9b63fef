// Mixing 128 playing voices for one second of 48 kHz stereo output, in 10 ms device periods.
// Goal: under 2 % of one core, i.e. under 20 ms of CPU time per iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "runtime/sound/mixer.hpp"

namespace {

using VekMP::Client::AudioResult;
using VekMP::Client::SampleFormat;
using VekMP::Client::SourceFormat;

// An endless tone already in memory, so that only the mixing is measured.
class ToneSource final : public VekMP::Client::AudioSource {
public:
    // 4800 samples are 0.1 s at 48 kHz, so a multiple of 10 Hz fits in whole cycles (200 Hz: 20,
    // 210 Hz: 21) and repeats without a jump. Other frequencies would click at the seam.
    explicit ToneSource(float frequency) : samples_(4800) {
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            samples_[i] = 0.5f * std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(i) / 48000.0f);
        }
    }
    // Always delivers all the frames asked for, wrapping as often as needed: with the cursor at
    // 4700, 480 frames are 100 from the end and 380 from the start. The tone is mono, so one frame
    // is one sample.
    AudioResult read(float* out, std::uint64_t frames, std::uint64_t& frames_read) override {
        std::uint64_t done = 0;
        while (done < frames) {
            const std::uint64_t at = cursor_ % samples_.size();
            const std::uint64_t take = std::min<std::uint64_t>(frames - done, samples_.size() - at);
            std::copy_n(samples_.data() + at, take, out + done);
            done += take;
            cursor_ += take;
        }
        frames_read = frames;
        return AudioResult::success;
    }
    // Any frame is accepted, since `read` wraps the position itself.
    AudioResult seek(std::uint64_t frame) override {
        cursor_ = frame;
        return AudioResult::success;
    }
    SourceFormat data_format() const override { return {SampleFormat::f32, 1, 48000}; }
    std::uint64_t cursor() const override { return cursor_; }
    // An endless tone has no length to give.
    AudioResult length(std::uint64_t& frames) const override {
        frames = 0;
        return AudioResult::not_implemented;
    }

private:
    std::vector<float> samples_;
    // Counts on past the end of `samples_`; only `read` reduces it to an index.
    std::uint64_t cursor_ = 0;
};

void BM_Mix128VoicesOneSecond(benchmark::State& state) {
    VekMP::Client::Mixer mixer(48000, 2);
    // Held by pointer so that each source keeps its address while the vector grows; the mixer is
    // given references to them.
    std::vector<std::unique_ptr<ToneSource>> sources;
    for (int i = 0; i < 128; ++i) {
        sources.push_back(std::make_unique<ToneSource>(200.0f + 10.0f * static_cast<float>(i)));
        const bool spatial = i % 2 == 1;
        const auto voice = mixer.add_voice(*sources.back(), spatial);
        mixer.set_volume(voice, 0.5f);
        // Every second voice is spatial, each at a place of its own: voice 9 at (2, 0, -9), voice
        // 77 exactly at the listener.
        if (spatial) mixer.set_position(voice, {static_cast<float>(i % 7), 0.0f, -static_cast<float>(i % 11)});
        mixer.set_playing(voice, true);
    }
    mixer.set_listener({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f});
    mixer.set_master_volume(0.9f);
    std::vector<float> period(480 * 2);
    for (auto _ : state) {
        // 100 periods of 480 frames make 48,000 frames, one second of output, so 20 ms per
        // iteration is 2 % of a core. The voices play on from one iteration to the next.
        for (int p = 0; p < 100; ++p) mixer.render(period.data(), 480);
        benchmark::DoNotOptimize(period.data());
    }
}
BENCHMARK(BM_Mix128VoicesOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
