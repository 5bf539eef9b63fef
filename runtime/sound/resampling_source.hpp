#pragma once
// Converts an inner source to another sample rate with libsamplerate (medium-quality sinc,
// callback mode). Its length is unknown.

#include <cstdint>
#include <vector>

#include "runtime/sound/audio_source.hpp"

typedef struct SRC_STATE_tag SRC_STATE;

namespace VekMP::Client {

class ResamplingSource final : public AudioSource {
public:
    static constexpr std::uint64_t block_frames = 4096;

    ResamplingSource() = default;
    ~ResamplingSource() override;
    ResamplingSource(const ResamplingSource&) = delete;
    ResamplingSource& operator=(const ResamplingSource&) = delete;

    // The inner source must outlive this one.
    AudioResult init(AudioSource& inner, std::uint32_t channels, std::uint32_t input_rate, std::uint32_t output_rate);
    // libsamplerate's code after a failed init or read; -1 when the buffers could not be made.
    int converter_error() const { return converter_error_; }

    AudioResult read(float* out, std::uint64_t frames, std::uint64_t& frames_read) override;
    AudioResult seek(std::uint64_t frame) override;
    SourceFormat data_format() const override;
    std::uint64_t cursor() const override { return cursor_; }
    AudioResult length(std::uint64_t& frames) const override;

private:
    static long input_callback(void* self, float** data);

    AudioSource* inner_ = nullptr;
    SRC_STATE* converter_ = nullptr;
    std::uint32_t channels_ = 0;
    std::uint32_t input_rate_ = 0;
    std::uint32_t output_rate_ = 0;
    std::uint64_t cursor_ = 0;
    std::vector<float> input_;
    std::vector<float> scratch_;
    AudioResult last_read_ = AudioResult::success;
    int converter_error_ = 0;
};

}  // namespace VekMP::Client
