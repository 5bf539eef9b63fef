/*
 * Resamples by pulling: read() asks libsamplerate for output frames, and the library calls
 * input_callback() whenever it needs another block from the inner source. The callback can only
 * hand back a frame count, so it leaves the inner source's result in last_read_, where read() and
 * seek() pick it up. init() must succeed first; without a converter both return invalid_args.
 */
#include "runtime/sound/resampling_source.hpp"

#include <samplerate.h>

#include <algorithm>
#include <climits>
#include <new>

namespace VekMP::Client {

ResamplingSource::~ResamplingSource() {
    if (converter_ != nullptr) src_delete(converter_);
}

AudioResult ResamplingSource::init(AudioSource& inner, std::uint32_t channels, std::uint32_t input_rate,
                                   std::uint32_t output_rate) {
    // A zero rate would make the ratio in read() zero or a division by zero.
    if (channels == 0 || input_rate == 0 || output_rate == 0) return AudioResult::invalid_args;
    inner_ = &inner;
    channels_ = channels;
    input_rate_ = input_rate;
    output_rate_ = output_rate;
    try {
        input_.assign(static_cast<std::size_t>(channels) * block_frames, 0.0f);
        scratch_.assign(static_cast<std::size_t>(channels) * block_frames, 0.0f);
    } catch (const std::bad_alloc&) {
        converter_error_ = -1;
        return AudioResult::out_of_memory;
    }
    int error = 0;
    // The converter keeps this as its callback argument, so the object must stay at the same
    // address for as long as the converter lives.
    converter_ = src_callback_new(&ResamplingSource::input_callback, SRC_SINC_MEDIUM_QUALITY,
                                  static_cast<int>(channels), &error, this);
    if (converter_ == nullptr) {
        converter_error_ = error;
        return AudioResult::error;
    }
    return AudioResult::success;
}

long ResamplingSource::input_callback(void* self_pointer, float** data) {
    auto* self = static_cast<ResamplingSource*>(self_pointer);
    std::uint64_t got = 0;
    self->last_read_ = self->inner_->read(self->input_.data(), block_frames, got);
    *data = self->input_.data();
    // Zero tells libsamplerate that the input is over, for a failure as much as for the real end.
    // Frames that arrive together with at_end are still passed on.
    if ((self->last_read_ != AudioResult::success && self->last_read_ != AudioResult::at_end) || got == 0) return 0;
    return static_cast<long>(got);
}

AudioResult ResamplingSource::read(float* out, std::uint64_t frames, std::uint64_t& frames_read) {
    frames_read = 0;
    if (converter_ == nullptr) return AudioResult::invalid_args;
    // Output over input: from 44100 to 48000 the ratio is about 1.088, so 480 output frames use up
    // about 441 input frames.
    const double ratio = static_cast<double>(output_rate_) / static_cast<double>(input_rate_);
    while (frames_read < frames) {
        const std::uint64_t wanted = std::min<std::uint64_t>(frames - frames_read, INT_MAX);
        const long got = src_callback_read(converter_, ratio, static_cast<long>(wanted), out + frames_read * channels_);
        if (got <= 0) break;
        frames_read += static_cast<std::uint64_t>(got);
        if (static_cast<std::uint64_t>(got) < wanted) break;
    }
    cursor_ += frames_read;
    // A partial block counts as success; the end or the error is reported by the next call, which
    // gets no frames.
    if (frames_read > 0) return AudioResult::success;
    converter_error_ = src_error(converter_);
    if (converter_error_ != 0) return AudioResult::error;
    // With no frames and no error recorded, at_end is returned so that the caller does not keep
    // asking.
    return last_read_ != AudioResult::success ? last_read_ : AudioResult::at_end;
}

// Goes back to the start and converts up to the target, discarding the output, so the cost grows
// with frame. Seeking to 10000 reads blocks of 4096, 4096 and 1808.
AudioResult ResamplingSource::seek(std::uint64_t frame) {
    if (converter_ == nullptr) return AudioResult::invalid_args;
    const AudioResult rewound = inner_->seek(0);
    if (rewound != AudioResult::success) return rewound;
    // Drops buffered input and filter history, which would otherwise bleed old sound into the new
    // start.
    src_reset(converter_);
    last_read_ = AudioResult::success;
    cursor_ = 0;
    while (cursor_ < frame) {
        const std::uint64_t block = std::min<std::uint64_t>(frame - cursor_, block_frames);
        std::uint64_t got = 0;
        // read() advances cursor_ itself, which is what ends this loop.
        read(scratch_.data(), block, got);
        if (got == 0) {
            if (converter_error_ != 0) return AudioResult::error;
            if (last_read_ != AudioResult::success && last_read_ != AudioResult::at_end) return last_read_;
            return AudioResult::at_end;
        }
    }
    return AudioResult::success;
}

SourceFormat ResamplingSource::data_format() const {
    SourceFormat format = inner_ != nullptr ? inner_->data_format() : SourceFormat{};
    format.sample_rate = output_rate_;
    return format;
}

// Callers must check the result: zero frames here means unknown, not empty.
AudioResult ResamplingSource::length(std::uint64_t& frames) const {
    frames = 0;
    return AudioResult::not_implemented;
}

}  // namespace VekMP::Client
