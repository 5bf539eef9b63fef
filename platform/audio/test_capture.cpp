#include "platform/audio/test_capture.hpp"

#include <chrono>
#include <cmath>

namespace VekMP::Platform::Audio {

class TestCapture::Handle final : public Device {
public:
    Handle(TestCapture& owner, CaptureRequest request) : owner_(owner), request_(std::move(request)) {}
    ~Handle() override { stop(); }
    StreamFormat format() const override { return request_.format; }
    std::string backend_name() const override { return "test"; }
    std::string device_name() const override { return "Test Capture"; }
    bool start(std::string& error) override {
        if (owner_.vanished_) {
            error = "device vanished";
            return false;
        }
        if (thread_.joinable()) return true;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool alive() const override { return !owner_.vanished_; }

private:
    void run() {
        const std::size_t frames = std::max<std::uint32_t>(request_.format.sample_rate / 100, 1);
        const std::size_t channels = std::max<std::uint32_t>(request_.format.channels, 1);
        std::vector<float> block(frames * channels);
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            next += std::chrono::milliseconds(10);
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
            // A late thread catches up rather than drifting behind real time.
            if (std::chrono::steady_clock::now() - next > std::chrono::milliseconds(200)) next = std::chrono::steady_clock::now();
            if (owner_.stalled_ || owner_.vanished_) continue;
            owner_.generator_(block.data(), frames, position_);
            position_ += frames;
            owner_.delivered_ += frames;
            if (request_.capture) request_.capture(block.data(), frames);
        }
    }

    TestCapture& owner_;
    CaptureRequest request_;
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
            const double t = static_cast<double>(first + i) / sample_rate;
            out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * t));
        }
    };
}

TestCapture::Generator TestCapture::samples(std::vector<float> samples, bool loop) {
    return [samples = std::move(samples), loop](float* out, std::size_t frames, std::uint64_t first) {
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint64_t at = first + i;
            out[i] = samples.empty() ? 0.0f
                     : loop          ? samples[at % samples.size()]
                     : at < samples.size() ? samples[at] : 0.0f;
        }
    };
}

CaptureOpener TestCapture::opener() {
    return [this](const CaptureRequest& request, std::string& error) -> std::unique_ptr<Device> {
        ++opens_;
        if (vanished_) {
            error = "no capture device";
            return nullptr;
        }
        return std::make_unique<Handle>(*this, request);
    };
}

void TestCapture::stall(bool on) { stalled_ = on; }
void TestCapture::vanish(bool on) { vanished_ = on; }

}  // namespace VekMP::Platform::Audio
