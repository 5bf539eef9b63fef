#pragma once
// A playback device without hardware: nothing is rendered until the owner pulls frames, on the
// owner's thread. Tests and benchmarks use it in place of a real device.

#include <mutex>
#include <vector>

#include "platform/audio/audio_device.hpp"

namespace VekMP::Platform::Audio {

class NullSink {
public:
    explicit NullSink(StreamFormat format = {48000, 2});
    ~NullSink();
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;

    // Opens "the device": binds the request's callback; fails while another device is open.
    PlaybackOpener opener();
    StreamFormat format() const { return format_; }
    // Renders frames through the open, started device; silence when there is none.
    std::vector<float> pull(std::size_t frames);
    bool open() const;
    bool started() const;
    // The default playback device: always this sink ("null-sink").
    DefaultDeviceQuery default_device() const;
    // Makes open() fail with this text (empty: opens again).
    void fail_open(std::string text);

private:
    class Handle;
    StreamFormat format_;
    mutable std::mutex mutex_;
    RenderCallback render_;
    bool open_ = false;
    bool started_ = false;
    std::string open_failure_;
};

}  // namespace VekMP::Platform::Audio
