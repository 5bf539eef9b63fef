/*
 * Simulates a capture device with one worker thread per started device: the opener makes a Handle,
 * start launches its thread, and on each tick the thread has the owner's generator fill a block
 * and passes it to the request's callback. The stall and vanish switches are atomics in the owner
 * that the thread reads on its next tick; the device ids have their own mutex. A Handle refers to
 * its owner, so devices must be destroyed before the TestCapture.
 */
#include "platform/audio/test_capture.hpp"

#include <chrono>
#include <cmath>

namespace VekMP::Platform::Audio {

class TestCapture::Handle final : public Device {
public:
    Handle(TestCapture& owner, CaptureRequest request, std::string id)
        : owner_(owner), request_(std::move(request)), id_(std::move(id)) {}
    // The worker uses the members, so it must be joined before they are destroyed.
    ~Handle() override { stop(); }
    StreamFormat format() const override { return request_.format; }
    std::string backend_name() const override { return "test"; }
    std::string device_name() const override { return "Test Capture"; }
    bool start(std::string& error) override {
        if (owner_.vanished_) {
            error = "device vanished";
            return false;
        }
        // A second start leaves the running thread alone. After a stop a new thread begins, and
        // the stream goes on from the kept position.
        if (thread_.joinable()) return true;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() override {
        {
            // Set under the mutex so the worker cannot miss the wake-up between testing the flag
            // and going to sleep. The lock is released before the join because the worker needs it
            // to leave its wait. The worker also holds it during the capture callback, so a
            // callback must not call stop.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool alive() const override { return !owner_.vanished_; }
    std::string device_id() const override { return id_; }

private:
    void run() {
        // Ten milliseconds of frames, rounded down: 480 at 48000 Hz, 441 at 44100 Hz.
        const std::size_t frames = std::max<std::uint32_t>(request_.format.sample_rate / 100, 1);
        const std::size_t channels = std::max<std::uint32_t>(request_.format.channels, 1);
        std::vector<float> block(frames * channels);
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // Deadlines advance by a fixed step rather than from the current time, so small delays
            // do not add up. A thread 50 ms late delivers the missed blocks without waiting;
            // beyond 200 ms the backlog is dropped.
            next += std::chrono::milliseconds(10);
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
            // A late thread catches up rather than drifting behind real time.
            if (std::chrono::steady_clock::now() - next > std::chrono::milliseconds(200)) next = std::chrono::steady_clock::now();
            // The position stands still meanwhile, so the stream resumes with the next undelivered
            // sample.
            if (owner_.stalled_ || owner_.vanished_) continue;
            owner_.generator_(block.data(), frames, position_);
            position_ += frames;
            owner_.delivered_ += frames;
            if (request_.capture) request_.capture(block.data(), frames);
        }
    }

    TestCapture& owner_;
    CaptureRequest request_;
    std::string id_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t position_ = 0;
};

TestCapture::TestCapture(Generator generator) : generator_(std::move(generator)) {}

TestCapture::~TestCapture() = default;

TestCapture::Generator TestCapture::tone(double frequency, float amplitude, std::uint32_t sample_rate) {
    return [frequency, amplitude, sample_rate](float* out, std::size_t frames, std::uint64_t first) {
        for (std::size_t i = 0; i < frames; ++i) {
            // Time comes from the absolute sample index, so the wave runs on without a jump
            // between blocks: at 48000 Hz the second block starts at index 480, 0.01 s.
            const double t = static_cast<double>(first + i) / sample_rate;
            out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * t));
        }
    };
}

TestCapture::Generator TestCapture::samples(std::vector<float> samples, bool loop) {
    return [samples = std::move(samples), loop](float* out, std::size_t frames, std::uint64_t first) {
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint64_t at = first + i;
            // The empty test comes first because the modulo would divide by zero. With three
            // samples, index 4 gives samples[1] when looping and silence otherwise.
            out[i] = samples.empty() ? 0.0f
                     : loop          ? samples[at % samples.size()]
                     : at < samples.size() ? samples[at] : 0.0f;
        }
    };
}

CaptureOpener TestCapture::opener() {
    return [this](const CaptureRequest& request, std::string& error) -> std::unique_ptr<Device> {
        // Counted before the checks, so refused attempts count too.
        ++opens_;
        std::lock_guard lock(default_mutex_);
        std::string id = default_id_;
        if (vanished_ || id.empty()) {
            error = "no capture device";
            return nullptr;
        }
        opened_id_ = id;
        return std::make_unique<Handle>(*this, request, std::move(id));
    };
}

void TestCapture::stall(bool on) { stalled_ = on; }
void TestCapture::vanish(bool on) { vanished_ = on; }

void TestCapture::set_default_device(std::string id) {
    std::lock_guard lock(default_mutex_);
    default_id_ = std::move(id);
}

DefaultDeviceQuery TestCapture::default_device() {
    return [this](std::string& id) {
        std::lock_guard lock(default_mutex_);
        if (default_id_.empty()) return DefaultDevice::none;
        id = default_id_;
        return DefaultDevice::found;
    };
}

std::string TestCapture::open_device_id() const {
    std::lock_guard lock(default_mutex_);
    return opened_id_;
}

}  // namespace VekMP::Platform::Audio
