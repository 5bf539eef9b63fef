// Voice on loopback through the devserver's voice endpoint, in this process: A's test microphone
// plays a 1 kHz tone from a chosen sample on, B's null sink is pulled in 10 ms periods like a
// device. Mouth-to-ear latency (goal: at most 35 ms, the median of the onsets) is the time from the
// tone's first block entering A's capture callback to the first loud block of B's output. CPU per
// speaker is the CPU time of the voice threads of both ends per second of speech. `--busy N` runs
// both again beside N busy threads; the last lines print the latency quiet and loaded against the goal.
// "quiet_frames_left_out" counts the quiet frames B's ring left out to catch up; with
// VEK_BENCH_VOICE_EACH set, each onset's latency is printed to standard error.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/common/goals.hpp"
#include "mod/voice/voice_services.hpp"
#include "platform/audio/null_sink.hpp"
#include "platform/audio/test_capture.hpp"
#include "protocol/packet.hpp"
#include "tools/devserver/voice_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Onset {
    std::atomic<std::uint64_t> sample{UINT64_MAX};
    std::atomic<std::int64_t> delivered_ns{0};  // when the block holding the onset was captured
};

struct Loopback {
    Onset onset;
    VekMP::Platform::Audio::TestCapture microphone{[this](float* out, std::size_t frames, std::uint64_t first) {
        const std::uint64_t from = onset.sample.load();
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint64_t at = first + i;
            out[i] = at >= from ? 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(at) / 48000.0)) : 0.0f;
        }
        if (from >= first && from < first + frames)
            onset.delivered_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        position = first + frames;
    }};
    std::atomic<std::uint64_t> position{0};
    VekMP::Platform::Audio::TestCapture quiet{VekMP::Platform::Audio::TestCapture::tone(1000.0, 0.0f)};
    VekMP::Platform::Audio::NullSink a_sink, b_sink;
    VekMP::DevServer::VoiceServer server{{}, [](const std::string&) {}};
    std::unique_ptr<VekMP::VoiceEngine> a, b;

    Loopback() {
        server.start();
        a = VekMP::create_voice_engine({microphone.opener(), a_sink.opener(), microphone.default_device(), a_sink.default_device()});
        b = VekMP::create_voice_engine({quiet.opener(), b_sink.opener(), quiet.default_device(), b_sink.default_device()});
        start(*a, 1);
        start(*b, 2);
        while (!(a->authenticated && b->authenticated && a->capture_active && b->playback_active)) std::this_thread::sleep_for(5ms);
        VekMP::set_voice_transmit(*a, true);
        VekMP::set_voice_listener_pose(*b, {0, 0, 0}, {0, 1, 0});
    }
    ~Loopback() {
        VekMP::destroy_voice_engine(std::move(a));
        VekMP::destroy_voice_engine(std::move(b));
        server.stop();
    }
    void start(VekMP::VoiceEngine& voice, std::uint32_t id) {
        const auto bytes = server.issue_ticket(id);
        VekMP::VoiceSessionTicketPacket ticket;
        std::memcpy(&ticket, bytes.data(), sizeof ticket);
        VekMP::start_voice_session(voice, "127.0.0.1", ticket);
    }
    // Pulls B like a device for the given time; the first time a block is loud, or 0.
    std::int64_t pull(std::chrono::milliseconds duration, bool stop_when_loud) {
        auto next = Clock::now();
        const auto end = next + duration;
        while (Clock::now() < end) {
            VekMP::set_voice_speaker_position(*b, 1, {40.0f, 0.0f, 0.0f});
            const auto block = b_sink.pull(480);
            for (const float v : block) {
                if (std::fabs(v) > 0.05f) {
                    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                    if (stop_when_loud) return now;
                    break;
                }
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        return 0;
    }
};

double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock{};
    timespec value{};
    if (!thread.joinable() || pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &value) != 0)
        return 0.0;
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_nsec) * 1e-9;
}

void BM_VoiceMouthToEarLatency(benchmark::State& state) {
    Loopback loop;
    loop.pull(500ms, false);
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        loop.onset.sample = loop.position.load() + 4800;
        const std::int64_t heard = loop.pull(2000ms, true);
        const double latency = heard != 0 ? static_cast<double>(heard - loop.onset.delivered_ns.load()) * 1e-9 : 2.0;
        state.SetIterationTime(latency);
        latencies_ms.push_back(latency * 1000.0);
        if (std::getenv("VEK_BENCH_VOICE_EACH") != nullptr) std::fprintf(stderr, "onset %.1f ms\n", latency * 1000.0);
        loop.onset.sample = UINT64_MAX;  // quiet again before the next onset
        loop.pull(400ms, false);
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    if (!latencies_ms.empty()) {
        state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
        state.counters["worst_ms"] = latencies_ms.back();
    }
    state.counters["quiet_frames_left_out"] = static_cast<double>(loop.b->quiet_frames_skipped.load());
}
BENCHMARK(BM_VoiceMouthToEarLatency)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_VoiceThreadsCpuPerSpeaker(benchmark::State& state) {
    Loopback loop;
    loop.onset.sample = 0;
    loop.pull(300ms, false);
    for (auto _ : state) {
        const double before = thread_cpu_seconds(loop.a->network_thread) + thread_cpu_seconds(loop.a->watch_thread) +
                              thread_cpu_seconds(loop.b->network_thread) + thread_cpu_seconds(loop.b->watch_thread);
        loop.pull(1000ms, false);
        const double after = thread_cpu_seconds(loop.a->network_thread) + thread_cpu_seconds(loop.a->watch_thread) +
                             thread_cpu_seconds(loop.b->network_thread) + thread_cpu_seconds(loop.b->watch_thread);
        state.counters["voice_thread_cpu_ms_per_s"] = (after - before) * 1000.0;
    }
}
BENCHMARK(BM_VoiceThreadsCpuPerSpeaker)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return VekBench::run_with_goals(argc, argv,
                                    {{"voice mouth-to-ear, median", "BM_VoiceMouthToEarLatency", "", "median_ms", "ms", 35}});
}
