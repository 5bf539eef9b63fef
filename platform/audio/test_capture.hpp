#pragma once
// A capture device without hardware: a thread delivers 10 ms blocks in real time from a
// generator (a tone, or samples from memory). The owner can make the device stall (no more
// callbacks), vanish (it reports itself dead and cannot be opened) or come back.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/audio_device.hpp"

namespace VekMP::Platform::Audio {

class TestCapture {
public:
    // Fills frames samples (mono, or interleaved for more channels) from sample index first.
    using Generator = std::function<void(float* out, std::size_t frames, std::uint64_t first)>;

    explicit TestCapture(Generator generator);
    ~TestCapture();
    TestCapture(const TestCapture&) = delete;
    TestCapture& operator=(const TestCapture&) = delete;

    static Generator tone(double frequency, float amplitude, std::uint32_t sample_rate = 48000);
    static Generator samples(std::vector<float> samples, bool loop);

    CaptureOpener opener();
    void stall(bool on);
    void vanish(bool on);
    // The system's default capture device as the query reports it (empty: none); a device opens on
    // the default of its time, "test-capture-1" at first. A device whose default changed keeps
    // running: only a reopen moves to the new one.
    void set_default_device(std::string id);
    DefaultDeviceQuery default_device();
    std::string open_device_id() const;  // the id the last opened device took
    std::uint64_t opens() const { return opens_.load(); }
    std::uint64_t delivered_frames() const { return delivered_.load(); }

private:
    class Handle;
    Generator generator_;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> vanished_{false};
    std::atomic<std::uint64_t> opens_{0};
    std::atomic<std::uint64_t> delivered_{0};
    mutable std::mutex default_mutex_;
    std::string default_id_ = "test-capture-1";
    std::string opened_id_;
};

}  // namespace VekMP::Platform::Audio
