/*
 * Acts as an output device whose clock is the caller: the opener binds a request's callback to the
 * sink, the returned device switches the started flag, and pull runs the callback on the calling
 * thread. One mutex guards the callback and the flags and stays held while the callback runs, so a
 * callback that pulls from, starts or stops the same sink would deadlock. Openers and devices
 * refer to the sink, which must outlive them.
 */
#include "platform/audio/null_sink.hpp"

#include <algorithm>

namespace VekMP::Platform::Audio {

class NullSink::Handle final : public Device {
public:
    explicit Handle(NullSink& sink) : sink_(sink) {}
    // Takes the lock first, so a pull in progress ends before the callback is dropped; after that
    // the sink can be opened again.
    ~Handle() override {
        std::lock_guard lock(sink_.mutex_);
        sink_.render_ = nullptr;
        sink_.open_ = false;
        sink_.started_ = false;
    }
    StreamFormat format() const override { return sink_.format_; }
    std::string backend_name() const override { return "null"; }
    std::string device_name() const override { return "Null Sink"; }
    bool start(std::string&) override {
        std::lock_guard lock(sink_.mutex_);
        sink_.started_ = true;
        return true;
    }
    void stop() override {
        std::lock_guard lock(sink_.mutex_);
        sink_.started_ = false;
    }
    bool alive() const override { return true; }
    std::string device_id() const override { return "null-sink"; }

private:
    NullSink& sink_;
};

NullSink::NullSink(StreamFormat format) : format_(format) {}

NullSink::~NullSink() = default;

PlaybackOpener NullSink::opener() {
    return [this](const PlaybackRequest& request, std::string& error) -> std::unique_ptr<Device> {
        std::lock_guard lock(mutex_);
        if (!open_failure_.empty()) {
            error = open_failure_;
            return nullptr;
        }
        if (open_) {
            error = "null sink is already open";
            return nullptr;
        }
        render_ = request.render;
        open_ = true;
        // A new device begins stopped, so pull returns silence until start is called.
        started_ = false;
        return std::make_unique<Handle>(*this);
    };
}

std::vector<float> NullSink::pull(std::size_t frames) {
    // Zeroed up front, so a closed or stopped sink still returns full-length silence: 480 frames
    // at 2 channels are 960 floats.
    std::vector<float> out(frames * format_.channels, 0.0f);
    std::lock_guard lock(mutex_);
    if (open_ && started_ && render_) render_(out.data(), frames);
    return out;
}

bool NullSink::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool NullSink::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

DefaultDeviceQuery NullSink::default_device() const {
    return [](std::string& id) {
        id = "null-sink";
        return DefaultDevice::found;
    };
}

void NullSink::fail_open(std::string text) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
}

}  // namespace VekMP::Platform::Audio
